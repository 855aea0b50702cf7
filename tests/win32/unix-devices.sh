#!/usr/bin/env bash
# unix-devices.sh WINDOWS_CLI WINEPREFIX: under Wine a FIFO, a socket or a
# device named "*.txt" lists as a file. Made from the Linux side, each is
# passed over by the Windows trovask-cli as the Linux build passes it over:
# not opened, not counted, no error; one in a backup's place is nobody's
# backup, and one in a file's place gets no backup put over it.
set -euo pipefail
WindowsCli=$1 Prefix=$2
Runner="$(cd "$(dirname "$0")" && pwd)/wine-run.sh"
Work=$(mktemp -d)
trap 'rm -rf "$Work"' EXIT
cd "$Work"

mkdir t
printf '\xd0\x9f\xd1\x80\xd0\xb8\n' >t/a.txt  # "При"
printf '\xd0\x9f\xd1\x80\xd0\xb8\n' >t/b.txt
mkfifo t/fifo.txt t/b.txt.bak t/f.txt
printf 'old\n' >t/f.txt.bak
Kinds="fifo"
if command -v python3 >/dev/null; then
  python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' t/socket.txt
  Kinds="$Kinds socket"
fi
mknod t/device.txt c 1 3 2>/dev/null && Kinds="$Kinds device"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# A FIFO opened for reading would wait for a writer forever.
run() { (timeout 120 "$Runner" "$Prefix" "$WindowsCli" "$@" 2>&1 | tr -d '\r'); }
kept() {
  [ -p t/fifo.txt ] && [ -p t/f.txt ] && [ -p t/b.txt.bak ] || fail "$1: a FIFO was replaced"
  for kind in $Kinds; do
    [ ! -e "t/$kind.txt.bak" ] || fail "$1: $kind.txt got a backup"
  done
}

run --verbose --codepage 1251 t >run.out || fail "the run failed: $(cat run.out)"
grep -qx 'перекодирован: t\\a.txt .*' run.out || fail "a.txt not recoded: $(cat run.out)"
grep -qx 'оставлен (копия .bak не от этого текста): t\\b.txt .*' run.out ||
  fail "b.txt beside a FIFO backup not reported: $(cat run.out)"
grep -qx 'Файлов перекодированых: 1 из 2 (\*.txt)' run.out || fail "miscounted: $(cat run.out)"
kept "the run"

run --restore --verbose t >restore.out || fail "the restore failed: $(cat restore.out)"
grep -qx 'восстановлен: t\\a.txt' restore.out || fail "a.txt not restored: $(cat restore.out)"
grep -qx 'оставлен (на месте файла папка, устройство или чужая ссылка): t\\f.txt' restore.out ||
  fail "the FIFO in f.txt's place not reported: $(cat restore.out)"
grep -qx 'Файлов восстановлено: 1 из 2 (\*.txt.bak)' restore.out ||
  fail "miscounted: $(cat restore.out)"
[ "$(cat t/f.txt.bak)" = old ] || fail "f.txt.bak was changed"
kept "the restore"

# Named on purpose, each is passed over as well.
Named=()
for kind in $Kinds; do Named+=("t/$kind.txt"); done
run --codepage 1251 "${Named[@]}" >named.out || fail "the named run failed: $(cat named.out)"
grep -qx 'Файлов перекодированых: 0 из 0 (\*.txt)' named.out || fail "miscounted: $(cat named.out)"
kept "the named run"
echo "passed over: $Kinds"
