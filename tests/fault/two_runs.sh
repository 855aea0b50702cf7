# Two runs over one tree at once. The first run's files wait for their
# group's flush (held up three seconds) while a second run recodes the same
# files and puts them in place. The first run must then leave what the
# second did as it is, and say why in words a user can act on: another run
# (or program) changed the file, naming its folder. Every file ends whole,
# recoded once, with a backup of its original.
source "$(dirname "$0")/lib.sh"

command -v strace >/dev/null || skip "strace is missing"
strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:delay_enter=1 true 2>/dev/null ||
  skip "strace cannot delay system calls here"

T="$WORK/t"
FILES=5
mkdir "$T"
for i in $(seq $FILES); do printf '%s' "$UTF8_TEXT" >"$T/f$i.txt"; done
snapshot "$T"

strace -f -qq -o /dev/null -e trace=syncfs,fsync -e inject=syncfs,fsync:delay_enter=3000000:when=1 \
  "$CLI" --codepage 1251 "$T" >"$WORK/.first.out" 2>"$WORK/.first.err" &
first=$!
for _ in $(seq 400); do
  [ "$(find "$T" -name '*.txt.bak' | wc -l)" -eq $FILES ] && break
  sleep 0.02
done
[ "$(find "$T" -name '*.txt.bak' | wc -l)" -eq $FILES ] || fail "the first run made no backups in time"
kill -0 "$first" 2>/dev/null || fail "the first run ended before the second began"

run_cli --codepage 1251 "$T"
expect_run "the second run" 0 "$(summary $FILES $FILES)" ""

wait "$first"
RC=$?
OUT="$(cat "$WORK/.first.out")"
ERR="$(cat "$WORK/.first.err")"
[ "$RC" -eq 1 ] || fail "the first run: exit $RC, expected 1"
case "$ERR" in
  "Cannot create file \"$T/f"*".txt\". Файл изменён другой программой или другим запуском, пока его перекодировали (в папке «$T» может работать другой запуск)")
    pass "the first run names the folder where another run works" ;;
  *) fail "the first run: stderr [$ERR]" ;;
esac

check_tree "two runs at once"
expect_states "two runs at once" $FILES 0
finish
