# Shared by the fault tests of trovask-cli (sourced, never run): a scratch
# folder, running the program, and the checks every test makes afterwards.
#
# A test script is run as `bash SCRIPT PATH-TO-trovask-cli`. It exits 0 when
# every check held, 1 when one failed and 77 (CTest's skip code here) when
# this machine cannot produce the fault. A script that sets
# FAULT_PRIVATE_MOUNTS=1 before sourcing runs in a mount namespace of its
# own, so no mount it makes is seen outside or outlives it.
set -uo pipefail

CLI="${1:?usage: bash SCRIPT PATH-TO-trovask-cli}"
CLI="$(cd "$(dirname "$CLI")" && pwd)/$(basename "$CLI")"
SKIP=77
FAILED=0
# LeakSanitizer cannot run under ptrace, and the checks here are about files.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export LC_ALL=C.UTF-8
# The program keeps to one thread under 256 descriptors; the tests run it
# as users do, with its workers and its team, unless they set a limit of
# their own.
if [ "$(ulimit -Sn)" != unlimited ] && [ "$(ulimit -Sn)" -lt 1024 ]; then
  ulimit -Sn 1024 2>/dev/null || ulimit -Sn "$(ulimit -Hn)"
fi

skip() {
  echo "SKIP: $*"
  exit "$SKIP"
}

fail() {
  echo "FAIL: $*" >&2
  FAILED=1
}

pass() { echo "ok: $*"; }

if [ "${FAULT_PRIVATE_MOUNTS:-0}" = 1 ] && [ -z "${TROVASK_FAULT_IN_NS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace"
  unshare -m --propagation private true 2>/dev/null || skip "unshare -m is not allowed here"
  TROVASK_FAULT_IN_NS=1 exec unshare -m --propagation private bash "$0" "$@"
fi

WORK="$(mktemp -d -t trovask-fault.XXXXXX)"
chmod 755 "$WORK"
CLEANUP=()
on_exit() {
  local step
  for step in "${CLEANUP[@]}"; do eval "$step" >/dev/null 2>&1 || true; done
  chattr -R -i "$WORK" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap on_exit EXIT

# finish: the script's last command.
finish() {
  [ "$FAILED" -eq 0 ] && echo "all checks held"
  exit "$FAILED"
}

# run_cli ARGS...: runs trovask-cli (behind the words of RUN_PREFIX, if
# any); sets RC, OUT and ERR.
RUN_PREFIX=()
run_cli() {
  "${RUN_PREFIX[@]}" "$CLI" "$@" >"$WORK/.out" 2>"$WORK/.err"
  RC=$?
  OUT="$(cat "$WORK/.out")"
  ERR="$(cat "$WORK/.err")"
}

# expect_run WHAT STATUS STDOUT STDERR: the last run ended as expected.
expect_run() {
  local what=$1 status=$2 out=$3 err=$4
  if [ "$RC" -ne "$status" ] || [ "$OUT" != "$out" ] || [ "$ERR" != "$err" ]; then
    fail "$what: exit $RC, stdout [$OUT], stderr [$ERR]; expected exit $status, stdout [$out], stderr [$err]"
    return 1
  fi
  pass "$what"
}

# summary R S: the line trovask-cli prints after a whole run.
summary() { printf 'Файлов перекодированых: %s из %s (*.txt)' "$1" "$2"; }

# recoded_of FILE: the exact new text of a file whose lines are all UTF-8
# ending in LF: each line in Windows-1251 followed by CR LF.
recoded_of() { iconv -f UTF-8 -t CP1251 "$1" | sed 's/$/\r/'; }

# A text that is recoded, and another that is kept as it is.
UTF8_TEXT=$'Привет, мир\nhello\nЁлка и ёж\n'
ANSI_TEXT=$'\xCF\xF0\xE8\xE2\xE5\xF2\n'

# snapshot ROOT: remembers ROOT as it is now: every file, and every link as a
# link, except that a link to a regular file is kept as a copy of that file
# (its target is what gets the new text).
snapshot() {
  local link
  rm -rf "$WORK/.orig"
  cp -a "$1" "$WORK/.orig"
  while IFS= read -r -d '' link; do
    [ -f "$link" ] && cp --remove-destination -L "$link" "$link.copy" && mv "$link.copy" "$link"
  done < <(find "$WORK/.orig" -type l -print0)
  SNAP_ROOT=$1
}

# check_tree WHAT [ALLOW_TMP]: compares the tree with its snapshot. Every
# "*.txt" regular file must be byte-identical to its original or to its
# exact new text, every backup must equal the original it was made from (or
# be the older backup that was there, left as it was), and no temporary file
# may be left unless ALLOW_TMP is 1. Sets NEW and OLD to the counts of files
# in each state.
check_tree() {
  local what=$1 allow_tmp=${2:-0} rel now before ok=1
  NEW=0
  OLD=0
  while IFS= read -r -d '' rel; do
    now="$SNAP_ROOT/$rel"
    before="$WORK/.orig/$rel"
    if [ ! -e "$now" ]; then
      fail "$what: $rel is gone"
      ok=0
    elif cmp -s "$now" "$before"; then
      OLD=$((OLD + 1))
    elif cmp -s "$now" <(recoded_of "$before"); then
      NEW=$((NEW + 1))
    else
      fail "$what: $rel is neither its original nor its new text"
      ok=0
    fi
  done < <(cd "$WORK/.orig" && find . -name '*.txt' -type f -print0)
  while IFS= read -r -d '' rel; do
    if [ -f "$WORK/.orig/$rel" ]; then
      before="$WORK/.orig/$rel"  # a backup that was there before
    else
      before="$WORK/.orig/${rel%.bak}"
    fi
    if ! cmp -s "$SNAP_ROOT/$rel" "$before"; then
      fail "$what: backup $rel differs from the original it was made from"
      ok=0
    fi
  done < <(cd "$SNAP_ROOT" && find . -name '*.txt.bak' -print0)
  if [ "$allow_tmp" != 1 ] && [ -n "$(find "$SNAP_ROOT" -name '.trovask-*.tmp' -print -quit)" ]; then
    fail "$what: a temporary file was left: $(find "$SNAP_ROOT" -name '.trovask-*.tmp')"
    ok=0
  fi
  [ "$ok" = 1 ] && pass "$what: every file whole, no stray file"
  [ "$ok" = 1 ]
}

# expect_states WHAT NEW OLD: after check_tree, how many files are in each state.
expect_states() {
  if [ "$NEW" -ne "$2" ] || [ "$OLD" -ne "$3" ]; then
    fail "$1: $NEW new and $OLD old files; expected $2 new and $3 old"
  fi
}

# full PATH: the path as the program shows it in its messages.
full() { realpath -s "$1"; }
