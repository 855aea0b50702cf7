# SIGKILL at random moments, fifty times, over a tree of large files. After
# each kill every file is old or new and whole and every backup is whole; a
# temporary file a kill leaves never matches "*.txt", and a rerun finishes
# the job without an error, never touching such a file. Then Ctrl+C at
# random moments, which must leave nothing temporary.
source "$(dirname "$0")/lib.sh"

ROUNDS=${FAULT_KILL_ROUNDS:-50}
P="$WORK/pristine"
T="$WORK/t"
mkdir -p "$P"/{one,two,three}
LINE='Широкая электрификация южных губерний даст мощный толчок подъёму сельского хозяйства'
for d in one two three; do
  for f in 1 2 3 4; do
    yes "$LINE $d $f" | head -n $((9000 + f * 1000)) >"$P/$d/text$f.txt"
  done
done
# A file with a second name is backed up by a copy.
ln "$P/two/text1.txt" "$P/two/text1.link"
TOTAL=12

fresh_tree() {
  rm -rf "$T"
  cp -a "$P" "$T"
  snapshot "$T"
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# A whole run, to check it and to learn how long one takes.
fresh_tree
START=$(now_ms)
run_cli --codepage 1251 "$T"
SPAN=$(($(now_ms) - START + 1))
expect_run "a whole run" 0 "$(summary $TOTAL $TOTAL)" ""
check_tree "a whole run"
expect_states "a whole run" $TOTAL 0

MIDWAY=0
for round in $(seq "$ROUNDS"); do
  fresh_tree
  "$CLI" --codepage 1251 "$T" >/dev/null 2>&1 &
  pid=$!
  delay=$((RANDOM * 32768 + RANDOM))
  delay=$((delay % SPAN))
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  check_tree "round $round, killed after $delay ms" 1 || continue
  # Did the kill come while files were in the works (some replaced, or
  # temporary files or backups made for files still old)?
  if [ "$OLD" -gt 0 ] && { [ "$NEW" -gt 0 ] ||
    [ -n "$(find "$T" \( -name '.trovask-*' -o -name '*.bak' \) -print -quit)" ]; }; then
    MIDWAY=$((MIDWAY + 1))
  fi
  left=$OLD
  cmp -s "$T/two/text1.link" "$P/two/text1.txt" || fail "round $round: the other hard link changed"

  # What a kill left behind: only temporary files, none of them "*.txt".
  rm -rf "$WORK/.left"
  mkdir "$WORK/.left"
  while IFS= read -r -d '' tmp; do
    case "$tmp" in *.txt) fail "round $round: a left file matches *.txt: $tmp" ;; esac
    cp -a "$tmp" "$WORK/.left/$(basename "$tmp")"
  done < <(find "$T" -name '.trovask-*' -print0)

  run_cli --codepage 1251 "$T"
  expect_run "round $round, rerun" 0 "$(summary "$left" $TOTAL)" "" || continue
  check_tree "round $round, rerun" 1 || continue
  expect_states "round $round, rerun" $TOTAL 0
  for tmp in "$WORK/.left"/.trovask-*; do
    [ -e "$tmp" ] || continue
    found=$(find "$T" -name "$(basename "$tmp")" -print -quit)
    if [ -z "$found" ] || ! cmp -s "$found" "$tmp"; then
      fail "round $round: the rerun touched the left file $(basename "$tmp")"
    fi
    [ -n "$(find "$T" -name "$(basename "$tmp").bak")" ] && fail "round $round: the rerun backed up $(basename "$tmp")"
  done
done
# Ctrl+C at random moments: the file in progress is finished, what was done
# is put in place, the summary tells the counts reached, and nothing
# temporary is left.
for round in $(seq 10); do
  fresh_tree
  "$CLI" --codepage 1251 "$T" >"$WORK/.out" 2>"$WORK/.err" &
  pid=$!
  delay=$(((RANDOM * 32768 + RANDOM) % SPAN))
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  kill -INT "$pid" 2>/dev/null
  wait "$pid"
  RC=$?
  check_tree "Ctrl+C $round, after $delay ms" || continue
  # Every file seen is finished, and every one has a line to recode. A
  # Ctrl+C before the program has set up its handler just ends it.
  if [ "$RC" -eq 130 ] && [ -z "$(cat "$WORK/.out")" ] && [ "$NEW" -eq 0 ]; then
    continue
  fi
  if [ "$RC" -ne 0 ] && [ "$RC" -ne 130 ]; then
    fail "Ctrl+C $round: exit $RC, stderr [$(cat "$WORK/.err")]"
  elif [ "$(cat "$WORK/.out")" != "$(summary "$NEW" "$NEW")" ]; then
    fail "Ctrl+C $round: the summary [$(cat "$WORK/.out")] does not count the $NEW files replaced"
  fi
done

echo "$MIDWAY of $ROUNDS kills came while files were in the works"
[ "$MIDWAY" -gt 0 ] || fail "no kill came while files were in the works; a run takes $SPAN ms"

finish
