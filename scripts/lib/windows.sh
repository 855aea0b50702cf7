# The Windows build: a 32-bit cross build with mingw-w64, tested under Wine
# with a Russian system locale (ANSI code page 1251) on an Xvfb display.
# Source after setup.sh; the functions use need_packages and ROOT from it.

WINDOWS_BUILD_DIR="$ROOT/build/windows"
WINDOWS_PREFIX="$WINDOWS_BUILD_DIR/wineprefix"
WINDOWS_LOCALE=ru_RU.UTF-8

# The Wine environment every Windows program here runs in.
windows_env() {
  export WINEPREFIX="$WINDOWS_PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export LANG="$WINDOWS_LOCALE" LC_ALL="$WINDOWS_LOCALE"
}

# windows_setup: installs the cross compiler, Wine (32-bit), Xvfb and the
# Russian locale, and creates the Wine prefix once.
windows_setup() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
    APT_UPDATED=0  # the new architecture's lists are needed
  fi
  need_packages cmake ninja-build googletest g++-mingw-w64-i686-posix wine wine32 \
    fonts-wine xvfb xauth xdotool locales
  if ! locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; then
    $sudo sed -i 's/^# *\(ru_RU.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^ru_RU.UTF-8 UTF-8' /etc/locale.gen || echo 'ru_RU.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
    $sudo locale-gen >/dev/null
  fi
  windows_prefix
}

# windows_prefix: the first start of Wine in a new prefix takes a while; it is
# done once, with a time limit.
windows_prefix() {
  windows_confine_prefix
  [ -f "$WINDOWS_PREFIX/system.reg" ] && grep -q '"Managed"="N"' "$WINDOWS_PREFIX/user.reg" 2>/dev/null &&
    [ -f "$WINDOWS_PREFIX/drive_c/windows/Fonts/tahoma.ttf" ] && return 0
  mkdir -p "$WINDOWS_BUILD_DIR"
  (
    windows_env
    timeout 600 xvfb-run -a wineboot --init >/dev/null 2>&1
    # Xvfb has no window manager: a window Wine leaves to one would make every
    # hide and close wait for an answer that never comes.
    timeout 120 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
    timeout 120 wineserver --wait
    # Wine's own Tahoma (the window's font) and Marlett (the title-bar
    # buttons) are not found where Debian installs them; the prefix's font
    # folder is always read.
    cp /usr/share/wine/fonts/tahoma*.ttf /usr/share/wine/fonts/marlett.ttf \
      "$WINDOWS_PREFIX/drive_c/windows/Fonts/"
  ) || { echo "Wine could not create its prefix in $WINDOWS_PREFIX" >&2; return 1; }
  windows_confine_prefix
}

# windows_confine_prefix: Wine links the user's Desktop, Documents and the
# like to the home folder. A test that recodes the folder a dialog returns
# must never reach real files, so each such link becomes an empty folder of
# the prefix's own.
windows_confine_prefix() {
  local link
  for link in "$WINDOWS_PREFIX"/drive_c/users/*/*; do
    [ -L "$link" ] || continue
    rm -f "$link"
    mkdir -p "$link"
  done
}

# windows_build: configures and builds the windows preset.
windows_build() {
  (cd "$ROOT" && cmake --preset windows >/dev/null && cmake --build --preset windows)
}

# windows_test: runs every test of the Windows build under Wine on Xvfb.
windows_test() {
  windows_prefix
  (
    cd "$ROOT"
    windows_env
    local status=0
    xvfb-run -a -s "-screen 0 1024x768x24" \
      ctest --test-dir "$WINDOWS_BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300 || status=$?
    timeout 60 wineserver --kill 2>/dev/null || true
    return $status
  )
}

# windows_run: starts Trovask.exe under Wine, from the folder the shell is in.
windows_run() {
  windows_prefix
  (windows_env && exec wine "$WINDOWS_BUILD_DIR/Trovask.exe")
}
