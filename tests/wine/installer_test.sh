#!/usr/bin/env bash
# The Windows installer under Wine: cpack makes it from the win32 build; installed
# silently for the current user it puts the programs in %LOCALAPPDATA%\Programs\Q63,
# adds the start at log-on (Run key) and the uninstaller; the program started as the
# Run key says runs the service; the uninstaller closes it (WM_CLOSE) and removes the
# files and the Run value. Every wait is bounded; whatever happens the service is
# closed and the installation removed at the end.
# Usage: installer_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
run="$here/../../cmake/wine-run.sh"
export Q63_WINEPREFIX="$build/wineprefix"
wine_do() { timeout 120 "$run" "$@"; }
fail() { echo "installer_test: $*" >&2; exit 1; }

echo "making the installer with cpack"
(cd "$build" && timeout 300 cpack -G NSIS >/dev/null) || fail "cpack -G NSIS failed"
installer="$(ls "$build"/packages/Q63-*-win64.exe | head -1)"
[ -f "$installer" ] || fail "no installer in $build/packages"

appdata_unix() {
  local win
  win="$(wine_do cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')"
  wine_do winepath -u "$win" 2>/dev/null | tr -d '\r'
}
folder="$(appdata_unix)/Programs/Q63"
run_value() {
  wine_do reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v Q63Hid 2>/dev/null |
    tr -d '\r' | sed -n 's/.*REG_SZ *//p'
}
# True while a Q63Hid.exe of this prefix runs (found in /proc, as Wine shows it).
service_running() {
  local d cmd
  for d in /proc/[0-9]*; do
    cmd=""
    IFS= read -r -d '' cmd <"$d/cmdline" 2>/dev/null || true
    case "$cmd" in *[Qq]63[Hh]id.exe) ;; *) continue ;; esac
    if grep -qzxF "WINEPREFIX=$Q63_WINEPREFIX" "$d/environ" 2>/dev/null; then
      return 0
    fi
  done
  return 1
}
cleanup() {
  if [ -x "$folder/Uninstall.exe" ] || [ -f "$folder/Uninstall.exe" ]; then
    wine_do "$folder/Uninstall.exe" /S >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

echo "installing silently"
wine_do "$installer" /S || fail "the installer failed"
for file in Q63Hid.exe Pellin.exe VelmTra.exe String.xml Uninstall.exe; do
  [ -f "$folder/$file" ] || fail "$file was not installed in $folder"
done
command="$(run_value)"
case "$command" in
  *'Programs\Q63\Q63Hid.exe"') ;;
  *) fail "the Run key holds '$command', not the installed Q63Hid.exe" ;;
esac

echo "starting the service as the Run key does"
exe="$(echo "$command" | tr -d '"')"
(timeout 300 "$run" "$exe" >/dev/null 2>&1 &)
for _ in $(seq 1 60); do service_running && break; sleep 1; done
service_running || fail "the installed service did not start"

echo "uninstalling silently"
wine_do "$folder/Uninstall.exe" /S || fail "the uninstaller failed"
# The uninstaller goes on in a copy of itself: wait for it to finish.
for _ in $(seq 1 60); do [ ! -e "$folder/Q63Hid.exe" ] && ! service_running && break; sleep 1; done
service_running && fail "the uninstaller left the service running"
[ -e "$folder/Q63Hid.exe" ] && fail "the uninstaller left $folder/Q63Hid.exe"
[ -z "$(run_value)" ] || fail "the uninstaller left the Run value"
echo "installer_test: installed, started, uninstalled"
