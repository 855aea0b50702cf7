# The new text of a file is created with the file's own permission bits
# where that opens it to nobody who may not open the file, so that no
# chmod has to follow; otherwise it is made private and given its bits
# afterwards. Either way it ends with exactly the bits, owner and group of
# the file it replaces, whatever the umask and the folder's group rule.
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root to give files to another group"
OTHER="$(id -gn nobody 2>/dev/null)" || skip "no user nobody"
[ "$OTHER" != "$(id -gn)" ] || skip "nobody's group is this user's own"
for tool in strace setfacl getfacl; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:delay_enter=1 true 2>/dev/null ||
  skip "strace cannot delay system calls here"

T="$WORK/t"
# Each row: a folder (plain; setgid and of the other group; or with a
# default ACL, which a new file inherits and must not keep), the file's bits
# and its group.
CASES=(
  "plain 644 root" "plain 664 root" "plain 640 root" "plain 600 root" "plain 666 root"
  "plain 604 root" "plain 444 root" "plain 2644 root" "plain 4755 root"
  "plain 644 other" "plain 640 other" "plain 604 other"
  "setgid 640 other" "setgid 664 other" "setgid 644 root"
  "acl 644 root" "acl 664 root" "acl 600 root"
)
make_tree() {
  local row folder mode group n=0
  rm -rf "$T"
  mkdir -p "$T/plain" "$T/setgid" "$T/acl"
  chgrp "$OTHER" "$T/setgid"
  chmod 2755 "$T/setgid"
  for row in "${CASES[@]}"; do
    read -r folder mode group <<<"$row"
    n=$((n + 1))
    printf '%s' "$UTF8_TEXT" >"$T/$folder/f$n-$mode-$group.txt"
    [ "$group" = other ] && chgrp "$OTHER" "$T/$folder/f$n-$mode-$group.txt"
    chmod "$mode" "$T/$folder/f$n-$mode-$group.txt"
  done
  # Only the new files come to the folder's default ACL.
  setfacl -d -m u:nobody:rwx "$T/acl"
  # The bits, owner and group of every file before the run.
  (cd "$T" && find . -name '*.txt' -printf '%p %m %U %G\n' | sort) >"$WORK/.modes"
  snapshot "$T"
}

for mask in 022 077 002; do
  make_tree
  saved="$(umask)"
  umask "$mask"
  run_cli --codepage 1251 "$T"
  umask "$saved"
  expect_run "umask $mask" 0 "$(summary ${#CASES[@]} ${#CASES[@]})" ""
  check_tree "umask $mask"
  expect_states "umask $mask" ${#CASES[@]} 0
  now="$(cd "$T" && find . -name '*.txt' -printf '%p %m %U %G\n' | sort)"
  [ "$now" = "$(cat "$WORK/.modes")" ] ||
    fail "umask $mask: the new files have $(diff <(echo "$now") "$WORK/.modes" | grep '^<' | tr '\n' ' ')"
  acls="$(cd "$T" && find . -name '*.txt' -exec getfacl -s {} + 2>/dev/null)"
  [ -z "$acls" ] || fail "umask $mask: a new file has an ACL: $acls"
done

# While the new text is being given what guards the file, nobody may open it
# by bits the file does not grant him: a file of the other group whose
# group may read it and others may not is made private first (the new file
# has this process's group until then).
for row in "640 other 600" "644 root 644"; do
  read -r mode group expected <<<"$row"
  rm -rf "$T"
  mkdir -p "$T"
  printf '%s' "$UTF8_TEXT" >"$T/a.txt"
  [ "$group" = other ] && chgrp "$OTHER" "$T/a.txt"
  chmod "$mode" "$T/a.txt"
  snapshot "$T"
  strace -f -qq -o /dev/null -e trace=flistxattr -e inject=flistxattr:delay_enter=1500000:when=1 \
    "$CLI" --codepage 1251 "$T" >"$WORK/.out" 2>"$WORK/.err" &
  pid=$!
  seen=
  for _ in $(seq 300); do
    temp="$(find "$T" -name '.trovask-*.tmp' -print -quit)"
    [ -n "$temp" ] && seen="$(stat -c '%a %G' "$temp" 2>/dev/null)" && break
    sleep 0.01
  done
  wait "$pid"
  RC=$?
  [ "$RC" -eq 0 ] || fail "$mode $group: exit $RC, stderr [$(cat "$WORK/.err")]"
  check_tree "$mode $group held"
  [ "${seen%% *}" = "$expected" ] ||
    fail "$mode $group: the new file was [$seen] while its protections were set, expected $expected"
  [ -n "$seen" ] && pass "$mode $group: the new file was [$seen] before its protections were set"
done

finish
