# The same file spelled twice in one call: "." over a folder holding a file
# and a link to it, and a folder and a file in it named both. The run ends
# well and counts the file once, under the name met first whichever worker
# is done first; --verbose says «перекодирован» only for files in place,
# never for a group that failed to go in place.
source "$(dirname "$0")/lib.sh"

T="$WORK/t"
make_tree() {
  rm -rf "$T"
  mkdir "$T"
  printf '%s' "$UTF8_TEXT" >"$T/a.txt"
  ln -s a.txt "$T/l.txt"
  snapshot "$T"
}

make_tree
RC=0
(cd "$T" && "$CLI" --codepage 1251 . >"$WORK/.out" 2>"$WORK/.err") || RC=$?
OUT="$(cat "$WORK/.out")"
ERR="$(cat "$WORK/.err")"
expect_run "a run over ." 0 "$(summary 1 1)" ""
check_tree "a run over ."
expect_states "a run over ." 2 0  # l.txt is counted as the copy of a.txt it stands for
[ -L "$T/l.txt" ] || fail "l.txt is no longer a link"
# The name met first in the listing gets the one backup.
[ "$(find "$T" -name '*.bak' | wc -l)" -eq 1 ] || fail "a run over .: not one backup: $(ls "$T")"

make_tree
rm "$T/l.txt"
snapshot "$T"
RC=0
(cd "$WORK" && "$CLI" --codepage 1251 --verbose t ./t/a.txt >"$WORK/.out" 2>"$WORK/.err") || RC=$?
OUT="$(cat "$WORK/.out")"
ERR="$(cat "$WORK/.err")"
expect_run "a folder and its file named both" 0 \
  "Кодовая страница: 1251 (задана --codepage)
перекодирован: t/a.txt (строк преобразовано: 3, оставлено: 0, символов заменено: 0)
оставлен: ./t/a.txt (другое имя файла t/a.txt, уже обработанного в этом запуске)
$(summary 1 1)" ""
check_tree "a folder and its file named both"
expect_states "a folder and its file named both" 1 0

# The group's flush to disk fails: nothing was put in place, and no line
# may say otherwise.
if command -v strace >/dev/null &&
  strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:retval=1 true 2>/dev/null; then
  make_tree
  printf '%s' "$UTF8_TEXT" >"$T/b.txt"
  snapshot "$T"
  # A group of two files flushes them one by one, each new text and the
  # file it replaces, then their folder: that third fsync of the flushing
  # thread fails (the run's own thread makes at most two, for l.txt's
  # backup copy and its name). A syncfs, were it used, fails the same way.
  RUN_PREFIX=(strace -f -qq -o /dev/null -e trace=syncfs,fsync -e inject=syncfs:error=EIO:when=1
              -e inject=fsync:error=EIO:when=3)
  run_cli --codepage 1251 --verbose "$T"
  RUN_PREFIX=()
  expect_run "a group that failed to go in place" 1 "Кодовая страница: 1251 (задана --codepage)" "Stream write error."
  check_tree "a group that failed to go in place"
  expect_states "a group that failed to go in place" 0 3

  # The name the listing gives first keeps the file even when the worker
  # that takes it is the slower one: its opens wait, the other name's worker
  # is done long before.
  make_tree
  FIRST=$(ls -U "$T" | sed -n 1p)
  SECOND=$(ls -U "$T" | sed -n 2p)
  RUN_PREFIX=(strace -f -qq -o /dev/null -P "$FIRST" -e trace=openat
              -e inject=openat:delay_enter=300000)
  run_cli --codepage 1251 --verbose "$T"
  RUN_PREFIX=()
  expect_run "the first name kept, its worker slower" 0 \
    "Кодовая страница: 1251 (задана --codepage)
перекодирован: $T/$FIRST (строк преобразовано: 3, оставлено: 0, символов заменено: 0)
оставлен: $T/$SECOND (другое имя файла $T/$FIRST, уже обработанного в этом запуске)
$(summary 1 1)" ""
  check_tree "the first name kept, its worker slower"
  [ -e "$T/$FIRST.bak" ] && [ ! -e "$T/$SECOND.bak" ] ||
    fail "the first name kept: the backup is not $FIRST.bak alone: $(ls "$T")"
else
  echo "note: strace cannot inject faults here; the failed group was left out"
fi

finish
