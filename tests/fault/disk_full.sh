# A full disk at each step that needs room: the backup copy, the temporary
# file's first bytes and the temporary file itself (no inode left). Each runs
# on a small tmpfs of its own; nothing of the original may change, and once
# room is made a rerun finishes the job.
FAULT_PRIVATE_MOUNTS=1
source "$(dirname "$0")/lib.sh"

LINE='Съешь же ещё этих мягких французских булок, да выпей чаю'

# fresh_volume OPTIONS: an empty tmpfs at $M holding f.txt (about 400 KiB of
# UTF-8, about 230 KiB once recoded).
fresh_volume() {
  M="$WORK/m"
  umount "$M" 2>/dev/null
  mkdir -p "$M"
  mount -t tmpfs -o "$1" tmpfs "$M" || skip "cannot mount a tmpfs"
  yes "$LINE" | head -n 4000 >"$M/f.txt"
}

# fill_leaving KIB: fills the volume, then frees KIB kibibytes.
fill_leaving() {
  dd if=/dev/zero of="$M/fill" bs=64k status=none 2>/dev/null
  truncate -s "-$1K" "$M/fill"
}
CLEANUP+=("umount '$WORK/m'")

# 1. The backup cannot be made: a second hard link forces a copy, and the
# room left holds the new text but not a copy of the original.
fresh_volume size=2m
ln "$M/f.txt" "$M/f.link"
fill_leaving 300
snapshot "$M"
run_cli --codepage 1251 "$M"
expect_run "backup on a full disk" 1 "" "Cannot create file \"$M/f.txt.bak\". No space left on device."
check_tree "backup on a full disk"
expect_states "backup on a full disk" 0 1
cmp -s "$M/f.link" "$WORK/.orig/f.link" || fail "the other hard link changed"
rm "$M/fill"
run_cli --codepage 1251 "$M"
expect_run "rerun with room" 0 "$(summary 1 1)" ""
check_tree "rerun with room"
expect_states "rerun with room" 1 0
[ -f "$M/f.txt.bak" ] || fail "rerun made no backup"

# 2. The new text does not fit: the first write to the temporary file fails.
fresh_volume size=2m
fill_leaving 100
snapshot "$M"
run_cli --codepage 1251 "$M"
expect_run "new text on a full disk" 1 "" "Stream write error."
check_tree "new text on a full disk"
[ -e "$M/f.txt.bak" ] && fail "a backup was made although the new text failed"

# 3. No inode left: the temporary file cannot be created at all.
fresh_volume size=2m,nr_inodes=8
for i in 1 2 3 4 5 6 7 8 9; do { : >"$M/i$i"; } 2>/dev/null || break; done
snapshot "$M"
run_cli --codepage 1251 "$M"
expect_run "no inode left" 1 "" "Cannot create file \"$M/f.txt\". No space left on device."
check_tree "no inode left"

# 4. A large file, converted by several threads and written by a thread of
# its own, runs out of room half-way: nothing of it changes, no temporary
# file or backup is left, and once room is made a rerun finishes it.
fresh_volume size=48m
yes "$LINE" | head -n 300000 >"$M/f.txt"
fill_leaving 8192
snapshot "$M"
run_cli --codepage 1251 "$M"
expect_run "large file on a full disk" 1 "" "Stream write error."
check_tree "large file on a full disk"
[ -e "$M/f.txt.bak" ] && fail "a backup was made although the large new text failed"
rm "$M/fill"
run_cli --codepage 1251 "$M"
expect_run "large file, rerun with room" 0 "$(summary 1 1)" ""
iconv -f UTF-8 -t CP1251 "$M/f.txt.bak" | sed 's/$/\r/' | cmp -s - "$M/f.txt" ||
  fail "the large file is not its new text after the rerun"

