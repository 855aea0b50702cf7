#!/usr/bin/env bash
# compare-code-pages.sh LINUX_DUMP WINDOWS_TEST WINEPREFIX: writes the Linux
# build's code-page tables and has the Windows test compare them with
# WideCharToMultiByte under Wine. Exit 77 (skipped) when there is no Linux build.
set -euo pipefail
LinuxDump=$1 WindowsTest=$2 Prefix=$3
if [ ! -x "$LinuxDump" ]; then
  echo "no Linux trovask_code_page_dump at $LinuxDump: build the linux preset first"
  exit 77
fi
Work=$(mktemp -d)
trap 'rm -rf "$Work"' EXIT
mkdir "$Work/tables"
"$LinuxDump" "$Work/tables" 1250 1251 1252 1253 1254 1255 1256 1257 1258 874 866 20866 21866 \
  28595 10007
Runner="$(cd "$(dirname "$0")" && pwd)/wine-run.sh"
cd "$Work"
# A relative path: the same text names the folder on both systems.
TROVASK_LINUX_TABLES=tables "$Runner" "$Prefix" "$WindowsTest" | tr -d '\r'
