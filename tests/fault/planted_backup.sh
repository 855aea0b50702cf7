# In a sticky folder anyone may create names: another user reads a
# victim's file and plants his own "NAME.bak" beside it, with the same text,
# or with the UTF-8 form of a file already in Windows-1251. Neither a run
# nor a restore as root may take it for the file's backup: the victim's name
# must never become the other user's file.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/attacker.sh"

VICTIM_UID=4242
VICTIM_GID=4242
S="$WORK/sticky"  # stands in for /tmp
mkdir "$S"
chmod 1777 "$S"
printf '%s' "$UTF8_TEXT" >"$S/report.txt"
printf '%s' "$UTF8_TEXT" | iconv -f UTF-8 -t CP1251 | sed 's/$/\r/' >"$S/ansi.txt"
chown $VICTIM_UID:$VICTIM_GID "$S/report.txt" "$S/ansi.txt"
chmod 644 "$S/report.txt" "$S/ansi.txt"
as_attacker cp "$S/report.txt" "$S/report.txt.bak"
as_attacker sh -c "printf '%s' '$UTF8_TEXT' >'$S/ansi.txt.bak'"
mkdir "$WORK/saved"
cp -a "$S/." "$WORK/saved/"

# check WHAT: the victim's files and the planted copies are as they were.
check() {
  local what=$1 name
  for name in report.txt ansi.txt; do
    expect_same "$what" "$S/$name" "$WORK/saved/$name" $VICTIM_UID:$VICTIM_GID:644
    expect_same "$what" "$S/$name.bak" "$WORK/saved/$name.bak" $ATTACKER_UID:$ATTACKER_GID:644
  done
  [ -z "$(find "$S" -name '.trovask-*' -print -quit)" ] || fail "$what: a temporary file was left"
}

OTHER_OWNER="рядом копия .bak другого владельца"
run_cli --codepage 1251 --verbose "$S/report.txt"
expect_run "a run beside a planted copy of the same text" 0 \
  "Кодовая страница: 1251 (задана --codepage)
оставлен (копия .bak другого владельца): $S/report.txt (строк преобразовано: 3, оставлено: 0, символов заменено: 0)
$(summary 0 1)" \
  "trovask-cli: оставлен без изменений: $S/report.txt ($OTHER_OWNER)
trovask-cli: Оставлено без изменений файлов: 1 ($OTHER_OWNER)"
check "a run beside a planted copy of the same text"
# The file already in 1251 still has its ASCII line to convert.
run_cli --codepage 1251 "$S"
ERR="$(LC_ALL=C sort <<<"$ERR")"
expect_run "a run over the sticky folder" 0 "$(summary 0 2)" \
  "trovask-cli: Оставлено без изменений файлов: 2 ($OTHER_OWNER)
trovask-cli: оставлен без изменений: $S/ansi.txt ($OTHER_OWNER)
trovask-cli: оставлен без изменений: $S/report.txt ($OTHER_OWNER)"
check "a run over the sticky folder"

# A plain restore (its code page from the locale, any code page accepted)
# and a forced one; over the folder and over each file named.
NOT_ITS="trovask-cli: оставлено файлов с копией .bak другого владельца"
for args in "$S" "--force $S" "--codepage 1251 $S/report.txt $S/ansi.txt"; do
  # shellcheck disable=SC2086
  run_cli --restore $args
  expect_run "restore $args" 0 "Файлов восстановлено: 0 из 2 (*.txt.bak)" \
    "$NOT_ITS: 2 (--verbose покажет их; такую копию не восстановит и --force)"
  check "restore $args"
done
RUN_PREFIX=(env LC_ALL=C.UTF-8)
run_cli --restore --force --verbose "$S/ansi.txt"
RUN_PREFIX=()
expect_run "a forced restore of the 1251 file, told" 0 \
  "Кодовая страница: 1252 (по языку локали LC_CTYPE)
оставлен (копия .bak другого владельца, не копия этого файла): $S/ansi.txt
Файлов восстановлено: 0 из 1 (*.txt.bak)" \
  "$NOT_ITS: 1 (--verbose покажет их; такую копию не восстановит и --force)"
check "a forced restore of the 1251 file"

finish
