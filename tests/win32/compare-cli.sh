#!/usr/bin/env bash
# compare-cli.sh LINUX_CLI WINDOWS_CLI FIXTURES WINEPREFIX: recodes a copy of
# the fixtures with each build's trovask-cli (the Windows one under Wine with
# its Russian system code page, the Linux one told 1251) and compares every
# byte of the two results. Exit 77 (skipped) when there is no Linux build.
set -euo pipefail
LinuxCli=$1 WindowsCli=$2 Fixtures=$3 Prefix=$4
if [ ! -x "$LinuxCli" ]; then
  echo "no Linux trovask-cli at $LinuxCli: build the linux preset first"
  exit 77
fi
Work=$(mktemp -d)
trap 'rm -rf "$Work"' EXIT
cp -r "$Fixtures" "$Work/linux"
cp -r "$Fixtures" "$Work/windows"
"$LinuxCli" --codepage 1251 "$Work/linux" >"$Work/linux.out"
"$(dirname "$0")/wine-run.sh" "$Prefix" "$WindowsCli" "$Work/windows" | tr -d '\r' >"$Work/windows.out"
diff "$Work/linux.out" "$Work/windows.out"
diff -r "$Work/linux" "$Work/windows"
echo "same bytes: $(cat "$Work/windows.out")"
