# What protects a file besides its owner and bits: its POSIX ACL and its
# extended attributes. The new text and a backup made by copying keep them;
# where they cannot be set the file is left as it was.
source "$(dirname "$0")/lib.sh"
# strace counts calls per thread: with a descriptor limit this low,
# trovask-cli works on one thread, so its calls come in one sequence.
ulimit -n 200

[ "$(id -u)" -eq 0 ] || skip "needs root to give files to other users and set trusted.* attributes"
for tool in setfacl getfacl setfattr getfattr strace; do
  command -v "$tool" >/dev/null || skip "$tool is missing (packages acl, attr, strace)"
done
touch "$WORK/probe"
setfacl -m u:nobody:r "$WORK/probe" 2>/dev/null || skip "the scratch file system has no POSIX ACLs"
setfattr -n user.probe -v 1 "$WORK/probe" 2>/dev/null ||
  skip "the scratch file system has no user.* attributes"
setfattr -n trusted.probe -v 1 "$WORK/probe" 2>/dev/null ||
  skip "the scratch file system has no trusted.* attributes"
setfattr -n security.probe -v 1 "$WORK/probe" 2>/dev/null ||
  skip "the scratch file system takes no security.* attributes"
strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:retval=1 true 2>/dev/null ||
  skip "strace cannot trace or inject faults here"

T="$WORK/t"
OWNER=4242  # a user with no name, neither root nor nobody

# protections FILE: everything that guards FILE, names left out: owner,
# group and bits, then the ACL and every extended attribute (hex values).
protections() {
  stat -c '%a %u %g' "$1"
  getfacl -cnp "$1" 2>/dev/null
  getfattr -h -d -m - -e hex "$1" 2>/dev/null | sed 1d
}

# expect_same WHAT FILE REFERENCE: FILE is guarded exactly as REFERENCE.
expect_same() {
  local now before
  now=$(protections "$2")
  before=$(protections "$3")
  if [ "$now" != "$before" ]; then
    fail "$1: $2 has [$now], expected [$before]"
    return 1
  fi
  pass "$1"
}

# new_case: a folder $T holding a.txt, another user's, whose ACL gives its
# owning group nothing and nobody the right to read; with a user.*, a
# trusted.* and a security.* attribute, and the ACL's mask as its group bits
# (0640). With
# LINKED=1 it has a second name, so that its backup is a copy.
LINKED=0
new_case() {
  rm -rf "$T"
  mkdir "$T"
  printf '%s' "$UTF8_TEXT" >"$T/a.txt"
  chown "$OWNER:$OWNER" "$T/a.txt"
  chmod 640 "$T/a.txt"
  setfacl -m u:nobody:r,g::-,m::r "$T/a.txt"
  setfattr -n user.note -v 'Сделано вручную' "$T/a.txt"
  setfattr -n trusted.tag -v 0x00ff01 "$T/a.txt"
  setfattr -n security.label -v secret "$T/a.txt"
  [ "$LINKED" = 1 ] && ln "$T/a.txt" "$T/a.link"
  snapshot "$T"
}

# The file as it was when the run read it, kept aside with all it carries.
keep_original() {
  rm -f "$WORK/original"
  cp -a "$T/a.txt" "$WORK/original"
}

# The new text of the file keeps owner, bits, ACL and attributes.
LINKED=0
new_case
keep_original
run_cli --codepage 1251 "$T"
expect_run "an ACL that narrows the group" 0 "$(summary 1 1)" ""
check_tree "an ACL that narrows the group"
expect_states "an ACL that narrows the group" 1 0
expect_same "the new text keeps ACL, attributes, owner and bits" "$T/a.txt" "$WORK/original"
[ "$(stat -c %a "$T/a.txt")" = 640 ] || fail "the new text has mode $(stat -c %a "$T/a.txt")"

# A file with a second name is backed up by a copy, which keeps
# them as well; the second name is the old file itself.
LINKED=1
new_case
touch -d '2001-02-03 04:05:06' "$T/a.txt"
keep_original
run_cli --codepage 1251 "$T"
expect_run "a file with a second name" 0 "$(summary 1 1)" ""
check_tree "a file with a second name"
expect_same "the copied backup keeps ACL, attributes, owner and bits" "$T/a.txt.bak" "$WORK/original"
expect_same "the new text of a linked file keeps them" "$T/a.txt" "$WORK/original"
[ "$(stat -c %Y "$T/a.txt.bak")" = "$(stat -c %Y "$WORK/original")" ] ||
  fail "the copied backup has another modification time"

# A folder's default ACL would give the new file entries its original never
# had: a file without an ACL comes out without one.
LINKED=0
new_case
setfacl -b "$T/a.txt"
chmod 640 "$T/a.txt"
setfattr -x user.note "$T/a.txt"
setfattr -x trusted.tag "$T/a.txt"
setfattr -x security.label "$T/a.txt"
setfacl -d -m u:nobody:rwx "$T"
snapshot "$T"
keep_original
run_cli --codepage 1251 "$T"
expect_run "a folder with a default ACL" 0 "$(summary 1 1)" ""
check_tree "a folder with a default ACL"
expect_same "the new text gets no ACL from its folder" "$T/a.txt" "$WORK/original"
setfacl -k "$T"

