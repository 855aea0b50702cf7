# The process may not write a file beyond a size (ulimit -f, with SIGXFSZ
# ignored so that the write fails with EFBIG instead of killing the program).
source "$(dirname "$0")/lib.sh"

LIMIT_KIB=512
RUN_PREFIX=(bash -c 'trap "" XFSZ; ulimit -f "$0"; exec "$@"' "$LIMIT_KIB")
T="$WORK/t"
mkdir "$T"

# 1. The new text is larger than the limit (ASCII lines grow by a CR each).
yes 'plain ASCII line' | head -n 40000 >"$T/a.txt"
snapshot "$T"
run_cli --codepage 1251 "$T"
expect_run "new text beyond the limit" 1 "" "Stream write error."
check_tree "new text beyond the limit"
[ -e "$T/a.txt.bak" ] && fail "a backup was made although the new text failed"

# 2. The new text fits (Cyrillic halves in size) but a copy for the backup
# does not; a second hard link forces the copy.
rm -rf "$T"/*
yes 'Чем дальше в лес, тем больше дров' | head -n 12000 >"$T/c.txt"
ln "$T/c.txt" "$T/c.link"
snapshot "$T"
run_cli --codepage 1251 "$T"
expect_run "backup beyond the limit" 1 "" "Cannot create file \"$T/c.txt.bak\". File too large."
check_tree "backup beyond the limit"
expect_states "backup beyond the limit" 0 1
cmp -s "$T/c.link" "$WORK/.orig/c.link" || fail "the other hard link changed"

# 3. A long new text is written on a thread of its own: its failure still
# ends the run in the same words, and nothing is replaced.
rm -rf "$T"/*
yes 'plain ASCII line' | head -n 1200000 >"$T/long.txt"
snapshot "$T"
RUN_PREFIX=(bash -c 'trap "" XFSZ; ulimit -f "$0"; exec "$@"' 16384)
run_cli --codepage 1251 "$T"
expect_run "long new text beyond the limit" 1 "" "Stream write error."
check_tree "long new text beyond the limit"
[ -e "$T/long.txt.bak" ] && fail "a backup was made although the long new text failed"
RUN_PREFIX=(bash -c 'trap "" XFSZ; ulimit -f "$0"; exec "$@"' "$LIMIT_KIB")
rm -rf "$T"/*
yes 'Чем дальше в лес, тем больше дров' | head -n 12000 >"$T/c.txt"
snapshot "$T"

# Without the limit the same tree is recoded.
RUN_PREFIX=()
run_cli --codepage 1251 "$T"
expect_run "rerun without the limit" 0 "$(summary 1 1)" ""
check_tree "rerun without the limit"

finish
