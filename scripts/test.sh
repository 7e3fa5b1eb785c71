#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs the test suite.
# Usage: scripts/test.sh [preset]   (default, asan or tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/setup-debian.sh
cmake --preset "$preset" -DQ63_BUILD_TESTS=ON
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
