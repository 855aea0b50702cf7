# The points where a commit group puts files in place, over several folders
# at once: a rename that fails while a group is being put in place, and a
# stop while a group waits for its flush. Every file is its old text or its
# whole new text, no temporary file is left, and --verbose names as recoded
# only files in place, none after the one that failed in walk order.
source "$(dirname "$0")/lib.sh"

command -v strace >/dev/null || skip "strace is missing"
strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:retval=1 true 2>/dev/null ||
  skip "strace cannot trace or inject faults here"
# The pool is off under a tight descriptor limit: this is about its workers.
ulimit -n 4096 || skip "cannot raise the descriptor limit"

T="$WORK/t"
make_tree() {
  rm -rf "$T"
  mkdir "$T"
  for d in d1 d2 d3 d4; do
    mkdir "$T/$d"
    for i in $(seq 40); do printf '%s' "$UTF8_TEXT" >"$T/$d/f$i.txt"; done
  done
  printf '%s' "$UTF8_TEXT" >"$T/d2/x.txt"
  snapshot "$T"
}

# The files of a --verbose listing (lines "PREFIX: PATH (...)"), in order.
listed() { sed -n "s/^$1: \\(.*\\) (строк.*/\\1/p"; }

# check_reported WHAT LAST: every file reported as recoded holds its new
# text, and none comes after LAST in walk order (LAST empty: any may).
check_reported() {
  local what=$1 last=$2 file index limit=999999 ok=1
  if [ -n "$last" ]; then
    limit=$(grep -nxF "$last" "$WORK/.order" | cut -d: -f1)
    [ -n "$limit" ] || { fail "$what: $last is not in the walk"; return; }
  fi
  while IFS= read -r file; do
    cmp -s "$file" <(recoded_of "$WORK/.orig/${file#"$T"/}") ||
      { fail "$what: $file is reported as recoded but does not hold its new text"; ok=0; }
    index=$(grep -nxF "$file" "$WORK/.order" | cut -d: -f1)
    [ "${index:-0}" -lt "$limit" ] ||
      { fail "$what: $file is reported, but comes after $last in walk order"; ok=0; }
  done < <(listed 'перекодирован' <<<"$OUT")
  [ "$ok" = 1 ] && pass "$what: only files in place are reported, in walk order"
}

make_tree
"$CLI" --codepage 1251 --dry-run --verbose "$T" | listed 'будет перекодирован' >"$WORK/.order"
[ "$(wc -l <"$WORK/.order")" -eq 161 ] || fail "the dry run does not list every file"

# The rename of one file of the second folder fails once every file of its
# group passed its check: the renames of the other folders go on at once.
RUN_PREFIX=(strace -f -qq -o "$WORK/.trace" -P x.txt -e trace=rename,renameat,renameat2
            -e inject=rename,renameat,renameat2:error=EIO:when=1)
run_cli --codepage 1251 --verbose "$T"
RUN_PREFIX=()
[ "$(grep -c INJECTED "$WORK/.trace")" -eq 1 ] || fail "a failing rename: not one rename failed"
[ "$RC" -eq 1 ] || fail "a failing rename: exit $RC"
grep -qF "Cannot create file \"$T/d2/x.txt\"." <<<"$ERR" || fail "a failing rename: stderr [$ERR]"
check_tree "a failing rename"
cmp -s "$T/d2/x.txt" "$WORK/.orig/d2/x.txt" || fail "a failing rename: x.txt was replaced"
check_reported "a failing rename" "$T/d2/x.txt"

# The same in --json: the error's record names the file that failed, not
# the one the run was at when the group's failure reached it.
make_tree
RUN_PREFIX=(strace -f -qq -o "$WORK/.trace" -P x.txt -e trace=rename,renameat,renameat2
            -e inject=rename,renameat,renameat2:error=EIO:when=1)
run_cli --codepage 1251 --json "$T"
RUN_PREFIX=()
[ "$RC" -eq 1 ] || fail "a failing rename, --json: exit $RC"
failed=$(grep -v '"error":null' <<<"$OUT" | sed -n 's/^{"path":"\([^"]*\)".*/\1/p')
[ "$failed" = "$T/d2/x.txt" ] || fail "a failing rename, --json: the error names [$failed]"
check_tree "a failing rename, --json"

# A stop while a group waits for its flush: the files already handed to
# the group go in place whole, and are counted; nothing else is touched.
make_tree
HOLD=(strace -f -qq -o /dev/null -e trace=syncfs -e inject=syncfs:delay_enter=1500000)
"${HOLD[@]}" "$CLI" --codepage 1251 --verbose "$T" >"$WORK/.out" 2>"$WORK/.err" &
tracer=$!
pid=""
for tries in $(seq 300); do
  [ -z "$pid" ] && pid=$(pgrep -P "$tracer" -x trovask-cli)
  [ -n "$pid" ] && [ -n "$(find "$T" -name '.trovask-*.tmp' -print -quit)" ] && break
  sleep 0.02
done
[ -n "$pid" ] || fail "a stop during a group: the program did not start"
kill -TERM "$pid"
wait "$tracer"
RC=$?
OUT="$(cat "$WORK/.out")"
ERR="$(cat "$WORK/.err")"
[ "$RC" -eq 143 ] || fail "a stop during a group: exit $RC; stderr [$ERR]"
check_tree "a stop during a group"
[ "$OLD" -gt 0 ] || fail "a stop during a group: the run did not stop early ($NEW new)"
[ "$(tail -n 1 <<<"$OUT")" = "$(summary "$NEW" "$NEW")" ] ||
  fail "a stop during a group: the summary [$(tail -n 1 <<<"$OUT")] does not count the $NEW files replaced"
[ "$(listed 'перекодирован' <<<"$OUT" | wc -l)" -eq "$NEW" ] ||
  fail "a stop during a group: not every file in place is reported"
check_reported "a stop during a group" ""

finish
