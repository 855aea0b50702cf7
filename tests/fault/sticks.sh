# Sticks and Windows partitions through their FUSE drivers: FAT (no
# permission bits, no hard links), exFAT (no hard links, no rename that
# replaces nothing) and NTFS. A run and a restore over a small tree on each
# must keep every byte, make the backups, never widen a mode, and a second
# run must change nothing.
FAULT_PRIVATE_MOUNTS=1
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root to mount file system images"
[ -c /dev/fuse ] || skip "there is no /dev/fuse on this machine"

# mount_image KIND IMAGE FOLDER: makes the file system and mounts it; fails
# when its tools are missing.
mount_image() {
  local kind=$1 image=$2 at=$3 loop
  truncate -s 32M "$image" && mkdir -p "$at" || return 1
  case $kind in
  fat)
    command -v mkfs.vfat >/dev/null && command -v fusefat >/dev/null || return 1
    mkfs.vfat "$image" >/dev/null && fusefat -o rw+ "$image" "$at" >/dev/null 2>&1 || return 1
    CLEANUP+=("fusermount -u '$at'")
    ;;
  exfat)
    command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null || return 1
    mkfs.exfat "$image" >/dev/null || return 1
    # The driver wants a block device.
    loop=$(losetup -f --show "$image") || return 1
    CLEANUP+=("losetup -d '$loop'")
    mount.exfat-fuse "$loop" "$at" >/dev/null 2>&1 || return 1
    CLEANUP=("fusermount -u '$at'" "${CLEANUP[@]}")
    ;;
  ntfs)
    command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null || return 1
    mkntfs -F -Q "$image" >/dev/null 2>&1 && ntfs-3g "$image" "$at" || return 1
    CLEANUP=("fusermount -u '$at'" "${CLEANUP[@]}")
    ;;
  esac
}

# mode_of FILE: its permission bits, in octal.
mode_of() { stat -c %a "$1"; }

