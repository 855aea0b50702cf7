# Two runs and a restore at once over one tree, round after round, with
# SIGKILL at random moments to any of them. After every round each file is
# its old text, or its new text with a whole backup of the old one; no
# process hangs; a final clean run finishes the work and leaves nothing
# temporary, and a final restore undoes it.
source "$(dirname "$0")/lib.sh"

# The pool is off under a tight descriptor limit: this is about its workers.
ulimit -n 4096 || skip "cannot raise the descriptor limit"
SECONDS_FOR_ROUNDS=${FAULT_SOAK_SECONDS:-60}
MAX_ROUNDS=${FAULT_SOAK_ROUNDS:-100}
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

# The hash of each file's old text and of its new text, made once: a round
# is then checked by one md5sum over the tree.
declare -A OLD_SUM NEW_SUM
while read -r sum rel; do OLD_SUM[$rel]=$sum; done < <(cd "$WORK/.orig" && find . -name '*.txt' -exec md5sum {} +)
for rel in "${!OLD_SUM[@]}"; do
  NEW_SUM[$rel]=$(recoded_of "$WORK/.orig/$rel" | md5sum | cut -d' ' -f1)
done

# soak_check WHAT: every file is its old text, or its new text with a
# backup; every backup is the old text; nothing is gone.
soak_check() {
  local what=$1 rel sum ok=1
  declare -A now=()
  while read -r sum rel; do now[$rel]=$sum; done < <(cd "$T" && find . -name '*.txt*' -type f -exec md5sum {} +)
  for rel in "${!OLD_SUM[@]}"; do
    sum=${now[$rel]:-}
    if [ -z "$sum" ]; then
      fail "$what: $rel is gone"
      ok=0
    elif [ "$sum" = "${NEW_SUM[$rel]}" ]; then
      [ -n "${now[$rel.bak]:-}" ] || { fail "$what: $rel holds its new text and has no backup"; ok=0; }
    elif [ "$sum" != "${OLD_SUM[$rel]}" ]; then
      fail "$what: $rel is neither its old text nor its new text"
      ok=0
    fi
    if [ -n "${now[$rel.bak]:-}" ] && [ "${now[$rel.bak]}" != "${OLD_SUM[$rel]}" ]; then
      fail "$what: the backup of $rel is not its old text"
      ok=0
    fi
  done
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
  soak_check "round $rounds" || break
done
pass "$rounds rounds, $killed processes killed, none hung"

# What the kills left: temporary files only, none of them "*.txt".
find "$T" -name '.trovask-*' -name '*.txt' | grep -q . && fail "a temporary file matches *.txt"
find "$T" -name '.trovask-*.tmp' -delete

run_cli --codepage 1251 "$T"
[ "$RC" -eq 0 ] && [ -z "$ERR" ] || fail "the final run: exit $RC, stderr [$ERR]"
soak_check "after a final clean run"
check_tree "after a final clean run"
expect_states "after a final clean run" $FILES 0

run_cli --restore --codepage 1251 "$T"
[ "$RC" -eq 0 ] && [ -z "$ERR" ] || fail "the final restore: exit $RC, stderr [$ERR]"
check_tree "after a final restore"
expect_states "after a final restore" 0 $FILES
[ -z "$(find "$T" -name '*.bak' -print -quit)" ] || fail "a backup is left after the final restore"

finish
