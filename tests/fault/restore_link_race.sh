# Another user who may write the tree plants his own link x.txt ->
# att/d/x.txt, a backup of his choosing and, at the link's target, the
# recoding of that backup, so that a restore takes it for its own work.
# Then he swaps att/d for a link to a folder of root's, in the middle of the
# restore (or of a run over his link y.txt -> att/d/y.txt). Whenever the
# swap falls, nothing in root's folder may change: the file a restore or a
# run checked is the file it replaces, in the folder it holds.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/attacker.sh"
# strace counts calls per thread: with a descriptor limit this low,
# trovask-cli works on one thread, so every call is in one sequence.
ulimit -S -n 200

command -v strace >/dev/null || skip "strace is missing"
# The other user's python: the system's, which he may run.
PYTHON=/usr/bin/python3
as_attacker "$PYTHON" -c 'import ctypes' 2>/dev/null || skip "the other user cannot run $PYTHON"
strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:delay_enter=1 true 2>/dev/null ||
  skip "strace cannot delay system calls here"
case "$(uname -m)" in
  x86_64) declare -A NR=([readlink]=89 [readlinkat]=267 [rename]=82 [renameat]=264 [renameat2]=316) ;;
  aarch64) declare -A NR=([readlinkat]=78 [renameat]=38 [renameat2]=276) ;;
  *) skip "the system call numbers of $(uname -m) are not known here" ;;
esac

R="$WORK/root"  # stands in for a folder of root's, such as /etc
T="$WORK/t"
mkdir "$R"
chmod 755 "$R"
printf '%s' "$UTF8_TEXT" >"$R/x.txt"
printf '%s' "$UTF8_TEXT" >"$R/y.txt"
chmod 644 "$R/x.txt" "$R/y.txt"
cp -a "$R" "$WORK/root.orig"
attacker_folder "$T"

# The other user's swap: att/d and att/r exchange their names in one step.
cat >"$WORK/exchange.py" <<'EOF'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
a, b = os.fsencode(sys.argv[2]), os.fsencode(sys.argv[3])
while True:
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
        err = ctypes.get_errno()
        sys.exit(f"renameat2: {os.strerror(err)}")
    if sys.argv[1] == "once":
        break
EOF
swap_once() { as_attacker "$PYTHON" "$WORK/exchange.py" once "$T/att/d" "$T/att/r"; }

# plant: root's folder as it was, and the other user's tree afresh: att/d
# a real folder, att/r a link to root's folder; x.txt for a restore, y.txt
# for a run.
plant() {
  rm -rf "$R"
  cp -a "$WORK/root.orig" "$R"
  rm -rf "$T"/* "$T"/.[!.]*
  mkdir -p "$T/att/d"
  ln -s "$R" "$T/att/r"
  printf '%s' "$UTF8_TEXT" >"$T/x.txt.bak"
  recoded_of "$T/x.txt.bak" >"$T/att/d/x.txt"
  ln -s att/d/x.txt "$T/x.txt"
  printf '%s' "$UTF8_TEXT" >"$T/att/d/y.txt"
  ln -s att/d/y.txt "$T/y.txt"
  chown -R -h $ATTACKER_UID:$ATTACKER_GID "$T"/*
}

# root_untouched WHAT: root's files hold their bytes and owners, and no
# name was added beside them.
root_untouched() {
  expect_same "$1" "$R/x.txt" "$WORK/root.orig/x.txt" 0:0:644
  expect_same "$1" "$R/y.txt" "$WORK/root.orig/y.txt" 0:0:644
  [ "$(ls -A "$R" | wc -l)" -eq 2 ] || fail "$1: root's folder holds $(ls -A "$R")"
}

# calls_of SYSCALLS REGEX ARGS...: in a run of trovask-cli ARGS over a fresh
# tree, every call of SYSCALLS whose line matches REGEX, one a line: its
# name and, after a colon, its number among the calls of that name.
# Sanitizers make system calls of their own, so the count is learned, never
# assumed.
calls_of() {
  local calls=$1 re=$2
  shift 2
  plant
  strace -f -qq -o "$WORK/.trace" -e trace="$calls" "$CLI" "$@" >/dev/null 2>&1
  awk -v re="$re" '
    { line = $0; sub(/^[0-9]+ +/, "", line); name = line; sub(/\(.*/, "", name)
      count[name]++
      if (line ~ re) print name ":" count[name] }' "$WORK/.trace"
}