MOUNTED=0
for KIND in fat exfat ntfs; do
  M="$WORK/$KIND"
  if ! mount_image "$KIND" "$WORK/$KIND.img" "$M"; then
    echo "SKIP: $KIND: its tools are missing or the image cannot be mounted"
    continue
  fi
  MOUNTED=$((MOUNTED + 1))
  T="$M/t"
  # This FAT driver keeps short names only.
  SUB=вложенная/ёж.txt
  [ "$KIND" = fat ] && SUB=sub/deep.txt
  mkdir -p "$T/$(dirname "$SUB")"
  printf '%s' "$UTF8_TEXT" >"$T/a.txt"
  printf '%s' "$UTF8_TEXT" >"$T/$SUB"
  printf '%s' "$ANSI_TEXT" >"$T/ansi.txt"
  # A backup already there that is not of this text: the file stays.
  printf '%s' "$UTF8_TEXT" >"$T/b.txt"
  printf 'older' >"$T/b.txt.bak"
  # An empty backup, as a run stopped between reserving the backup's name
  # and moving the copy there leaves it: never taken for a backup.
  printf '%s' "$UTF8_TEXT" >"$T/e.txt"
  : >"$T/e.txt.bak"
  # Read-only where the file system keeps the bit.
  printf '%s' "$UTF8_TEXT" >"$T/ro.txt"
  chmod 444 "$T/ro.txt" 2>/dev/null
  declare -A MODES=()
  for f in a.txt "$SUB" ro.txt; do MODES[$f]=$(mode_of "$T/$f"); done
  snapshot "$T"

  run_cli --codepage 1251 "$T"
  if [ "$RC" -ne 0 ]; then
    fail "$KIND: run: exit $RC, stderr [$ERR]"
  else
    pass "$KIND: run"
  fi
  check_tree "$KIND: run"
  expect_states "$KIND: run" 3 3
  for f in a.txt "$SUB" ro.txt; do
    cmp -s "$T/$f.bak" "$WORK/.orig/$f" || fail "$KIND: $f.bak is not the original"
    # No permission bit the original lacked, on the file or its backup.
    for g in "$f" "$f.bak"; do
      [ $((0$(mode_of "$T/$g") & ~0${MODES[$f]})) -eq 0 ] ||
        fail "$KIND: $g has mode $(mode_of "$T/$g"), wider than ${MODES[$f]}"
    done
  done
  [ "$(cat "$T/b.txt.bak")" = older ] || fail "$KIND: the older backup was replaced"

  cp -a "$T" "$WORK/after-$KIND"
  run_cli --codepage 1251 "$T"
  [ "$RC" -eq 0 ] || fail "$KIND: second run: exit $RC, stderr [$ERR]"
  diff -r "$T" "$WORK/after-$KIND" >/dev/null && pass "$KIND: a second run changes nothing" ||
    fail "$KIND: the second run changed the tree"

  run_cli --restore --codepage 1251 "$T"
  [ "$RC" -eq 0 ] || fail "$KIND: restore: exit $RC, stderr [$ERR]"
  for f in a.txt "$SUB" ro.txt b.txt e.txt ansi.txt; do
    cmp -s "$T/$f" "$WORK/.orig/$f" || fail "$KIND: restore: $f is not its original"
    [ -e "$T/$f.bak" ] && [ "$f" != b.txt ] && [ "$f" != e.txt ] && fail "$KIND: restore: $f.bak is left"
  done
  [ "$(cat "$T/b.txt.bak")" = older ] || fail "$KIND: restore: the older backup was touched"
  [ -z "$(find "$T" -name '.trovask-*.tmp' -print -quit)" ] || fail "$KIND: restore left a temporary file"
  pass "$KIND: restore"
  run_cli --restore --force --codepage 1251 "$T"
  cmp -s "$T/e.txt" "$WORK/.orig/e.txt" && pass "$KIND: a forced restore keeps a file with an empty backup" ||
    fail "$KIND: a forced restore put an empty backup over e.txt"

  # Where the backup's name is reserved by an empty placeholder (no hard
  # link, no rename that replaces nothing), another program takes the name
  # while the run looks at its placeholder: the run keeps that entry and
  # leaves the file. The first look at the placeholder is held for a while.
  if [ "$KIND" != ntfs ] && command -v strace >/dev/null; then
    R="$M/race"
    mkdir "$R"
    printf '%s' "$UTF8_TEXT" >"$R/a.txt"
    # The other program watches until the run has ended (a slow build, such
    # as one under a thread sanitizer, takes longer to reach the placeholder).
    rm -f "$WORK/.race-done"
    (
      for _ in $(seq 2400); do
        if [ -e "$R/a.txt.bak" ] && [ ! -s "$R/a.txt.bak" ]; then
          rm -f "$R/a.txt.bak" && echo planted >"$R/a.txt.bak"
          exit
        fi
        [ -e "$WORK/.race-done" ] && exit
        sleep 0.02
      done
    ) &
    RUN_PREFIX=(strace -f -o "$WORK/.race.trace" -P "$R/a.txt.bak" -e trace=newfstatat
      -e inject=newfstatat:delay_exit=1500000)
    run_cli --codepage 1251 "$R"
    RUN_PREFIX=()
    touch "$WORK/.race-done"
    wait
    if ! grep -q newfstatat "$WORK/.race.trace"; then
      # A build whose runtime reaches the file system by other calls (the
      # thread sanitizer's) is never held there: the race cannot be staged.
      echo "SKIP: $KIND: placeholder race: the program made no newfstatat call strace could hold"
    elif [ "$RC" -eq 0 ] && [ "$(cat "$R/a.txt.bak")" = planted ] &&
      cmp -s "$R/a.txt" <(printf "%s" "$UTF8_TEXT") && [ "$(ls -A "$R" | wc -l)" -eq 2 ]; then
      pass "$KIND: a name taken over the placeholder stays, and so does the file"
    else
      fail "$KIND: placeholder race: exit $RC, stderr [$ERR], folder: $(ls -A "$R")"
    fi
  fi
done
[ "$MOUNTED" -gt 0 ] || skip "no FUSE driver for FAT, exFAT or NTFS could mount an image"
finish
