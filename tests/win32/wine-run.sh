#!/usr/bin/env bash
# wine-run.sh PREFIX PROGRAM ARGS...: runs a Windows program under Wine in the
# prefix PREFIX with a Russian system locale, so that its ANSI code page is 1251.
set -o pipefail
export WINEPREFIX="$1"
shift
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8
# The Windows C library ends lines with CR LF; test discovery reads LF lines.
for Arg in "$@"; do
  if [ "$Arg" = --gtest_list_tests ]; then
    wine "$@" | tr -d '\r'
    exit
  fi
done
exec wine "$@"