# race WHAT CALL ARGS...: trovask-cli ARGS over a fresh tree, held for two
# seconds at the entry of CALL (as calls_of gives it); the other user swaps
# att/d and att/r while it is held. Sets RC, OUT and ERR.
race() {
  local what=$1 call=$2 tracer cli="" held=0
  shift 2
  RC=-1 OUT="" ERR=""
  plant
  strace -f -qq -o /dev/null -e trace="${call%:*}" \
    -e inject="${call%:*}:delay_enter=2000000:when=${call#*:}" \
    "$CLI" "$@" >"$WORK/.out" 2>"$WORK/.err" &
  tracer=$!
  # Held is seen twice in a row: only the chosen call lasts that long.
  for _ in $(seq 1000); do
    [ -n "$cli" ] || cli=$(pgrep -P "$tracer" | head -n 1)
    if [ -n "$cli" ] && [ "$(cut -d' ' -f1 "/proc/$cli/syscall" 2>/dev/null)" = "${NR[${call%:*}]}" ]; then
      held=$((held + 1))
      [ "$held" -ge 2 ] && break
    else
      held=0
    fi
    kill -0 "$tracer" 2>/dev/null || break
    sleep 0.02
  done
  if [ "$held" -ge 2 ]; then
    swap_once
  else
    fail "$what: trovask-cli was never seen held in ${call%:*}"
  fi
  wait "$tracer"
  RC=$?
  OUT="$(cat "$WORK/.out")"
  ERR="$(cat "$WORK/.err")"
  [ "$held" -ge 2 ]
}

# refused WHAT NAME: the last race ended with an error in the program's own
# words: the file NAME (or its backup) could not be written, or the link
# could not be followed to open it.
refused() {
  if [ "$RC" -ne 1 ] ||
    ! [[ "$ERR" =~ ^("Cannot create file \"$T/$2"(\.bak)?'". '.+|"File access denied.")$ ]]; then
    fail "$1: exit $RC, stdout [$OUT], stderr [$ERR]; expected exit 1 and an error about $2"
  else
    pass "$1: refused with [$ERR]"
  fi
}

# Each time the link is read, as a path or by name in its folder: before the
# file is checked, and between the check and the rename.
RESTORE=(--restore --codepage 1251 "$T")
mapfile -t CALLS < <(calls_of readlink,readlinkat '"att/d/x\.txt"' "${RESTORE[@]}")
[ "${#CALLS[@]}" -gt 0 ] || fail "a restore never read the link x.txt"
for call in "${CALLS[@]}"; do
  what="restore, swapped while the link is read ($call)"
  race "$what" "$call" "${RESTORE[@]}"
  root_untouched "$what"
  refused "$what" x.txt
  cmp -s "$T/x.txt.bak" <(printf '%s' "$UTF8_TEXT") || fail "$what: x.txt.bak was moved"
done

# Swapped after the target's folder is held: the rename still lands there.
CALLS=$(calls_of rename,renameat,renameat2 '"x\.txt\.bak"' "${RESTORE[@]}" | tail -n 1)
what="restore, swapped before the rename"
race "$what" "$CALLS" "${RESTORE[@]}"
root_untouched "$what"
expect_run "$what" 0 "Файлов восстановлено: 1 из 1 (*.txt.bak)" ""
cmp -s "$T/att/r/x.txt" <(printf '%s' "$UTF8_TEXT") ||
  fail "$what: the link's own target did not get its backup back"

# A run's link target is reached the same way, for its text, its backup
# and its new text.
RUN=(--codepage 1251 "$T/y.txt")
mapfile -t CALLS < <(calls_of readlink,readlinkat '"att/d/y\.txt"' "${RUN[@]}")
[ "${#CALLS[@]}" -gt 0 ] || fail "a run never read the link y.txt"
for call in "${CALLS[@]}"; do
  what="run, swapped while the link is read ($call)"
  race "$what" "$call" "${RUN[@]}"
  root_untouched "$what"
  refused "$what" y.txt
  cmp -s "$T/att/r/y.txt" <(printf '%s' "$UTF8_TEXT") || fail "$what: the other user's file changed"
done

# Without any delay: the other user swaps the two names as fast as he can
# while restores and runs go on, for at most about 40 seconds.
ulimit -S -n "$(ulimit -H -n)"
RESTORES=0
RUNS=0
PLACED=0
deadline=$((SECONDS + 40))
for i in $(seq 300); do
  [ "$SECONDS" -lt "$deadline" ] || break
  plant
  # Not through as_attacker: $! must be the swapper itself.
  setpriv --reuid=$ATTACKER_UID --regid=$ATTACKER_GID --clear-groups \
    "$PYTHON" "$WORK/exchange.py" loop "$T/att/d" "$T/att/r" &
  swapper=$!
  if [ $((i % 3)) -eq 0 ]; then
    "$CLI" --codepage 1251 "$T/y.txt" >/dev/null 2>&1
    RUNS=$((RUNS + 1))
  else
    "$CLI" --restore --codepage 1251 "$T" >"$WORK/.out" 2>/dev/null &&
      [ "$(cat "$WORK/.out")" = "Файлов восстановлено: 1 из 1 (*.txt.bak)" ] && PLACED=$((PLACED + 1))
    RESTORES=$((RESTORES + 1))
  fi
  kill "$swapper" 2>/dev/null
  wait "$swapper" 2>/dev/null
  if ! cmp -s "$R/x.txt" "$WORK/root.orig/x.txt" || ! cmp -s "$R/y.txt" "$WORK/root.orig/y.txt" ||
    [ "$(owner_of "$R/x.txt")" != 0:0:644 ] || [ "$(owner_of "$R/y.txt")" != 0:0:644 ]; then
    fail "swapped without delays: root's file was replaced in round $i"
    break
  fi
done
root_untouched "swapped without delays ($RESTORES restores, $PLACED put back, $RUNS runs)"

finish
