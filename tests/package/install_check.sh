#!/usr/bin/env bash
# install_check.sh BUILD_DIR WINDOW: installs BUILD_DIR into a scratch root
# and checks what is there; WINDOW is ON when the window program was built.
set -euo pipefail
build="$1"
window="$2"
root="$(mktemp -d -t trovask-install.XXXXXX)"
trap 'rm -rf "$root"' EXIT

DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null

expected=(
  usr/bin/trovask-cli
  usr/share/applications/trovask.desktop
  usr/share/doc/trovask/changelog.gz
  usr/share/doc/trovask/copyright
  usr/share/icons/hicolor/scalable/apps/trovask.svg
  usr/share/man/man1/trovask-cli.1.gz
  usr/share/man/man1/trovask.1.gz
  usr/share/man/ru/man1/trovask-cli.1.gz
  usr/share/man/ru/man1/trovask.1.gz
)
[ "$window" = ON ] && expected+=(usr/bin/trovask)
for size in 16 32 48 64 128 256; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/trovask.png")
done
found="$(cd "$root" && find . -type f | sed 's|^\./||' | sort)"
want="$(printf '%s\n' "${expected[@]}" | sort)"
if [ "$found" != "$want" ]; then
  echo "installed files differ from the expected ones:" >&2
  diff <(echo "$want") <(echo "$found") >&2 || true
  exit 1
fi

fail() {
  echo "$*" >&2
  exit 1
}

version="$("$root/usr/bin/trovask-cli" --version)"
[[ "$version" == "trovask-cli (Trovask) "* ]] || fail "installed trovask-cli --version: $version"
[ "$(stat -c %a "$root/usr/bin/trovask-cli")" = 755 ] || fail "trovask-cli is not mode 755"

# Each icon is a PNG of the size its folder names.
for size in 16 32 48 64 128 256; do
  info="$(file -b "$root/usr/share/icons/hicolor/${size}x${size}/apps/trovask.png")"
  [[ "$info" == "PNG image data, $size x $size, "* ]] || fail "${size}x${size} icon: $info"
done

# Debian wants the pages compressed with gzip -9 and no time stamp.
for page in "$root"/usr/share/man/man1/*.gz "$root"/usr/share/man/ru/man1/*.gz "$root"/usr/share/doc/trovask/changelog.gz; do
  gzip -t "$page" || fail "$page is not a whole gzip file"
  [ "$(od -An -tu4 -j4 -N4 "$page" | tr -d ' ')" = 0 ] || fail "$page carries a time stamp"
done

if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/trovask.desktop"
fi
if command -v man >/dev/null; then
  for page in man1/trovask-cli man1/trovask ru/man1/trovask-cli ru/man1/trovask; do
    warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/$page.1.gz" \
      2>&1 >/dev/null)"
    [ -z "$warnings" ] || fail "man page $page: $warnings"
  done
fi
echo "installed files, trovask-cli, icons, manual pages and desktop file all sound"
