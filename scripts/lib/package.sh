# The packages: a Debian package from the release build, a zip from the
# Windows build, each unpacked into a scratch folder and checked there.
# Source after setup.sh; the functions use need_packages and ROOT from it.

PACKAGE_LINUX_BUILD_DIR="$ROOT/build/release"
PACKAGE_WINDOWS_BUILD_DIR="$ROOT/build/windows"

# package_setup: the tools that build and check the packages.
package_setup() {
  need_packages cmake ninja-build libcli11-dev dpkg-dev fakeroot lintian desktop-file-utils \
    man-db groff-base zip unzip icoutils
}

# package_fail MESSAGE: reports a failed check and fails.
package_fail() {
  echo "package check failed: $*" >&2
  return 1
}

# package_scratch: a fresh folder; the caller removes it.
package_scratch() {
  mktemp -d -t trovask-package.XXXXXX
}

# package_round_trip CLI [WRAPPER...]: recodes a small tree with CLI (run by
# WRAPPER, such as wine) and restores it; the tree must come back whole, time
# stamps included. The tree is named relative to its folder, which both
# kinds of program understand.
package_round_trip() {
  local cli="$1"
  shift
  local scratch
  scratch="$(package_scratch)"
  mkdir -p "$scratch/tree/sub"
  printf 'Привет\nмир\n' >"$scratch/tree/a.txt"
  printf 'plain\n' >"$scratch/tree/sub/b.txt"
  touch -d '2001-02-03 04:05:06' "$scratch/tree/a.txt" "$scratch/tree/sub/b.txt"
  cp -a "$scratch/tree" "$scratch/orig"
  local recoded restored status=0
  recoded="$(cd "$scratch" && "$@" "$cli" --codepage=1251 tree | tr -d '\r')" || status=1
  restored="$(cd "$scratch" && "$@" "$cli" --restore --codepage=1251 tree | tr -d '\r')" || status=1
  [ "$recoded" = "Файлов перекодированых: 2 из 2 (*.txt)" ] || status=1
  [ "$restored" = "Файлов восстановлено: 2 из 2 (*.txt.bak)" ] || status=1
  diff -r "$scratch/orig" "$scratch/tree" >/dev/null || status=1
  [ "$(cd "$scratch/orig" && stat -c '%n %Y' a.txt sub/b.txt)" = \
    "$(cd "$scratch/tree" && stat -c '%n %Y' a.txt sub/b.txt)" ] || status=1
  rm -rf "$scratch"
  [ "$status" -eq 0 ] ||
    package_fail "recoding and restoring with $cli did not give the tree back ($recoded; $restored)"
}

# package_linux: builds the release preset, makes the .deb and checks it:
# lintian, the files it installs, the installed trovask-cli and desktop file.
package_linux() {
  (
    set -euo pipefail
    cd "$ROOT"
    cmake --preset release >/dev/null
    cmake --build --preset release
    cd "$PACKAGE_LINUX_BUILD_DIR"
    rm -f trovask_*.deb
    cpack -G DEB >/dev/null
    local deb
    deb="$(ls trovask_*.deb)"
    echo "== $deb"
    dpkg-deb --field "$deb" Package Version Section Depends

    echo "== lintian"
    lintian --fail-on error,warning --pedantic --display-info "$deb"

    local root
    root="$(package_scratch)"
    trap 'rm -rf "$root"' EXIT
    dpkg -x "$deb" "$root"
    echo "== installed files"
    (cd "$root" && find . -type f -o -type l | sort)

    dpkg-deb --field "$deb" Depends | grep -q 'libc6' ||
      package_fail "no shared-library dependencies in $deb"
    dpkg-deb --field "$deb" Depends | grep -q 'qt6-translations-l10n' ||
      package_fail "$deb does not depend on Qt's translations"
    local version
    version="$("$root/usr/bin/trovask-cli" --version)"
    echo "== $version"
    [[ "$version" == "trovask-cli (Trovask) "* ]] || package_fail "trovask-cli --version: $version"
    desktop-file-validate "$root/usr/share/applications/trovask.desktop"
    local size
    for size in 16 32 48 64 128 256; do
      [ -f "$root/usr/share/icons/hicolor/${size}x${size}/apps/trovask.png" ] ||
        package_fail "no ${size}x${size} icon"
    done
    # A manual page that man cannot format is worse than none.
    local page warnings
    for page in man1/trovask-cli man1/trovask ru/man1/trovask-cli ru/man1/trovask; do
      [ -f "$root/usr/share/man/$page.1.gz" ] || package_fail "no manual page $page"
      warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l \
        "$root/usr/share/man/$page.1.gz" 2>&1 >/dev/null)"
      [ -z "$warnings" ] || package_fail "man page $page: $warnings"
    done
    grep -q '^License: Expat' "$root/usr/share/doc/trovask/copyright" ||
      package_fail "the copyright file does not name the MIT (Expat) licence"
    package_round_trip "$root/usr/bin/trovask-cli"
    echo "== $deb: all checks passed"
  )
}

