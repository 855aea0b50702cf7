# Several files at once: workers prepare files ahead while the run puts them
# in place in walk order. An error in one file ends the run with that file's
# words, every file before it in the walk is recoded and backed up, and no
# file after it is replaced, backed up or left with a temporary file.
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root for an immutable file"
T="$WORK/t"
mkdir "$T"
for i in $(seq -w 1 60); do printf '%s' "$UTF8_TEXT" >"$T/f$i.txt"; done
probe="$T/$(ls -U "$T" | sed -n 1p)"
chattr +i "$probe" 2>/dev/null || skip "chattr +i is not supported here"
chattr -i "$probe"

# The walk takes the files in listing order; the 30th may not be written.
mapfile -t ORDER < <(ls -U "$T")
BAD="${ORDER[29]}"
chattr +i "$T/$BAD"
CLEANUP+=("chattr -i '$T/$BAD'")
run_cli --codepage 1251 "$T"
chattr -i "$T/$BAD"
expect_run "an error half-way" 1 "" "Cannot create file \"$(full "$T/$BAD")\". Operation not permitted."
for i in "${!ORDER[@]}"; do
  name="${ORDER[$i]}"
  if [ "$i" -lt 29 ]; then
    cmp -s "$T/$name.bak" <(printf '%s' "$UTF8_TEXT") || fail "$name, before the error, has no backup"
    cmp -s "$T/$name" <(recoded_of <(printf '%s' "$UTF8_TEXT")) ||
      fail "$name, before the error, is not recoded"
  else
    cmp -s "$T/$name" <(printf '%s' "$UTF8_TEXT") || fail "$name, at or after the error, changed"
    [ -e "$T/$name.bak" ] && fail "$name, at or after the error, got a backup"
  fi
done
[ -z "$(find "$T" -name '.trovask-*' -print -quit)" ] || fail "a temporary file was left"

# Stopped the same way: Ctrl+C while a file is held up leaves the files in
# walk order, a prefix recoded and the rest as they were.
rm -rf "$T"
mkdir "$T"
for i in $(seq -w 1 60); do printf '%s' "$UTF8_TEXT" >"$T/f$i.txt"; done
"$CLI" --codepage 1251 --verbose "$T" >"$WORK/.out" 2>"$WORK/.err" &
pid=$!
for _ in $(seq 200); do grep -q 'перекодирован' "$WORK/.out" 2>/dev/null && break; sleep 0.01; done
kill -INT "$pid" 2>/dev/null
wait "$pid"
RC=$?
[ "$RC" -eq 130 ] || [ "$RC" -eq 0 ] || fail "stopped: exit $RC, $(cat "$WORK/.err")"
mapfile -t ORDER < <(ls -U "$T" | grep -v '\.bak$')
seen_old=0
for name in "${ORDER[@]}"; do
  if cmp -s "$T/$name" <(printf '%s' "$UTF8_TEXT"); then
    seen_old=1
    [ -e "$T/$name.bak" ] && fail "stopped: $name is old but has a backup"
  else
    [ "$seen_old" -eq 0 ] || fail "stopped: $name was recoded after an earlier file was left"
    cmp -s "$T/$name.bak" <(printf '%s' "$UTF8_TEXT") || fail "stopped: $name has no backup"
  fi
done
[ -z "$(find "$T" -name '.trovask-*' -print -quit)" ] || fail "stopped: a temporary file was left"
pass "an error and a stop keep walk order"

finish
