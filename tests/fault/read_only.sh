# Files that may not be rewritten: a read-only file system, an immutable file
# and an immutable folder. The run ends before anything is replaced, naming
# the file, and leaves no backup or temporary file where it could write.
FAULT_PRIVATE_MOUNTS=1
source "$(dirname "$0")/lib.sh"

CLEANUP+=("umount '$WORK/ro'" "umount '$WORK/ext'" "chattr -R -i '$WORK/ext'")

# 1. A tmpfs remounted read-only.
R="$WORK/ro"
mkdir "$R"
mount -t tmpfs -o size=1m tmpfs "$R" || skip "cannot mount a tmpfs"
printf '%s' "$UTF8_TEXT" >"$R/a.txt"
printf '%s' "$ANSI_TEXT" >"$R/kept.txt"
mount -o remount,ro "$R" || skip "cannot remount a tmpfs read-only"
snapshot "$R"
run_cli --codepage 1251 "$R"
expect_run "read-only file system" 1 "" "Cannot create file \"$R/a.txt\". Read-only file system."
check_tree "read-only file system"

# 2. Immutable file and immutable folder: chattr needs a file system that
# has the flag; the scratch folder's own, or else an ext4 image on a loop
# device.
E="$WORK/ext"
mkdir "$E"
if ! { : >"$E/probe" && chattr +i "$E/probe"; } 2>/dev/null; then
  rm -f "$E/probe"
  command -v mkfs.ext4 >/dev/null || skip "chattr +i is not supported here and mkfs.ext4 is missing"
  truncate -s 8M "$WORK/ext.img"
  mkfs.ext4 -q -F "$WORK/ext.img" || skip "mkfs.ext4 failed"
  mount -o loop "$WORK/ext.img" "$E" 2>/dev/null ||
    skip "chattr +i is not supported here and no loop device can be mounted"
  { : >"$E/probe" && chattr +i "$E/probe"; } 2>/dev/null || skip "chattr +i is not supported here"
fi
chattr -i "$E/probe"
rm -f "$E/probe"

mkdir "$E/file" "$E/folder"
printf '%s' "$UTF8_TEXT" >"$E/file/a.txt"
printf '%s' "$UTF8_TEXT" >"$E/folder/a.txt"
chattr +i "$E/file/a.txt"
chattr +i "$E/folder"
snapshot "$E"
run_cli --codepage 1251 "$E/file"
expect_run "immutable file" 1 "" "Cannot create file \"$E/file/a.txt\". Operation not permitted."
run_cli --codepage 1251 "$E/folder"
expect_run "immutable folder" 1 "" "Cannot create file \"$E/folder/a.txt\". Operation not permitted."
check_tree "immutable file and folder"
expect_states "immutable file and folder" 0 2
chattr -i "$E/file/a.txt" "$E/folder"

finish
