# Another program changes a file while trovask-cli works on it: it appends a
# line after the file was read, or rewrites it between two reads. No byte
# the other program wrote may be lost: the run either recodes the file as it
# now is or ends with an error and leaves it as the other program left it.
source "$(dirname "$0")/lib.sh"

command -v strace >/dev/null || skip "strace is missing"
strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:delay_enter=1 true 2>/dev/null ||
  skip "strace cannot delay system calls here"

T="$WORK/t"
# changed_during WHAT PATH SYSCALLS WHEN READY ACTION [HOLD]: runs over $T
# with the WHEN-th call of SYSCALLS on PATH held up for two seconds (before
# it runs, or with HOLD delay_exit after it ran), and runs ACTION (a shell
# command: the other program) once the condition READY holds. Then checks
# that a.txt holds what ACTION left in $WORK/.written, recoded or as it is.
changed_during() {
  local what=$1 path=$2 syscall=$3 when=$4 ready=$5 action=$6 hold=${7:-delay_enter} pid
  rm -f "$WORK/.trace"
  # Files are opened by name within their folder: the folder is watched too.
  strace -f -qq -y -P "$path" -P "$T" -o "$WORK/.trace" -e trace="openat,$syscall" \
    -e inject="$syscall:$hold=2000000:when=$when" \
    "$CLI" --codepage 1251 "$T" >"$WORK/.out" 2>"$WORK/.err" &
  pid=$!
  for _ in $(seq 400); do
    eval "$ready" && break
    sleep 0.02
  done
  sleep 0.2
  eval "$action"
  wait "$pid"
  RC=$?
  OUT="$(cat "$WORK/.out")"
  ERR="$(cat "$WORK/.err")"
  if cmp -s "$T/a.txt" "$WORK/.written"; then
    [ "$RC" -ne 0 ] || fail "$what: the file was left as it was, but the run reported success"
    pass "$what: the file keeps what the other program wrote (exit $RC, $ERR)"
  elif cmp -s "$T/a.txt" <(recoded_of "$WORK/.written"); then
    pass "$what: the file holds the recoded text of what the other program wrote"
  else
    fail "$what: the file lost what the other program wrote (exit $RC, stdout [$OUT], stderr [$ERR])"
  fi
  [ -n "$(find "$T" -name '.trovask-*.tmp' -print -quit)" ] && fail "$what: a temporary file was left"
}

# 1. A line is appended after the file was read and backed up, while the
# new text is being flushed to disk before it replaces the file.
rm -rf "$T"
mkdir "$T"
printf '%s' "$UTF8_TEXT" >"$T/a.txt"
{ cat "$T/a.txt"; echo 'appended meanwhile'; } >"$WORK/.written"
changed_during "appended before the replace" "$T" fsync,syncfs 1 "[ -e '$T/a.txt.bak' ]" \
  "echo 'appended meanwhile' >>'$T/a.txt'"

# 2. The file is read in blocks of 256 KiB; between the first and second
# read of the pass that gathers the new text it is rewritten, shorter.
rm -rf "$T"
mkdir "$T"
yes 'plain ASCII line' | head -n 50000 >"$T/a.txt"
echo 'the other program wrote this' >"$WORK/.written"
# strace names a call only when it ends, so the two reads before the held
# one are watched for.
changed_during "rewritten between two reads" "$T/a.txt" read 3 \
  "[ \$(grep -c '^[0-9]* *read(' '$WORK/.trace' 2>/dev/null || true) -ge 2 ] 2>/dev/null" \
  "cat '$WORK/.written' >'$T/a.txt'"

# 3. While the file is read for the first time, an editor saves it the way
# editors do: a new file renamed over the old name. What was read is the old
# file; the new one must stay.
rm -rf "$T"
mkdir "$T"
printf '%s' "$UTF8_TEXT" >"$T/a.txt"
echo 'the editor saved this' >"$WORK/.written"
changed_during "saved by an editor while read" "$T/a.txt" read 1 \
  "grep -q '\"a.txt\"' '$WORK/.trace' 2>/dev/null" \
  "cp '$WORK/.written' '$T/.saved' && mv '$T/.saved' '$T/a.txt'"

# 4. and 5. A large file's lines are read by the threads of its team, each
# a stretch at its offset: while one of those reads is held, another
# program truncates the file, or writes over its middle in place. The
# stretches read before and after see different files; none of it may take
# the place of what the other program left.
rm -rf "$T"
mkdir "$T"
yes 'Съешь же ещё этих мягких булок, да выпей чаю' | head -c 12000000 >"$T/a.txt"
head -c 100000 "$T/a.txt" >"$WORK/.written"
changed_during "truncated while its stretches were read" "$T/a.txt" pread64 5 \
  "[ \$(grep -c 'pread64(' '$WORK/.trace' 2>/dev/null || true) -ge 4 ] 2>/dev/null" \
  "truncate -s 100000 '$T/a.txt'"

rm -rf "$T"
mkdir "$T"
yes 'Съешь же ещё этих мягких булок, да выпей чаю' | head -c 12000000 >"$T/a.txt"
cp "$T/a.txt" "$WORK/.written"
printf 'written in place by another program\n' |
  dd of="$WORK/.written" bs=1 seek=6000000 conv=notrunc status=none
changed_during "written over in place while its stretches were read" "$T/a.txt" pread64 5 \
  "[ \$(grep -c 'pread64(' '$WORK/.trace' 2>/dev/null || true) -ge 4 ] 2>/dev/null" \
  "printf 'written in place by another program\\n' |
     dd of='$T/a.txt' bs=1 seek=6000000 conv=notrunc status=none"

# 6. A line is appended just after a read returned the whole file, as big
# as it was when opened: the run knows the end from that size and reads no
# further, so it must see that the file changed since it was opened.
rm -rf "$T"
mkdir "$T"
printf '%s' "$UTF8_TEXT" >"$T/a.txt"
{ cat "$T/a.txt"; echo 'appended meanwhile'; } >"$WORK/.written"
changed_during "appended once read to its size" "$T/a.txt" read 1 \
  "grep -q '\"a.txt\"' '$WORK/.trace' 2>/dev/null" \
  "echo 'appended meanwhile' >>'$T/a.txt'" delay_exit

finish
