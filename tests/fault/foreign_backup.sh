# A "NAME.bak" the program did not make: an editor's old copy. A run keeps
# it, and so must not make a lossy new text whose original would then exist
# nowhere; a restore puts it back only when the file holds what recoding it
# gives, unless --force says so.
source "$(dirname "$0")/lib.sh"

T="$WORK/t"
OLD_TEXT=$'notes from last week\n'
# "ß" and "中" have no place in Windows-1251: recoding would substitute them.
LOSSY_TEXT=$'Привет\nStraße 中\n'
mkdir "$T"
printf '%s' "$LOSSY_TEXT" >"$T/notes.txt"
printf '%s' "$OLD_TEXT" >"$T/notes.txt.bak"
printf '%s' "$UTF8_TEXT" >"$T/plain.txt"  # no character substituted
printf '%s' "$OLD_TEXT" >"$T/plain.txt.bak"
snapshot "$T"

run_cli --codepage 1251 --verbose "$T"
# The code page first; the lines of the files come in listing order.
OUT="$(head -n 1 <<<"$OUT")
$(sed '1d;$d' <<<"$OUT" | sort)
$(tail -n 1 <<<"$OUT")"
expect_run "a lossy file beside an old backup" 0 \
  "Кодовая страница: 1251 (задана --codepage)
оставлен (рядом другая копия .bak): $T/notes.txt (строк преобразовано: 2, оставлено: 0, символов заменено: 2)
перекодирован: $T/plain.txt (строк преобразовано: 3, оставлено: 0, символов заменено: 0)
$(summary 1 2)" \
  "trovask-cli: оставлен без изменений: $T/notes.txt (рядом уже есть другая копия .bak, а 2 символов пришлось бы заменить)
trovask-cli: Оставлено без изменений файлов: 1 (уже есть чужая копия .bak, а часть символов пришлось бы заменить)"
check_tree "a lossy file beside an old backup"
cmp -s "$T/notes.txt" "$WORK/.orig/notes.txt" || fail "notes.txt was changed"
cmp -s "$T/notes.txt.bak" "$WORK/.orig/notes.txt.bak" || fail "notes.txt.bak was changed"
cmp -s "$T/plain.txt" <(recoded_of "$WORK/.orig/plain.txt") || fail "plain.txt was not recoded"

# A folder never recoded, with the user's report and an old copy beside it;
# and a file recoded, then edited.
R="$WORK/r"
mkdir "$R"
printf '%s' "$UTF8_TEXT" >"$R/report.txt"
printf '%s' "$OLD_TEXT" >"$R/report.txt.bak"
printf '%s' "$UTF8_TEXT" >"$R/edited.txt"
run_cli --codepage 1251 "$R/edited.txt"
expect_run "a run over edited.txt" 0 "$(summary 1 1)" ""
printf 'added after the run\n' >>"$R/edited.txt"
cp -a "$R" "$WORK/r.orig"
LEFT="trovask-cli: оставлено файлов, изменённых после перекодирования: 2 (--verbose покажет их, --force восстановит)"
run_cli --restore --codepage 1251 "$R"
expect_run "a restore over files that are not the recoding of their backups" 0 \
  "Файлов восстановлено: 0 из 2 (*.txt.bak)" "$LEFT"
for name in report.txt report.txt.bak edited.txt edited.txt.bak; do
  cmp -s "$R/$name" "$WORK/r.orig/$name" || fail "restore: $name was changed"
done
run_cli --restore --codepage 1251 --verbose "$R/report.txt"
expect_run "a restore of one such file, told" 0 \
  "Кодовая страница: 1251 (задана --codepage)
оставлен (файл изменён после перекодирования; --force восстановит): $R/report.txt
Файлов восстановлено: 0 из 1 (*.txt.bak)" "${LEFT/: 2 (/: 1 (}"
run_cli --restore --force --codepage 1251 "$R"
expect_run "a forced restore" 0 "Файлов восстановлено: 2 из 2 (*.txt.bak)" ""
cmp -s "$R/report.txt" "$WORK/r.orig/report.txt.bak" || fail "forced restore: report.txt is not its .bak"
cmp -s "$R/edited.txt" "$WORK/r.orig/edited.txt.bak" || fail "forced restore: edited.txt is not its .bak"
[ -z "$(find "$R" -name '*.bak' -print -quit)" ] || fail "forced restore: a backup is left"

finish
