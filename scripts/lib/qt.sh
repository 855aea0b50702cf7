# Helpers for the window program on Linux, called by the project's scripts
# after scripts/lib/setup.sh has been sourced (for need_packages).

# _qt_capture EXE OUT: inside an X session, starts EXE, waits for its window
# and saves a picture of it to OUT.
_qt_capture() {
  local exe="$1" out="$2" pid id="" i
  QT_QPA_PLATFORM=xcb "$exe" &
  pid=$!
  for i in $(seq 100); do
    id="$(xwininfo -root -tree | awk '/"Trovask":/ { print $1; exit }')"
    [ -n "$id" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$id" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "qt_screenshot: the window did not appear" >&2
    return 1
  fi
  sleep 1  # the first paint
  local rc=0
  import -window "$id" "$out" || rc=$?
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return "$rc"
}

# qt_screenshot BUILD_DIR: starts BUILD_DIR/trovask on a virtual X server and
# saves a picture of its window as BUILD_DIR/trovask-window.png.
qt_screenshot() {
  local build="$1"
  local exe="$build/trovask" out="$build/trovask-window.png"
  if [ ! -x "$exe" ]; then
    echo "qt_screenshot: $exe is not built" >&2
    return 1
  fi
  need_packages xvfb xauth x11-utils imagemagick fonts-dejavu-core
  rm -f "$out"
  # xvfb-run is a plain sh script, which drops exported functions: the
  # function's text goes along instead.
  xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24 -dpi 96" \
    bash -c "$(declare -f _qt_capture)"'; _qt_capture "$1" "$2"' _ "$exe" "$out" </dev/null
  echo "Window picture: $out"
}

# qt_run BUILD_DIR: starts the window program; without a display it says so
# and points at the command-line program.
qt_run() {
  local build="$1"
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display to show the window on; use $build/trovask-cli FOLDER instead." >&2
    return 1
  fi
  "$build/trovask"
}
