#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian 12.
set -euo pipefail
packages=(
  build-essential g++ clang cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev libpugixml-dev
  libsqlite3-dev libx11-dev libx11-xcb-dev libxtst-dev xvfb x11-utils
  libtomlplusplus-dev
  qt6-base-dev xauth fonts-dejavu-core
  libcli11-dev libnotify-dev
  # The Windows build (win32 preset) and its tests under Wine.
  mingw-w64 g++-mingw-w64-x86-64-posix wine wine64
  libsystemd-dev dbus python3-dbusmock
  # Wayland sessions: headless sway and a client for the tests, the protocols,
  # keymaps, uinput and the X Resource extension.
  sway wev foot libwayland-dev wayland-protocols libxkbcommon-dev libevdev-dev libxres-dev
  # Packaging: the Windows installer, manual pages, the .deb's checks.
  nsis help2man lintian desktop-file-utils appstream gjs librsvg2-bin man-db
  ccache
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
