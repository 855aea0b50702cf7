# A "NAME.bak" the program did not make: an editor's old copy. A run
# leaves the file beside it as it is, even where no character would be
# substituted: rewritten, which lines were UTF-8 and how they ended would be
# recorded nowhere. A restore puts it back only when the file holds what
# recoding it gives, unless --force says so, and says why it did not.
source "$(dirname "$0")/lib.sh"

T="$WORK/t"
OLD_TEXT=$'notes from last week\n'
# "ß" and "中" have no place in Windows-1251: recoding would substitute them.
LOSSY_TEXT=$'Привет\nStraße 中\n'
mkdir "$T"
printf '%s' "$LOSSY_TEXT" >"$T/notes.txt"
printf '%s' "$OLD_TEXT" >"$T/notes.txt.bak"
# One UTF-8 line and one Windows-1251 line, LF ends: nothing substituted.
MIXED_TEXT=$'Привет\n\xCF\xF0\xE8\xE2\xE5\xF2\n'
printf '%s' "$MIXED_TEXT" >"$T/mixed.txt"
printf '%s' "$OLD_TEXT" >"$T/mixed.txt.bak"
snapshot "$T"

run_cli --codepage 1251 --verbose "$T"
# The code page first; the lines of the files come in listing order.
OUT="$(head -n 1 <<<"$OUT")
$(sed '1d;$d' <<<"$OUT" | sort)
$(tail -n 1 <<<"$OUT")"
ERR="$(LC_ALL=C sort <<<"$ERR")"
OTHER_TEXT="рядом уже есть копия .bak не от этого текста"
expect_run "files beside old backups" 0 \
  "Кодовая страница: 1251 (задана --codepage)
оставлен (копия .bak не от этого текста): $T/mixed.txt (строк преобразовано: 1, оставлено: 1, символов заменено: 0)
оставлен (копия .bak не от этого текста): $T/notes.txt (строк преобразовано: 2, оставлено: 0, символов заменено: 2)
$(summary 0 2)" \
  "trovask-cli: Оставлено без изменений файлов: 2 (рядом уже есть копия .bak не от их текста)
trovask-cli: оставлен без изменений: $T/mixed.txt ($OTHER_TEXT)
trovask-cli: оставлен без изменений: $T/notes.txt ($OTHER_TEXT)"
check_tree "files beside old backups"
expect_states "files beside old backups" 0 2
for name in notes.txt notes.txt.bak mixed.txt mixed.txt.bak; do
  cmp -s "$T/$name" "$WORK/.orig/$name" || fail "$name was changed"
done
run_cli --codepage 1251 --json "$T/mixed.txt"
expect_run "the report of a file beside an old backup" 0 \
  "{\"path\":\"$T/mixed.txt\",\"path_bytes\":\"$(printf '%s' "$T/mixed.txt" | base64 -w0)\",\"recoded\":false,\"lines_converted\":1,\"lines_kept\":1,\"chars_substituted\":0,\"backup\":\"foreign\",\"same_file_as\":null,\"error\":null}" \
  "trovask-cli: оставлен без изменений: $T/mixed.txt ($OTHER_TEXT)
$(summary 0 1)
trovask-cli: Оставлено без изменений файлов: 1 (рядом уже есть копия .bak не от их текста)"
# The restore tells the truth about it: not the recoding of that copy.
run_cli --restore --verbose "$T/mixed.txt"
OUT="$(sed 1d <<<"$OUT")"
expect_run "a restore of the file beside an old backup" 0 \
  "оставлен (в файле не перекодировка копии .bak: он изменён после перекодирования или копия не от него; --force восстановит): $T/mixed.txt
Файлов восстановлено: 0 из 1 (*.txt.bak)" \
  "trovask-cli: оставлено файлов, не совпадающих с перекодировкой своей копии .bak: 1 (--verbose покажет их, --force восстановит)"
check_tree "a restore of the file beside an old backup"
expect_states "a restore of the file beside an old backup" 0 2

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
LEFT="trovask-cli: оставлено файлов, не совпадающих с перекодировкой своей копии .bak: 2 (--verbose покажет их, --force восстановит)"
run_cli --restore --codepage 1251 "$R"
expect_run "a restore over files that are not the recoding of their backups" 0 \
  "Файлов восстановлено: 0 из 2 (*.txt.bak)" "$LEFT"
for name in report.txt report.txt.bak edited.txt edited.txt.bak; do
  cmp -s "$R/$name" "$WORK/r.orig/$name" || fail "restore: $name was changed"
done
run_cli --restore --codepage 1251 --verbose "$R/report.txt"
expect_run "a restore of one such file, told" 0 \
  "Кодовая страница: 1251 (задана --codepage)
оставлен (в файле не перекодировка копии .bak: он изменён после перекодирования или копия не от него; --force восстановит): $R/report.txt
Файлов восстановлено: 0 из 1 (*.txt.bak)" "${LEFT/: 2 (/: 1 (}"
run_cli --restore --force --codepage 1251 "$R"
expect_run "a forced restore" 0 "Файлов восстановлено: 2 из 2 (*.txt.bak)" ""
cmp -s "$R/report.txt" "$WORK/r.orig/report.txt.bak" || fail "forced restore: report.txt is not its .bak"
cmp -s "$R/edited.txt" "$WORK/r.orig/edited.txt.bak" || fail "forced restore: edited.txt is not its .bak"
[ -z "$(find "$R" -name '*.bak' -print -quit)" ] || fail "forced restore: a backup is left"

finish
