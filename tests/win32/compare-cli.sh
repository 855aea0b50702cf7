#!/usr/bin/env bash
# compare-cli.sh LINUX_CLI WINDOWS_CLI FIXTURES WINEPREFIX: recodes a copy of
# the fixtures with each build's trovask-cli (the Windows one under Wine with
# its Russian system code page, the Linux one told 1251) and compares every
# byte of the two results, then does the same with --to-utf8. Exit 77 (skipped) when there is no Linux build.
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
Runner="$(cd "$(dirname "$0")" && pwd)/wine-run.sh"
cd "$Work"
# Relative paths: the same text names the folder on both systems.
"$LinuxCli" --codepage=1251 linux >linux.out
"$Runner" "$Prefix" "$WindowsCli" windows | tr -d '\r' | tr '\\' / >windows.out
sed -i 's/^linux/windows/' linux.out
diff linux.out windows.out
diff -r linux windows
echo "same bytes: $(cat windows.out)"
# The way back over what the first run left (its backups taken away), with
# the line numbers of --verbose: the same on both.
find linux windows -name '*.bak' -delete
"$LinuxCli" --codepage=1251 --to-utf8 --verbose linux >linux-back.out
"$Runner" "$Prefix" "$WindowsCli" --codepage=1251 --to-utf8 --verbose windows | tr -d '\r' | tr '\\' / >windows-back.out
# The folders list their files in their own order: the lines are compared sorted.
sed -i 's#: linux/#: windows/#; s/^linux/windows/' linux-back.out
diff <(sort linux-back.out) <(sort windows-back.out)
diff -r linux windows
echo "same bytes back: $(tail -n 1 windows-back.out)"
