#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, in the prefix kept in the build tree.
# The first call creates the prefix (wineboot -i, the null graphics driver); later
# calls reuse it. One wineserver stays up between programs (it ends by itself 60 s
# after the last program, or with `wineserver -k`).
# Usage: wine-run.sh PROGRAM.exe [ARGUMENTS...]
# Environment: Q63_WINEPREFIX (default: wineprefix beside the program's build tree,
# found as the nearest parent folder holding CMakeCache.txt).
set -euo pipefail

find_wine() {
  local candidate
  for candidate in "${Q63_WINE:-}" /usr/lib/wine/wine64 "$(command -v wine64 || true)" \
      "$(command -v wine || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      echo "$candidate"
      return 0
    fi
  done
  echo "wine-run.sh: no wine64 found (install wine64 and wine)" >&2
  return 1
}

build_tree() {
  local dir
  dir="$(cd "$(dirname "$1")" && pwd)"
  while [ "$dir" != "/" ]; do
    if [ -f "$dir/CMakeCache.txt" ]; then
      echo "$dir"
      return 0
    fi
    dir="$(dirname "$dir")"
  done
  pwd
}

if [ $# -lt 1 ]; then
  echo "usage: wine-run.sh PROGRAM.exe [ARGUMENTS...]" >&2
  exit 2
fi

WINE="$(find_wine)"
WINESERVER="${Q63_WINESERVER:-}"
if [ -z "$WINESERVER" ]; then
  for candidate in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then WINESERVER="$candidate"; break; fi
  done
fi
export WINEPREFIX="${Q63_WINEPREFIX:-$(build_tree "$1")/wineprefix}"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko install prompts, no window manager integration.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
export DISPLAY=
export WAYLAND_DISPLAY=

# Create the prefix once; parallel callers wait for the first.
if [ ! -f "$WINEPREFIX/.q63-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.q63-ready" ]; then
    echo "wine-run.sh: creating the Wine prefix $WINEPREFIX (once, about 15 s)" >&2
    rm -rf "$WINEPREFIX"
    timeout 300 "$WINE" wineboot -i >/dev/null 2>&1 || true
    timeout 60 "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f \
      >/dev/null 2>&1
    timeout 60 "$WINESERVER" -w || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "wine-run.sh: wineboot did not create $WINEPREFIX" >&2
      exit 1
    fi
    touch "$WINEPREFIX/.q63-ready"
  fi
  exec 9>&-
fi

# True when Wine's own services (started by the first program of a server) run for
# this prefix.
services_running() {
  local d cmd
  for d in /proc/[0-9]*; do
    [ -O "$d" ] || continue
    cmd=""
    IFS= read -r -d '' cmd <"$d/cmdline" 2>/dev/null || true
    case "$cmd" in *'system32\services.exe') ;; *) continue ;; esac
    if grep -qzxF "WINEPREFIX=$WINEPREFIX" "$d/environ" 2>/dev/null; then
      return 0
    fi
  done
  return 1
}

# One server kept alive between programs.
"$WINESERVER" -p60 >/dev/null 2>&1 || true
# The services live as long as the server and keep the output of the program that
# started them: started by a program of our own with its output closed, so that the
# caller (ctest, a pipe) sees the end of the test program's output when it ends rather
# than a minute later.
if ! services_running; then
  "$WINE" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 || true
fi
exec "$WINE" "$@"