# Run by the file's owner, unprivileged: the ACL and user.* attributes are
# the owner's to set (trusted.* ones are not even listed to him). A
# security.* attribute (a label) he may not set leaves the file as it is:
# the new file would carry its folder's label instead.
if command -v setpriv >/dev/null && USER_ID=$(id -u nobody 2>/dev/null) &&
  setpriv --reuid="$USER_ID" --regid="$(id -g nobody)" --clear-groups true 2>/dev/null; then
  cp "$CLI" "$WORK/trovask-cli"
  chmod 755 "$WORK/trovask-cli"
  # owner_run LABEL: a.txt with a second name, the owner's, with its
  # security.* attribute if LABEL is 1, run over by its owner.
  owner_run() {
    LINKED=1
    new_case
    setfattr -x trusted.tag "$T/a.txt"
    [ "$1" = 1 ] || setfattr -x security.label "$T/a.txt"
    setfacl -x u:nobody "$T/a.txt"
    setfacl -m u:"$OWNER":r "$T/a.txt"
    chown -R nobody:"$(id -g nobody)" "$T"
    snapshot "$T"
    keep_original
    local cli=$CLI
    CLI="$WORK/trovask-cli"
    RUN_PREFIX=(setpriv --reuid="$USER_ID" --regid="$(id -g nobody)" --clear-groups)
    run_cli --codepage 1251 "$T"
    RUN_PREFIX=()
    CLI=$cli
  }
  owner_run 0
  expect_run "the owner's own run" 0 "$(summary 1 1)" ""
  check_tree "the owner's own run"
  expect_same "the owner's new text keeps ACL and attributes" "$T/a.txt" "$WORK/original"
  expect_same "the owner's copied backup keeps them" "$T/a.txt.bak" "$WORK/original"
  owner_run 1
  expect_run "a label the owner may not set" 1 "" \
    "Cannot create file \"$(full "$T/a.txt")\". Operation not permitted."
  check_tree "a label the owner may not set"
  expect_states "a label the owner may not set" 0 1
  expect_same "a label the owner may not set: the file keeps it all" "$T/a.txt" "$WORK/original"
  [ -e "$T/a.txt.bak" ] && fail "a label the owner may not set: a backup was left"
else
  echo "not run: an unprivileged owner's run (setpriv cannot change to the user nobody)"
fi

# call_setting ATTRIBUTE N: in a plain run over the case, the number of the
# fsetxattr call that sets ATTRIBUTE for the N-th time.
call_setting() {
  new_case
  strace -f -qq -o "$WORK/.trace" -e trace=fsetxattr "$CLI" --codepage 1251 "$T" >/dev/null 2>&1
  grep -E '^[0-9]+ +fsetxattr\(' "$WORK/.trace" | grep -n "\"$1\"" | sed -n "$2s/:.*//p"
}

# Where an ACL or an attribute cannot be set, the file stays as it was
# with all it carries, no backup is made and no temporary file is left. The
# replacement's temporary file is set up first, then, for a linked file, the
# backup's copy. Each row: what, LINKED, the attribute whose N-th setting
# fails, N, the error, the file the message names and the message's reason.
while IFS='|' read -r what linked attribute nth error named reason; do
  LINKED=$linked
  when=$(call_setting "$attribute" "$nth")
  [ -n "$when" ] || { fail "$what: $attribute is not set $nth times in a plain run"; continue; }
  new_case
  keep_original
  RUN_PREFIX=(strace -f -qq -o "$WORK/.trace" -e trace=fsetxattr
              -e inject="fsetxattr:error=$error:when=$when")
  run_cli --codepage 1251 "$T"
  RUN_PREFIX=()
  grep INJECTED "$WORK/.trace" | grep -q "\"$attribute\"" ||
    { fail "$what: the failed call was another: $(grep INJECTED "$WORK/.trace")"; continue; }
  expect_run "$what" 1 "" "Cannot create file \"$(full "$T/$named")\". $reason."
  check_tree "$what"
  expect_states "$what" 0 1
  [ -e "$T/a.txt.bak" ] && fail "$what: a backup was left"
  expect_same "$what: the file keeps what it carried" "$T/a.txt" "$WORK/original"
done <<'EOF'
the new text's ACL refused|0|system.posix_acl_access|1|EPERM|a.txt|Operation not permitted
the new text's user.* attribute refused|0|user.note|1|EDQUOT|a.txt|Disk quota exceeded
the copied backup's ACL refused|1|system.posix_acl_access|2|EPERM|a.txt.bak|Operation not permitted
the copied backup's trusted.* attribute refused|1|trusted.tag|2|EPERM|a.txt.bak|Operation not permitted
the new text's security.* attribute refused|0|security.label|1|EPERM|a.txt|Operation not permitted
EOF

finish
