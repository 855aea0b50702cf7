# "*.txt" links that another user planted to root's files: to a file anyone
# may read, and to one in a folder only root may enter. Neither is
# followed: not rewritten, not counted, no backup in the other user's
# folder to disclose the text. A link whose owner owns its target too, and
# one of the user running the program, are followed.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/attacker.sh"

T="$WORK/t"
E="$WORK/etc"    # stands in for /etc
V="$WORK/vault"  # a folder only root may enter
mkdir "$E" "$V"
chmod 700 "$V"
printf '%s' "$UTF8_TEXT" >"$E/passwd"
printf '%s' "$UTF8_TEXT" >"$V/secret.txt"
chmod 644 "$E/passwd" "$V/secret.txt"
cp -a "$E" "$WORK/etc.orig"
cp -a "$V" "$WORK/vault.orig"
attacker_folder "$T"
attacker_folder "$WORK/his"
as_attacker ln -s "$E/passwd" "$T/p.txt"
as_attacker ln -s "$V/secret.txt" "$T/s.txt"
as_attacker sh -c "printf '%s' '$UTF8_TEXT' >'$WORK/his/own.dat'"
as_attacker ln -s "$WORK/his/own.dat" "$T/h.txt"
mkdir "$WORK/root"
printf '%s' "$UTF8_TEXT" >"$WORK/root/r.dat"
ln -s "$WORK/root/r.dat" "$T/r.txt"
cp "$WORK/his/own.dat" "$WORK/text"

# check WHAT: root's files are as they were, the links stay links and none
# of the two got a backup.
check() {
  local what=$1
  expect_same "$what" "$E/passwd" "$WORK/etc.orig/passwd" 0:0:644
  expect_same "$what" "$V/secret.txt" "$WORK/vault.orig/secret.txt" 0:0:644
  [ "$(ls -A "$E") $(ls -A "$V")" = "passwd secret.txt" ] || fail "$what: a file was made beside root's"
  for name in p s; do
    [ -L "$T/$name.txt" ] || fail "$what: $name.txt is no longer a link"
    [ -e "$T/$name.txt.bak" ] || [ -L "$T/$name.txt.bak" ] && fail "$what: $name.txt got a backup"
  done
  [ -z "$(find "$T" "$E" "$WORK/his" -name '.trovask-*' -print -quit)" ] ||
    fail "$what: a temporary file was left"
}

run_cli --codepage 1251 "$T"
expect_run "a run over the tree" 0 "$(summary 2 2)" ""
check "a run over the tree"
for pair in "h:$WORK/his/own.dat:$ATTACKER_UID:$ATTACKER_GID" "r:$WORK/root/r.dat:0:0"; do
  IFS=: read -r name target owner group <<<"$pair"
  [ -L "$T/$name.txt" ] || fail "$name.txt is no longer a link"
  cmp -s "$target" <(recoded_of "$WORK/text") || fail "the target of $name.txt was not recoded"
  [ "$(stat -c %u:%g "$target")" = "$owner:$group" ] || fail "the target of $name.txt changed owner"
  cmp -s "$T/$name.txt.bak" "$WORK/text" || fail "$name.txt.bak is not the original"
done

# Named on the command line, the other user's links are passed over as well.
run_cli --codepage 1251 "$T/p.txt" "$T/s.txt"
# Refused as a file that may not be opened, or passed over as in a folder.
if ! { [ "$RC" -eq 1 ] && [ -z "$OUT" ] && [ "$ERR" = "File access denied." ]; } &&
   ! { [ "$RC" -eq 0 ] && [ "$OUT" = "$(summary 0 0)" ] && [ -z "$ERR" ]; }; then
  fail "the links named: exit $RC, stdout [$OUT], stderr [$ERR]"
fi
check "the links named"

finish
