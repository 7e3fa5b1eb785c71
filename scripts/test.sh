#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs the test suite; with the
# default preset, then the .deb check (ctest --preset deb).
# Usage: scripts/test.sh [preset]   (default, asan or tsan)
# With the default preset the Windows build and its tests under Wine follow
# (scripts/test-win32.sh); Q63_SKIP_WIN32=1 leaves them out.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/setup-debian.sh
cmake --preset "$preset" -DQ63_BUILD_TESTS=ON
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
# The .deb, made and checked by lintian: a step of its own, as it takes minutes.
if [ "$preset" = default ]; then
  ctest --preset deb
fi
if [ "$preset" = default ] && [ "${Q63_SKIP_WIN32:-0}" != 1 ]; then
  scripts/test-win32.sh
fi
