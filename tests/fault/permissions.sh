# Permission bits, seen by an unprivileged user (root ignores them): no
# right to read the file, to write it, or to create a file in its folder,
# and a folder that may not be listed.
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root to run the program as another user"
command -v setpriv >/dev/null || skip "setpriv is missing"
USER_ID=$(id -u nobody 2>/dev/null) || skip "there is no user nobody"
GROUP_ID=$(id -g nobody)
setpriv --reuid="$USER_ID" --regid="$GROUP_ID" --clear-groups true 2>/dev/null ||
  skip "setpriv cannot change the user here"
# The program is copied where that user may run it.
cp "$CLI" "$WORK/trovask-cli"
chmod 755 "$WORK/trovask-cli"
CLI="$WORK/trovask-cli"
RUN_PREFIX=(setpriv --reuid="$USER_ID" --regid="$GROUP_ID" --clear-groups)

T="$WORK/t"
# new_case MODE-OF-FILE MODE-OF-FOLDER: a folder $T holding a.txt, both
# owned by that user.
new_case() {
  chmod -R u+rwx "$T" 2>/dev/null
  rm -rf "$T"
  mkdir "$T"
  printf '%s' "$UTF8_TEXT" >"$T/a.txt"
  chown -R "$USER_ID:$GROUP_ID" "$T"
  chmod "$1" "$T/a.txt"
  snapshot "$T"
  chmod "$2" "$T"
}

new_case 000 755
run_cli --codepage 1251 "$T"
expect_run "no read right" 1 "" "File access denied."
check_tree "no read right"

new_case 444 755
run_cli --codepage 1251 "$T"
expect_run "no write right" 1 "" "Cannot create file \"$T/a.txt\". Permission denied."
check_tree "no write right"

new_case 644 555
run_cli --codepage 1251 "$T"
expect_run "no right to create in the folder" 1 "" "Cannot create file \"$T/a.txt\". Permission denied."
check_tree "no right to create in the folder"
chmod 755 "$T"

# A folder that may not be listed is passed over in silence; the rewritten
# file keeps its permission bits.
new_case 640 755
mkdir "$T/closed"
printf '%s' "$UTF8_TEXT" >"$T/closed/b.txt"
chown -R "$USER_ID:$GROUP_ID" "$T/closed"
snapshot "$T"
chmod 000 "$T/closed"
run_cli --codepage 1251 "$T"
expect_run "a folder that may not be listed" 0 "$(summary 1 1)" ""
chmod 755 "$T/closed"
check_tree "a folder that may not be listed"
expect_states "a folder that may not be listed" 1 1
[ "$(stat -c '%a %U' "$T/a.txt")" = "640 nobody" ] ||
  fail "the rewritten file has mode and owner $(stat -c '%a %U' "$T/a.txt"), not 640 nobody"

# Run by root over another user's files: the new text keeps the file's owner
# and bits (setgid included), and a backup made by copying (the file has a
# second name) has the original's owner, bits and modification time.
RUN_PREFIX=()
new_case 640 755
chmod 2640 "$T/a.txt"
touch -d '2001-02-03 04:05:06.789' "$T/a.txt"
ln "$T/a.txt" "$T/a.link"
snapshot "$T"
run_cli --codepage 1251 "$T"
expect_run "another user's file" 0 "$(summary 1 1)" ""
check_tree "another user's file"
expect_states "another user's file" 1 0
[ "$(stat -c '%a %U %G' "$T/a.txt")" = "2640 nobody $(id -gn nobody)" ] ||
  fail "the rewritten file has $(stat -c '%a %U %G' "$T/a.txt")"
[ "$(stat -c '%a %U %G %y' "$T/a.txt.bak")" = "$(stat -c '%a %U %G %y' "$T/a.link")" ] ||
  fail "the copied backup has $(stat -c '%a %U %G %y' "$T/a.txt.bak"), the original $(stat -c '%a %U %G %y' "$T/a.link")"

finish
