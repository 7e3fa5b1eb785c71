#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the service and runs its main job on the
# simulated desktop with the virtual mouse plugged in, printing what happens: the
# scenario scenarios/demo.scn (another scenario file can be given instead).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target q63hid
scenario=scenarios/demo.scn
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  scenario="$1"
  shift
fi
exec build/default/bin/q63hid --backend sim --scenario "$scenario" "$@"
