#!/usr/bin/env bash
# Builds the bench preset and prints every performance table in one run: the string
# file load and the UTF-8 conversion against their peers, the application watch's
# process lookup, and the Linux service's input timing. Run it on a quiet machine; the
# figures are ratios or latencies measured in the same run, never pass/fail.
#   scripts/bench.sh            all three tables
#   scripts/bench.sh --quick    shorter runs (fewer presses and holds)
set -euo pipefail
cd "$(dirname "$0")/.."

presses=500
holds=3
idle=10
if [[ "${1:-}" == "--quick" ]]; then
  presses=100
  holds=1
  idle=3
elif [[ -n "${1:-}" ]]; then
  echo "usage: scripts/bench.sh [--quick]" >&2
  exit 2
fi

cmake --preset bench >/dev/null
cmake --build --preset bench --target peer_bench app_watch_bench input_bench

bin=build/bench/bench
echo
echo "== string file load and UTF-8 conversion (peer time / ours; above 1: we are faster)"
"$bin/peer_bench" 2>/dev/null | sed -n '/^measure/,$p'
echo
echo "== application watch: one watch tick's process lookup"
"$bin/app_watch_bench" 2>&1 | sed -n '/^extra/,$p'
echo
echo "== Linux input timing"
"$bin/input_bench" --presses "$presses" --holds "$holds" --idle "$idle" 2>&1 | sed -n '/^measure/,$p'
