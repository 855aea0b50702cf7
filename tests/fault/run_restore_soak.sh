# Two runs and a restore at once over one tree, round after round, with
# SIGKILL at random moments to any of them. After every round each file is
# its old text, or its new text with a whole backup of the old one; no
# process hangs; a final clean run finishes the work and leaves nothing
# temporary, and a final restore undoes it.
source "$(dirname "$0")/lib.sh"

# The pool is off under a tight descriptor limit: this is about its workers.
ulimit -n 4096 || skip "cannot raise the descriptor limit"
SECONDS_FOR_ROUNDS=${FAULT_SOAK_SECONDS:-60}
MAX_ROUNDS=${FAULT_SOAK_ROUNDS:-40}
HANG_AFTER=20  # seconds; a whole run here takes well under one

T="$WORK/t"
DIRS=("" a a/b a/b/c d e)
FILES=0
for d in "${DIRS[@]}"; do
  mkdir -p "$T/$d"
  for i in $(seq 50); do
    # Lines that never pass the UTF-8 test once recoded: a second run over
    # a recoded file has nothing to do.
    printf 'Привет, мир %s\nЁлка и ёж %s\n' "$i" "$d" >"$T/$d/f$i.txt"
    FILES=$((FILES + 1))
  done
done
snapshot "$T"

# soak_check WHAT: every file whole, and no new text without its backup.
soak_check() {
  local rel ok=1
  check_tree "$1" 1 || ok=0
  while IFS= read -r -d '' rel; do
    if cmp -s "$T/$rel" <(recoded_of "$WORK/.orig/$rel") && [ ! -f "$T/$rel.bak" ]; then
      fail "$1: $rel holds its new text and has no backup"
      ok=0
    fi
  done < <(cd "$WORK/.orig" && find . -name '*.txt' -print0)
  [ "$ok" = 1 ]
}

# wait_or_hang WHAT PID: waits for PID, killing it as hung after HANG_AFTER.
wait_or_hang() {
  local what=$1 pid=$2 waited=0
  while kill -0 "$pid" 2>/dev/null && [ $waited -lt $((HANG_AFTER * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$what hung"
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

START=$(now_ms)
rounds=0
killed=0
while [ $rounds -lt "$MAX_ROUNDS" ] && [ $(($(now_ms) - START)) -lt $((SECONDS_FOR_ROUNDS * 1000)) ]; do
  rounds=$((rounds + 1))
  pids=()
  names=(run1 run2 restore)
  "$CLI" --codepage 1251 "$T" >/dev/null 2>"$WORK/.run1.err" &
  pids+=($!)
  "$CLI" --codepage 1251 "$T" >/dev/null 2>"$WORK/.run2.err" &
  pids+=($!)
  "$CLI" --restore --codepage 1251 "$T" >/dev/null 2>"$WORK/.restore.err" &
  pids+=($!)
  # Up to half a second, when some of them are still at work; each is
  # killed or not at random.
  sleep "0.$(printf '%03d' $((RANDOM % 500)))"
  for k in 0 1 2; do
    if [ $((RANDOM % 2)) = 0 ] && kill -KILL "${pids[$k]}" 2>/dev/null; then
      killed=$((killed + 1))
    fi
  done
  for k in 0 1 2; do
    wait_or_hang "round $rounds: ${names[$k]}" "${pids[$k]}"
    # Ended by itself or killed; never by a sanitizer.
    if grep -qE 'Sanitizer|runtime error' "$WORK/.${names[$k]}.err"; then
      fail "round $rounds: ${names[$k]}: $(head -3 "$WORK/.${names[$k]}.err")"
    fi
  done
  soak_check "round $rounds" >/dev/null || break
done
pass "$rounds rounds, $killed processes killed, none hung"

# What the kills left: temporary files only, none of them "*.txt".
find "$T" -name '.trovask-*' -name '*.txt' | grep -q . && fail "a temporary file matches *.txt"
find "$T" -name '.trovask-*.tmp' -delete

run_cli --codepage 1251 "$T"
[ "$RC" -eq 0 ] && [ -z "$ERR" ] || fail "the final run: exit $RC, stderr [$ERR]"
soak_check "after a final clean run"
expect_states "after a final clean run" $FILES 0

run_cli --restore --codepage 1251 "$T"
[ "$RC" -eq 0 ] && [ -z "$ERR" ] || fail "the final restore: exit $RC, stderr [$ERR]"
check_tree "after a final restore"
expect_states "after a final restore" 0 $FILES
[ -z "$(find "$T" -name '*.bak' -print -quit)" ] || fail "a backup is left after the final restore"

finish
