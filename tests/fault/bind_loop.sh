# A bind mount of a folder inside itself (the folder met again below itself,
# as a loop of links would); the walk knows the folder and recodes each file once.
FAULT_PRIVATE_MOUNTS=1
source "$(dirname "$0")/lib.sh"

T="$WORK/t"
mkdir -p "$T/sub/loop"
printf '%s' "$UTF8_TEXT" >"$T/a.txt"
printf '%s' "$UTF8_TEXT" >"$T/sub/b.txt"
snapshot "$T"
mount --bind "$T" "$T/sub/loop" || skip "cannot make a bind mount"
CLEANUP+=("umount '$T/sub/loop'")
[ -f "$T/sub/loop/sub/b.txt" ] || skip "the bind mount does not show the tree inside itself"
RUN_PREFIX=(timeout 60)
run_cli --codepage 1251 "$T"
expect_run "bind-mount loop" 0 "$(summary 2 2)" ""
umount "$T/sub/loop"
check_tree "bind-mount loop"
expect_states "bind-mount loop" 2 0

finish
