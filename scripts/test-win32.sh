#!/usr/bin/env bash
# The Windows build: cross-builds Q63Hid.exe and the portable test programs with
# mingw-w64 and runs the tests under Wine (headless, prefix in build/win32/wineprefix).
# The Wine server started for the tests is ended afterwards, whatever the outcome.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
cmake --preset win32
cmake --build --preset win32 -j "$jobs"
export WINEPREFIX="$PWD/build/win32/wineprefix"
stop_wine() {
  for server in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver || true)"; do
    if [ -n "$server" ] && [ -x "$server" ]; then
      timeout 30 "$server" -k >/dev/null 2>&1 || true
      break
    fi
  done
}
trap stop_wine EXIT
# The prefix is made once (wineboot, about 15 s) before the tests start their clocks.
timeout 600 cmake/wine-run.sh cmd /c exit >/dev/null 2>&1 || true
ctest --preset win32 -j "$jobs" --timeout 900
