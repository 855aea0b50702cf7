# The walk has listed "sub" as a folder; before it opens it, the other user
# puts a link to a folder of root's in its place. The walk must not follow
# it: root's files there are neither rewritten nor backed up.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/attacker.sh"

command -v strace >/dev/null || skip "strace is missing"
strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:delay_enter=1 true 2>/dev/null ||
  skip "strace cannot delay system calls here"

T="$WORK/t"
O="$WORK/outside"  # root's folder, out of the tree
mkdir "$O"
printf '%s' "$UTF8_TEXT" >"$O/o.txt"
cp -a "$O" "$WORK/outside.orig"
make_tree() {
  rm -rf "$T"
  attacker_folder "$T"
  attacker_folder "$T/sub"
  as_attacker sh -c "printf '%s' '$UTF8_TEXT' >'$T/a.txt' && printf '%s' '$UTF8_TEXT' >'$T/sub/s.txt'"
}

# The open of "sub" within the tree's folder is the call held up; which
# openat that is in a run is learned from a run without the swap.
SUB_OPEN="^openat\\([0-9]+<$T>, \"sub\", [^)]*O_DIRECTORY"
make_tree
strace -f -qq -y -o "$WORK/.trace" -e trace=openat "$CLI" --codepage 1251 "$T" >/dev/null 2>&1
WHEN=$(sed -E 's/^[0-9]+ +//' "$WORK/.trace" | grep -nE '^openat\(' | grep -E "^[0-9]+:${SUB_OPEN#^}" |
  head -n 1 | cut -d: -f1)
[ -n "$WHEN" ] || { fail "no open of sub in a plain run"; finish; }

make_tree
snapshot "$T"
rm -f "$WORK/.trace"
strace -f -qq -y -o "$WORK/.trace" -e trace=openat,getdents64 \
  -e inject="openat:delay_enter=2000000:when=$WHEN" \
  "$CLI" --codepage 1251 "$T" >"$WORK/.out" 2>"$WORK/.err" &
pid=$!
# The tree's folder is listed to its end (getdents64 returns 0) before sub is opened.
for _ in $(seq 400); do
  grep -qE "getdents64\\([0-9]+<$T>, .*= 0$" "$WORK/.trace" 2>/dev/null && break
  sleep 0.02
done
sleep 0.2
as_attacker sh -c "mv '$T/sub' '$T/real' && ln -s '$O' '$T/sub'"
wait "$pid"
RC=$?
OUT="$(cat "$WORK/.out")"
ERR="$(cat "$WORK/.err")"
grep -qE "openat\\([0-9]+<$T>, \"sub\".*= -1 (ELOOP|ENOTDIR)" "$WORK/.trace" ||
  fail "the open of sub did not meet the link: $(grep '"sub"' "$WORK/.trace")"
# The swapped folder is passed over as a link in a folder's place is.
expect_run "a folder swapped for a link" 0 "$(summary 1 1)" ""
expect_same "a folder swapped for a link" "$O/o.txt" "$WORK/outside.orig/o.txt" 0:0:644
[ "$(ls -A "$O")" = o.txt ] || fail "a file was made outside the tree: $(ls -A "$O")"
cmp -s "$T/a.txt" <(recoded_of "$WORK/.orig/a.txt") || fail "a.txt was not recoded"
cmp -s "$T/real/s.txt" "$WORK/.orig/sub/s.txt" || fail "the folder moved away was changed"
[ -L "$T/sub" ] || fail "the link is gone"

finish
