# Shared set-up for the project's scripts: installs Debian packages that are
# missing (as root, as on a fresh Debian 12 machine).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
APT_UPDATED=0

# need_packages PKG...: installs those of PKG that are not installed yet.
need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if [ "$APT_UPDATED" -eq 0 ]; then
    $sudo apt-get update -qq
    APT_UPDATED=1
  fi
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The packages every Linux build needs; qt6-translations-l10n gives Qt's own
# dialog texts in the user's language, for the window and its tests.
LINUX_BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config libicu-dev libcli11-dev
                      libgtest-dev libgmock-dev libbenchmark-dev qt6-base-dev
                      qt6-base-dev-tools libgl-dev qt6-translations-l10n)

# Tools the tests use beyond the build; clang for the ThreadSanitizer build
# and its thread-safety analysis.
LINUX_TEST_PACKAGES=(strace xvfb xauth clang-14 libclang-rt-14-dev)
