# Every way a run is stopped: SIGHUP (a closed terminal), SIGTERM and SIGINT
# while a file is in the works, and a closed output pipe. Each stops the run
# as the stop button does: the file in progress is finished or abandoned
# whole, nothing temporary is left, and the exit status is 128 and the
# signal. Then a report that cannot be written whole (a full disk) fails
# the run with its reason, the files' work left as it is.
FAULT_PRIVATE_MOUNTS=1
source "$(dirname "$0")/lib.sh"

command -v strace >/dev/null || skip "strace is missing"
strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:delay_enter=1 true 2>/dev/null ||
  skip "strace cannot delay system calls here"

P="$WORK/pristine"
T="$WORK/t"
LINE='Широкая электрификация южных губерний даст мощный толчок подъёму сельского хозяйства'
mkdir -p "$P/a" "$P/b"
# The large file comes first in walk order; the small ones follow it.
yes "$LINE" | head -n 120000 >"$P/a/big.txt"
for i in $(seq 1 12); do printf '%s\n' "$LINE $i" >"$P/b/s$i.txt"; done
TOTAL=13

fresh_tree() {
  rm -rf "$T"
  cp -a "$P" "$T"
  snapshot "$T"
}

# The large file's reads wait, from its second on, so that it is in the
# works for a while with its temporary file there: the files after it are
# not yet put in place when the signal comes, however fast the rest goes.
HOLD=(strace -f -qq -o /dev/null -P "$T/a/big.txt" -e trace=read,pread64
      -e inject=read,pread64:delay_exit=300000:when=2..8)

# stop_with SIGNAL STATUS: a run held at its first file gets SIGNAL once its
# temporary file is there.
stop_with() {
  local signal=$1 status=$2 tracer pid="" tries
  fresh_tree
  "${HOLD[@]}" "$CLI" --codepage 1251 "$T/a" "$T/b" >"$WORK/.out" 2>"$WORK/.err" &
  tracer=$!
  for tries in $(seq 300); do
    [ -z "$pid" ] && pid=$(pgrep -P "$tracer" -x trovask-cli)
    [ -n "$pid" ] && [ -n "$(find "$T/a" -name '.trovask-*.tmp' -print -quit)" ] && break
    sleep 0.05
  done
  [ -n "$pid" ] || { fail "$signal: the program did not start"; kill "$tracer"; wait "$tracer"; return; }
  kill -"$signal" "$pid"
  wait "$tracer"
  RC=$?
  check_tree "$signal during a file" || return
  [ "$RC" -eq "$status" ] || fail "$signal: exit $RC, expected $status; stderr [$(cat "$WORK/.err")]"
  [ "$OLD" -gt 0 ] || fail "$signal: the run did not stop early ($NEW new, $OLD old)"
  # The counts reached, and a line saying that the run was stopped.
  [ "$(cat "$WORK/.out")" = "$(summary "$NEW" "$NEW")" ] ||
    fail "$signal: the summary [$(cat "$WORK/.out")] does not count the $NEW files replaced"
  grep -qx 'trovask-cli: Запуск остановлен: просмотрены не все файлы' "$WORK/.err" ||
    fail "$signal: no line says the run was stopped: [$(cat "$WORK/.err")]"
  pass "$signal stops the run with exit $status"
}

stop_with HUP 129
stop_with TERM 143
stop_with INT 130

# A closed pipe: head takes the first byte and goes. A second actor holds
# the folder "held" as a restore would, until head is gone; the next line
# the run writes then meets EPIPE, and the run stops as for SIGPIPE,
# writing no more, while most of "held" is still ahead.
command -v flock >/dev/null || skip "flock(1) is missing"
fresh_tree
mkdir "$T/held"
for i in $(seq 1 300); do printf '%s\n' "$LINE $i" >"$T/held/h$i.txt"; done
snapshot "$T"
flock -x -o "$T/held" sleep 60 >/dev/null 2>&1 &
HOLDER=$!
for tries in $(seq 100); do
  flock -x -n "$T/held" true 2>/dev/null || break
  sleep 0.05
done
SLEEPER=$(pgrep -P "$HOLDER")
CLEANUP+=("kill $HOLDER $SLEEPER")
"$CLI" --verbose --codepage 1251 "$T/a" "$T/b" "$T/held" 2>"$WORK/.err" |
  { head -c1 >/dev/null; kill "$HOLDER" $SLEEPER; }
RC=${PIPESTATUS[0]}
wait "$HOLDER" 2>/dev/null
check_tree "a closed pipe"
[ "$RC" -eq 141 ] || fail "a closed pipe: exit $RC, expected 141; stderr [$(cat "$WORK/.err")]"
# (Files the workers had prepared before the stop may still be finished.)
grep -qx 'trovask-cli: Запуск остановлен: просмотрены не все файлы' "$WORK/.err" ||
  fail "a closed pipe: no line says the run was stopped: [$(cat "$WORK/.err")]"
grep -q 'стандартный вывод' "$WORK/.err" && fail "a closed pipe is reported as an error: $(cat "$WORK/.err")"
pass "a closed pipe stops the run with exit 141"

# A report on a full disk: the run ends with the reason and exit 1; what
# was done stays done, whole.
M="$WORK/m"
mkdir -p "$M"
mount -t tmpfs -o size=256k tmpfs "$M" || skip "cannot mount a tmpfs"
CLEANUP+=("umount '$M'")
fresh_tree
for i in $(seq 13 200); do printf '%s\n' "$LINE $i" >"$T/b/s$i.txt"; done
snapshot "$T"
dd if=/dev/zero of="$M/fill" bs=4k status=none 2>/dev/null
truncate -s -8K "$M/fill"
run_cli --codepage 1251 --report "$M/r.jsonl" "$T"
check_tree "a report on a full disk"
[ "$RC" -eq 1 ] || fail "a report on a full disk: exit $RC, expected 1"
[ "$ERR" = "trovask-cli: $M/r.jsonl: No space left on device." ] ||
  fail "a report on a full disk: stderr [$ERR]"
[ -z "$OUT" ] || fail "a report on a full disk: a summary was printed: [$OUT]"
pass "a report on a full disk fails the run"

finish
