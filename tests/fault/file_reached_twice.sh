# A file reached a second time in one run, through a link met long after
# the file itself was put in place (its group already committed), or named
# twice: it is recoded, backed up and counted once, so that a restore cannot put a backup of the new text over the
# original.
source "$(dirname "$0")/lib.sh"

T="$WORK/t"
mkdir -p "$T/src" "$T/docs"
printf '%s' "$UTF8_TEXT" >"$T/src/a.txt"
# More than one group of files between the file and the link.
for i in $(seq 1000); do printf 'строка %s\n' "$i" >"$T/src/n$i.txt"; done
ln -s ../src/a.txt "$T/docs/l.txt"
cp "$T/src/a.txt" "$WORK/a.orig"
snapshot "$T"

run_cli --codepage 1251 "$T/src" "$T/docs" "$T/src/a.txt"
expect_run "a run over both folders" 0 "$(summary 1001 1001)" ""
cmp -s "$T/src/a.txt" <(recoded_of "$WORK/a.orig") || fail "a.txt was not recoded once"
[ -L "$T/docs/l.txt" ] || fail "l.txt is no longer a link"
cmp -s "$T/src/a.txt.bak" "$WORK/a.orig" || fail "a.txt.bak is not the original"
[ -e "$T/docs/l.txt.bak" ] && fail "l.txt got a backup of its own"

run_cli --restore --codepage 1251 "$T/src" "$T/docs"
expect_run "a restore over both folders" 0 "Файлов восстановлено: 1001 из 1001 (*.txt.bak)" ""
cmp -s "$T/src/a.txt" "$WORK/a.orig" && pass "a.txt is its original" ||
  fail "a.txt is not its original after the restore"
[ -z "$(find "$T" -name '*.bak' -print -quit)" ] || fail "a backup is left: $(find "$T" -name '*.bak')"
for i in 1 500 1000; do
  cmp -s "$T/src/n$i.txt" "$WORK/.orig/src/n$i.txt" || fail "n$i.txt is not its original"
done

finish
