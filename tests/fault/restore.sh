# Undoing a run with --restore: every file gets its original back and no
# backup name is left, also where a run was killed after a backup was made
# (a second name of the file itself) but before the file was replaced.
source "$(dirname "$0")/lib.sh"

T="$WORK/t"
mkdir "$T"
printf '%s' "$UTF8_TEXT" >"$T/a.txt"
printf '%s' "$UTF8_TEXT" >"$T/b.txt"
cp "$T/a.txt" "$WORK/original"
run_cli --codepage 1251 "$T/a.txt"
expect_run "a run over one file" 0 "$(summary 1 1)" ""
# What a kill between the backup and the replace leaves behind.
ln "$T/b.txt" "$T/b.txt.bak"

run_cli --restore --codepage 1251 "$T"
expect_run "restore" 0 "Файлов восстановлено: 2 из 2 (*.txt.bak)" ""
for name in a b; do
  cmp -s "$T/$name.txt" "$WORK/original" || fail "restore: $name.txt is not its original"
  [ -e "$T/$name.txt.bak" ] && fail "restore: $name.txt.bak is still there"
done
[ -z "$(find "$T" -name '.trovask-*' -print -quit)" ] || fail "restore: a temporary file was left"

finish
