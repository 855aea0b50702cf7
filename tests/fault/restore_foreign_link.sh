# Another user who may write the tree plants a link to root's file and a
# backup of his choosing beside it, or makes a backup a link itself; a
# restore run by root must put none of it in place.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/attacker.sh"

S="$WORK/secret"  # stands in for a folder of root's, such as /etc
T="$WORK/t"
mkdir "$S"
chmod 700 "$S"
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$S/passwd"
printf 'root:$6$hash:19000:0:99999:7:::\n' >"$S/shadow"
chmod 644 "$S/passwd"
chmod 600 "$S/shadow"
cp -a "$S" "$WORK/secret.orig"
attacker_folder "$T"
as_attacker ln -s "$S/passwd" "$T/x.txt"
as_attacker sh -c "printf 'root::0:0:root:/root:/bin/bash\n' >'$T/x.txt.bak'"
# A backup that is a link: renamed into place it would be a link to root's file.
as_attacker sh -c "printf '%s' '$UTF8_TEXT' >'$T/y.txt'"
as_attacker ln -s "$S/shadow" "$T/y.txt.bak"
cp "$T/x.txt.bak" "$WORK/x.bak.orig"
cp "$T/y.txt" "$WORK/y.orig"

# check WHAT: nothing of root's changed, and the other user's files stayed.
check() {
  local what=$1
  expect_same "$what" "$S/passwd" "$WORK/secret.orig/passwd" 0:0:644
  expect_same "$what" "$S/shadow" "$WORK/secret.orig/shadow" 0:0:600
  [ "$(readlink "$T/x.txt")" = "$S/passwd" ] || fail "$what: x.txt is no longer the link it was"
  expect_same "$what" "$T/x.txt.bak" "$WORK/x.bak.orig" $ATTACKER_UID:$ATTACKER_GID:644
  expect_same "$what" "$T/y.txt" "$WORK/y.orig" $ATTACKER_UID:$ATTACKER_GID:644
  [ "$(readlink "$T/y.txt.bak")" = "$S/shadow" ] || fail "$what: y.txt.bak was moved"
  [ -z "$(find "$T" "$S" -name '.trovask-*' -print -quit)" ] || fail "$what: a temporary file was left"
}

# Over the folder, over each file named, and with --force, which skips only
# the check of the file's text.
for args in "$T" "$T/x.txt $T/y.txt" "--force $T"; do
  # shellcheck disable=SC2086
  run_cli --restore --codepage 1251 $args
  if [ "$RC" -ne 0 ] || ! [[ "$OUT" =~ ^"Файлов восстановлено: 0 из "[0-9]+" (*.txt.bak)"$ ]]; then
    fail "restore $args: exit $RC, stdout [$OUT], stderr [$ERR]; expected exit 0 and nothing restored"
  else
    pass "restore $args: nothing restored"
  fi
  check "restore $args"
done

# A link owned by the user running the restore is followed: the target
# gets its backup back and the link stays a link.
rm "$T/y.txt.bak"
mkdir "$WORK/mine"
recoded_of "$WORK/y.orig" >"$WORK/mine/own.dat"
ln -s "$WORK/mine/own.dat" "$T/own.txt"
cp "$WORK/y.orig" "$T/own.txt.bak"
run_cli --restore --codepage 1251 "$T"
expect_run "restore through one's own link" 0 "Файлов восстановлено: 1 из 2 (*.txt.bak)" ""
[ "$(readlink "$T/own.txt")" = "$WORK/mine/own.dat" ] || fail "own.txt is no longer the link it was"
expect_same "restore through one's own link" "$WORK/mine/own.dat" "$WORK/y.orig" 0:0:644
[ -e "$T/own.txt.bak" ] && fail "restore through one's own link: own.txt.bak is still there"
expect_same "restore through one's own link" "$S/passwd" "$WORK/secret.orig/passwd" 0:0:644
expect_same "restore through one's own link" "$T/x.txt.bak" "$WORK/x.bak.orig" \
  $ATTACKER_UID:$ATTACKER_GID:644

finish
