# Shared by the fault tests where another user works in the tree (sourced
# after lib.sh, never run): the program runs as root, the other user is
# "nobody", and whatever he must not reach is root's and lives in $WORK.
[ "$(id -u)" -eq 0 ] || skip "needs root to run as root beside another user"
ATTACKER_UID=65534
ATTACKER_GID=65534
setpriv --reuid=$ATTACKER_UID --regid=$ATTACKER_GID --clear-groups true 2>/dev/null ||
  skip "setpriv cannot change to another user here"

# as_attacker COMMAND...: runs COMMAND as the other user.
as_attacker() { setpriv --reuid=$ATTACKER_UID --regid=$ATTACKER_GID --clear-groups "$@"; }

# attacker_folder PATH: a folder the other user owns and may write.
attacker_folder() {
  mkdir -p "$1"
  chown $ATTACKER_UID:$ATTACKER_GID "$1"
  chmod 755 "$1"
}

# owner_of PATH: owner, group and mode of PATH itself (not what it links to).
owner_of() { stat -c '%u:%g:%a' "$1"; }

# expect_same WHAT PATH SAVED OWNER: PATH is a regular file that holds the
# bytes of SAVED and has OWNER (as owner_of shows it).
expect_same() {
  local what=$1 path=$2 saved=$3 owner=$4
  if [ -L "$path" ] || [ ! -f "$path" ]; then
    fail "$what: $path is no longer a regular file"
  elif ! cmp -s "$path" "$saved"; then
    fail "$what: $path was changed"
  elif [ "$(owner_of "$path")" != "$owner" ]; then
    fail "$what: $path now has owner $(owner_of "$path"), not $owner"
  else
    pass "$what: $path is as it was"
  fi
}