# 5. The disk fails while a large new text is being written out, long
# before its end (every early writing out reports EIO): the run stops with
# a write error, and nothing of the file changes.
if command -v strace >/dev/null &&
  strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:retval=1 true 2>/dev/null; then
  B="$WORK/big"
  mkdir -p "$B"
  # About 250 MB of UTF-8, 140 MB once recoded: past the first waits for the disk.
  yes "$LINE" | head -n 2400000 >"$B/f.txt"
  snapshot "$B"
  RUN_PREFIX=(strace -f -qq -o "$WORK/.trace" -e trace=sync_file_range
              -e inject=sync_file_range:error=EIO)
  run_cli --codepage 1251 "$B"
  RUN_PREFIX=()
  expect_run "a large file whose writing out fails" 1 "" "Stream write error."
  check_tree "a large file whose writing out fails"
  [ -e "$B/f.txt.bak" ] && fail "a backup was made although writing out the new text failed"
  rm -rf "$B" "$WORK/.orig"

  # 6. A large file is its commit group's only file: the group flushes its
  # new text, the file it replaces (the backup's bytes), then the folder
  # holding the backup's name (before the rename), then the folder again
  # (after it). Any of the first three failing leaves the file as it was;
  # the fourth, after the rename, is still told.
  B="$WORK/big"
  mkdir -p "$B"
  # About 20 MB of UTF-8: written by the large file's own writer.
  yes "$LINE" | head -n 200000 >"$B/f.txt"
  snapshot "$B"
  for step in "1 new text" "2 file it replaces" "3 folder before the rename" \
    "4 folder after the rename"; do
    what="a large file's flush of its ${step#* } fails"
    RUN_PREFIX=(strace -f -qq -y -o "$WORK/.trace" -e trace=fsync,fdatasync,syncfs
                -e inject=fsync:error=EIO:when=${step%% *})
    run_cli --codepage 1251 "$B"
    RUN_PREFIX=()
    expect_run "$what" 1 "" "Stream write error."
    grep -q syncfs "$WORK/.trace" && fail "$what: the file system was flushed whole"
    failed=$(sed -n 's/.*fsync([0-9]*<\([^>]*\)>).*INJECTED.*/\1/p' "$WORK/.trace")
    case "${step%% *}" in
      1) [[ "$failed" == "$(realpath "$B")/.trovask-"*.tmp ]] || fail "$what: the fault hit [$failed]" ;;
      2) [ "$failed" = "$(realpath "$B")/f.txt" ] || fail "$what: the fault hit [$failed]" ;;
      *) [ "$failed" = "$(realpath "$B")" ] || fail "$what: the fault hit [$failed]" ;;
    esac
    check_tree "$what"
    if [ "${step%% *}" = 4 ]; then
      expect_states "$what" 1 0
      mv -f "$B/f.txt.bak" "$B/f.txt"
    else
      expect_states "$what" 0 1
      rm -f "$B/f.txt.bak"
    fi
  done
  rm -rf "$B" "$WORK/.orig"

  # 7. A restore of a few files flushes each file put back, then their
  # folder, and no file system whole. Any of those flushes failing is
  # told, and no file is reported as restored: its name may not be on disk.
  B="$WORK/few"
  mkdir -p "$B"
  for step in "1 first file" "2 second file" "3 folder"; do
    what="a restore's flush of its ${step#* } fails"
    printf '%s' "$LINE" >"$B/a.txt"
    printf '%s' "$LINE" >"$B/b.txt"
    run_cli --codepage 1251 "$B"
    expect_run "$what: the run before it" 0 "$(summary 2 2)" ""
    RUN_PREFIX=(strace -f -qq -y -o "$WORK/.trace" -e trace=fsync,fdatasync,syncfs
                -e inject=fsync:error=EIO:when=${step%% *})
    run_cli --restore --codepage 1251 --verbose "$B"
    RUN_PREFIX=()
    expect_run "$what" 1 "Кодовая страница: 1251 (задана --codepage)" "Stream write error."
    grep -q syncfs "$WORK/.trace" && fail "$what: the file system was flushed whole"
    failed=$(sed -n 's/.*fsync([0-9]*<\([^>]*\)>).*INJECTED.*/\1/p' "$WORK/.trace")
    case "${step%% *}" in
      3) [ "$failed" = "$(realpath "$B")" ] || fail "$what: the fault hit [$failed]" ;;
      *) [[ "$failed" == "$(realpath "$B")"/[ab].txt ]] || fail "$what: the fault hit [$failed]" ;;
    esac
    rm -f "$B"/*
  done
  rm -rf "$B"
fi

finish
