# A restore over a folder while a run still has files there waiting for
# their group to be put in place (their backups are second names of the
# originals). The restore must wait for the run: afterwards every file is
# either its original with no backup or its new text with a backup of its
# original, never its new text alone.
source "$(dirname "$0")/lib.sh"

command -v strace >/dev/null || skip "strace is missing"
strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:delay_enter=1 true 2>/dev/null ||
  skip "strace cannot delay system calls here"
case "$(uname -m)" in
  x86_64) FLOCK_NR=73 ;;
  aarch64) FLOCK_NR=32 ;;
  *) skip "the number of flock on $(uname -m) is not known here" ;;
esac

T="$WORK/t"
FILES=20
mkdir "$T"
for i in $(seq $FILES); do printf '%s' "$UTF8_TEXT" >"$T/f$i.txt"; done
snapshot "$T"

# The run's group is flushed to disk (a syncfs, or an fsync of each of a few
# files and their folders) before its files are put in place; that flush is
# held up for three seconds.
strace -f -qq -o /dev/null -e trace=syncfs,fsync -e inject=syncfs,fsync:delay_enter=3000000:when=1 \
  "$CLI" --codepage 1251 "$T" >"$WORK/.run.out" 2>"$WORK/.run.err" &
run_pid=$!
for _ in $(seq 400); do
  [ "$(find "$T" -name '*.txt.bak' | wc -l)" -eq $FILES ] && break
  sleep 0.02
done
[ "$(find "$T" -name '*.txt.bak' | wc -l)" -eq $FILES ] || fail "the run made no backups in time"

"$CLI" --restore --codepage 1251 "$T" >"$WORK/.restore.out" 2>"$WORK/.restore.err" &
restore_pid=$!
waited=0
for _ in $(seq 200); do
  if [ "$(cut -d' ' -f1 "/proc/$restore_pid/syscall" 2>/dev/null)" = $FLOCK_NR ]; then
    waited=1
    break
  fi
  kill -0 "$restore_pid" 2>/dev/null || break
  sleep 0.01
done
if [ "$waited" = 1 ]; then
  kill -0 "$run_pid" 2>/dev/null && pass "the restore waits for the folder while the run holds it" ||
    fail "the run ended before the restore was seen waiting"
else
  fail "the restore did not wait for the run's files to be put in place"
fi
wait "$run_pid"
RC=$?
OUT="$(cat "$WORK/.run.out")"
ERR="$(cat "$WORK/.run.err")"
expect_run "the run" 0 "$(summary $FILES $FILES)" ""
wait "$restore_pid"
RC=$?
OUT="$(cat "$WORK/.restore.out")"
ERR="$(cat "$WORK/.restore.err")"
expect_run "the restore" 0 "Файлов восстановлено: $FILES из $FILES (*.txt.bak)" ""

check_tree "a restore during a run"
for i in $(seq $FILES); do
  if cmp -s "$T/f$i.txt" <(recoded_of "$WORK/.orig/f$i.txt") && [ ! -f "$T/f$i.txt.bak" ]; then
    fail "f$i.txt holds its new text and has no backup: its original is lost"
  fi
done
expect_states "a restore during a run" 0 $FILES

finish
