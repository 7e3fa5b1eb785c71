#!/usr/bin/env bash
# Builds the bench preset, runs every benchmark and prints one table of what each row
# measured beside its floor or peer in the same run: the string file load and the UTF-8
# conversion against pugixml and glibc iconv, the application watch's process lookup,
# a press to the input call and to the key at an X client (q63-mouse in its own
# process, presses 60 ms apart) against two bare wake-ups, start-up to the first key,
# the idle service's memory, q63ctl status, key repeat, and the configuration window's
# start against a bare Qt window. Run it on a quiet machine; every figure is a ratio or
# a time measured in this run, never pass/fail. The README says what each row means.
#   scripts/bench.sh            every row
#   scripts/bench.sh --quick    shorter runs (fewer presses, holds and starts)
set -euo pipefail
cd "$(dirname "$0")/.."

presses=500
holds=3
idle=20
starts=10
if [[ "${1:-}" == "--quick" ]]; then
  presses=100
  holds=1
  idle=3
  starts=4
elif [[ -n "${1:-}" ]]; then
  echo "usage: scripts/bench.sh [--quick]" >&2
  exit 2
fi

targets=(peer_bench xml_bench app_watch_bench input_bench start_bench wayland_input_bench)
cmake --preset bench >/dev/null
cmake --build --preset bench --target "${targets[@]}"

bin=build/bench/bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# run NAME TITLE FIRST-LINE COMMAND...: runs one benchmark (its output on standard
# error as it goes) and keeps its table, from the line starting with FIRST-LINE, for
# the end.
sections=()
run() {
  local name=$1 title=$2 first=$3
  shift 3
  echo "-- $title" >&2
  if ! "$@" 2>&1 | tee "$out/$name.txt" >&2; then
    echo "   ($name failed)" >&2
  fi
  sed -n "/^$first/,\$p" "$out/$name.txt" >"$out/$name.table"
  sections+=("$name|$title")
}

run peer "string file load and UTF-8 conversion (peer time / ours; above 1: we are faster)" \
  measure "$bin/peer_bench"
run parse "the parse alone, in memory: ours from UTF-16 beside pugixml's load_buffer from UTF-8" \
  "q63 ParseDocument" "$bin/xml_bench" --benchmark_filter='ParseDocument|pugixml/'
run watch "application watch: one watch tick's process lookup" extra "$bin/app_watch_bench"
run input "the service as a user gets it (times in us or ms as labelled)" measure \
  "$bin/input_bench" --presses "$presses" --holds "$holds" --idle "$idle"
run start "the configuration window's start" measure "$bin/start_bench" --runs "$starts"
run wayland "press to key at a Wayland client (headless sway) beside an X client (Xvfb)" \
  measure "$bin/wayland_input_bench" --presses "$presses"

echo
echo "== q63hid benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
for section in "${sections[@]}"; do
  name=${section%%|*}
  echo
  echo "-- ${section#*|}"
  if [[ -s "$out/$name.table" ]]; then cat "$out/$name.table"; else echo "(not run)"; fi
done
