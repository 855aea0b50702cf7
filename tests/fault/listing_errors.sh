# A listing that fails part-way, or a subfolder that cannot be opened for a
# reason other than its absence or missing rights: the run ends with the
# error, never with a summary of the files it happened to see.
source "$(dirname "$0")/lib.sh"

command -v strace >/dev/null || skip "strace is missing"
strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:retval=1 true 2>/dev/null ||
  skip "strace cannot trace or inject faults here"

T="$WORK/t"
# A folder of 2000 files takes several getdents64 calls to list.
mkdir "$T"
for i in $(seq 2000); do printf '%s' "$UTF8_TEXT" >"$T/f$i.txt"; done
snapshot "$T"
RUN_PREFIX=(strace -f -qq -y -o "$WORK/.trace" -e trace=getdents64
            -e inject=getdents64:error=EIO:when=2)
run_cli --codepage 1251 "$T"
RUN_PREFIX=()
grep INJECTED "$WORK/.trace" | grep -q "<$T>" ||
  fail "the fault hit another listing: $(grep INJECTED "$WORK/.trace")"
expect_run "the second part of a listing fails" 1 "" "I/O error 1117."
check_tree "the second part of a listing fails"
expect_states "the second part of a listing fails" 0 2000

# A subfolder, and the file beside it, with a file in each.
rm -rf "$T"
mkdir -p "$T/sub"
printf '%s' "$UTF8_TEXT" >"$T/a.txt"
printf '%s' "$UTF8_TEXT" >"$T/sub/s.txt"
snapshot "$T"
SUB_OPEN="^openat\\([0-9]+<$T>, \"sub\", [^)]*O_DIRECTORY"
strace -f -qq -y -o "$WORK/.trace" -e trace=openat "$CLI" --codepage 1251 "$T" >/dev/null 2>&1
WHEN=$(sed -E 's/^[0-9]+ +//' "$WORK/.trace" | grep -E '^openat\(' | grep -nE "$SUB_OPEN" |
  head -n 1 | cut -d: -f1)
[ -n "$WHEN" ] || { fail "no open of sub in a plain run"; finish; }
# The program tries once more when descriptors run out, after giving some back.
for fault in "EMFILE:$WHEN..$((WHEN + 1)):Too many open files." \
  "EIO:$WHEN:I/O error 1117." "ENOMEM:$WHEN:I/O error 8."; do
  IFS=: read -r error when message <<<"$fault"
  rm -rf "$T"
  cp -a "$WORK/.orig" "$T"
  RUN_PREFIX=(strace -f -qq -y -o "$WORK/.trace" -e trace=openat
              -e inject="openat:error=$error:when=$when")
  run_cli --codepage 1251 "$T"
  RUN_PREFIX=()
  if grep INJECTED "$WORK/.trace" | sed -E 's/^[0-9]+ +//' | grep -vqE "$SUB_OPEN"; then
    fail "$error: the fault hit another call: $(grep INJECTED "$WORK/.trace")"
  fi
  grep -q INJECTED "$WORK/.trace" || fail "$error: the fault hit no call"
  expect_run "opening a subfolder fails with $error" 1 "" "$message"
  check_tree "opening a subfolder fails with $error"
  cmp -s "$T/sub/s.txt" "$WORK/.orig/sub/s.txt" || fail "$error: sub/s.txt was changed"
done

finish
