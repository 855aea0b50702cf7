# Another program writes to a file while a restore checks it against its
# backup: once the check has read the file through, a line is appended, or
# a byte is overwritten and the modification time set back. The backup must
# not take the place of what the other program wrote.
source "$(dirname "$0")/lib.sh"

command -v strace >/dev/null || skip "strace is missing"
strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:delay_enter=1 true 2>/dev/null ||
  skip "strace cannot delay system calls here"

T="$WORK/t"
for how in append rewrite; do
  for workers in on off; do
    rm -rf "$T"
    mkdir "$T"
    printf '%s' "$UTF8_TEXT" >"$T/a.txt"
    "$CLI" --codepage 1251 "$T" >/dev/null || fail "the preparing run failed"
    cp "$T/a.txt.bak" "$WORK/.backup"
    if [ "$how" = append ]; then
      { cat "$T/a.txt"; echo 'appended meanwhile'; } >"$WORK/.written"
    else
      { printf 'X'; tail -c +2 "$T/a.txt"; } >"$WORK/.written"
    fi
    rm -f "$WORK/.trace"
    # The second read of a.txt finds its end: held after it ran, the check
    # has the whole old text while the line is appended.
    limit=()
    [ "$workers" = off ] && limit=(taskset -c 0)
    "${limit[@]}" strace -f -qq -y -P "$T/a.txt" -o "$WORK/.trace" -e trace=read \
      -e inject=read:delay_exit=2000000:when=2 \
      "$CLI" --restore "$T" >"$WORK/.out" 2>"$WORK/.err" &
    pid=$!
    for _ in $(seq 400); do
      # No trace yet counts as no read.
      reads=$(grep -c 'read(' "$WORK/.trace" 2>/dev/null)
      [ "${reads:-0}" -ge 2 ] && break
      sleep 0.02
    done
    sleep 0.2
    if [ "$how" = append ]; then
      echo 'appended meanwhile' >>"$T/a.txt"
    else
      # Same size, same modification time: only the change time tells.
      stamp=$(stat -c %y "$T/a.txt")
      printf 'X' | dd of="$T/a.txt" conv=notrunc status=none
      touch -m -d "$stamp" "$T/a.txt"
    fi
    wait "$pid"
    RC=$?
    if cmp -s "$T/a.txt" "$WORK/.written"; then
      [ "$RC" -ne 0 ] || fail "$how, workers $workers: the file was left as it was, but the restore reported success"
      cmp -s "$T/a.txt.bak" "$WORK/.backup" || fail "$how, workers $workers: the backup was lost"
      pass "$how, workers $workers: the file keeps what the other program wrote (exit $RC, $(cat "$WORK/.err"))"
    else
      fail "$how, workers $workers: the file lost what the other program wrote (exit $RC, $(cat "$WORK/.err"))"
    fi
  done
done

finish
