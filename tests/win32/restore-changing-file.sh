#!/usr/bin/env bash
# restore-changing-file.sh WINDOWS_CLI WINEPREFIX: another program writes a
# file while the Windows trovask-cli's restore checks it against its backup.
# Held by strace after the check's last read of the file, the restore waits
# while a line is appended from the Linux side (a Unix program heeds no
# Windows sharing); the backup must not take the place of what was written.
set -uo pipefail
WindowsCli=$1 Prefix=$2
Runner="$(cd "$(dirname "$0")" && pwd)/wine-run.sh"
command -v strace >/dev/null || { echo "strace is missing"; exit 77; }
strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:delay_enter=1 true 2>/dev/null ||
  { echo "strace cannot delay system calls here"; exit 77; }
Work=$(mktemp -d)
trap 'rm -rf "$Work"' EXIT
cd "$Work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for workers in on off; do
  rm -rf t
  mkdir t
  printf '\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\nabc\n' >t/a.txt  # "Привет"
  "$Runner" "$Prefix" "$WindowsCli" --codepage 1251 t >/dev/null || fail "the preparing run failed"
  cp t/a.txt.bak backup
  { cat t/a.txt; echo 'appended meanwhile'; } >written
  rm -f trace
  limit=()
  [ "$workers" = off ] && limit=(taskset -c 0)
  # The check reads the file through, then twice finds its end: the last of
  # these reads is held after it ran.
  "${limit[@]}" strace -f -qq -y -P "$Work/t/a.txt" -o trace -e trace=read \
    -e inject=read:delay_exit=3000000:when=3 \
    "$Runner" "$Prefix" "$WindowsCli" --restore t >out 2>err &
  pid=$!
  for _ in $(seq 1500); do
    [ "$(grep -c '^[0-9]* *read(' trace 2>/dev/null)" -ge 3 ] 2>/dev/null && break
    sleep 0.02
  done
  sleep 0.2
  echo 'appended meanwhile' >>t/a.txt
  wait "$pid"
  rc=$?
  error=$(tr -d '\r' <err)
  cmp -s t/a.txt written ||
    fail "workers $workers: the file lost what the other program wrote (exit $rc, $error)"
  [ "$rc" -ne 0 ] || fail "workers $workers: the file was left as it was, but the restore reported success"
  cmp -s t/a.txt.bak backup || fail "workers $workers: the backup was lost"
  grep -q '^Cannot create file ".*\\t\\a.txt"\. ' <<<"$error" ||
    fail "workers $workers: not the refusal of the file: $error"
  echo "workers $workers: the file keeps what the other program wrote (exit $rc, $error)"
done