# package_windows: makes the zip of the Windows build and checks it: the
# programs unpacked from it run under Wine, and Trovask.exe carries its icon,
# version and manifest. Skips when the Windows build has not been made.
package_windows() {
  if [ ! -f "$PACKAGE_WINDOWS_BUILD_DIR/Trovask.exe" ]; then
    echo "package_windows: skipped, $PACKAGE_WINDOWS_BUILD_DIR/Trovask.exe does not exist" \
      "(build the windows preset first)"
    return 0
  fi
  (
    set -euo pipefail
    cd "$ROOT"
    # Brings the resources into Trovask.exe if the build predates them.
    cmake --build "$PACKAGE_WINDOWS_BUILD_DIR" --target Trovask trovask-cli
    cd "$PACKAGE_WINDOWS_BUILD_DIR"
    rm -f trovask-*-win32.zip
    cpack -G ZIP >/dev/null
    local zip
    zip="$(ls trovask-*-win32.zip)"
    echo "== $zip"
    unzip -l "$zip"

    local root
    root="$(package_scratch)"
    trap 'rm -rf "$root"' EXIT
    unzip -q "$zip" -d "$root"
    local dir="$root/${zip%.zip}"
    local name
    for name in Trovask.exe trovask-cli.exe README.txt LICENSE.txt THIRD-PARTY.txt; do
      [ -f "$dir/$name" ] || package_fail "$zip has no $name"
    done

    # Whole outputs are kept: grep -q leaving a pipe early would fail it.
    local resources headers manifest icon
    echo "== resources of Trovask.exe"
    resources="$(wrestool -l "$dir/Trovask.exe")"
    echo "$resources"
    grep -q -- '--type=14 ' <<<"$resources" || package_fail "no icon group"
    grep -q -- '--type=16 ' <<<"$resources" || package_fail "no version"
    manifest="$(wrestool -x --raw --type=24 "$dir/Trovask.exe")"
    grep -q 'Microsoft.Windows.Common-Controls' <<<"$manifest" &&
      grep -q 'version="6.0.0.0"' <<<"$manifest" ||
      package_fail "the manifest does not ask for Common Controls 6"
    grep -q '<dpiAware[^>]*>true</dpiAware>' <<<"$manifest" ||
      package_fail "the manifest does not declare system DPI awareness"
    icon="$(wrestool -x --type=14 "$dir/Trovask.exe" | file -)"
    [[ "$icon" == *"32x32, 16 bits/pixel"* ]] || package_fail "icon: $icon"
    headers="$(i686-w64-mingw32-objdump -p "$dir/Trovask.exe")"
    grep -q 'The .rsrc Resource Directory section' <<<"$headers" ||
      package_fail "objdump finds no resource section"

    # shellcheck source=windows.sh
    source "$ROOT/scripts/lib/windows.sh"
    windows_prefix
    windows_env
    local version
    version="$(wine "$dir/trovask-cli.exe" --version | tr -d '\r')"
    echo "== $version"
    [[ "$version" == "trovask-cli (Trovask) "* ]] || package_fail "trovask-cli.exe --version: $version"
    package_round_trip "$dir/trovask-cli.exe" wine
    echo "== $zip: all checks passed"
  )
}
