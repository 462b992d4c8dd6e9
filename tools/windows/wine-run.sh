#!/bin/sh
# Runs a Windows program under Wine in the build's own Wine prefix.
#
#   tools/windows/wine-run.sh PREFIX_DIR program.exe [args...]
#   tools/windows/wine-run.sh PREFIX_DIR --init     (make the prefix, wait)
#
# The prefix is made on first use (under a lock, so parallel callers wait for
# one another); the build makes it at configure time, before anything runs
# in parallel. No X display is used and Wine's own diagnostics are silenced:
# the program's output and exit code are what the caller sees.
set -eu
WINEPREFIX="$(realpath -m "$1")"
shift
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all
unset DISPLAY
wine=/usr/bin/wine

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$wine" wineboot --init > /dev/null 2>&1
      wineserver -w
    fi
  ) 9> "$WINEPREFIX.lock"
fi
[ "${1:-}" = "--init" ] && exit 0
exec "$wine" "$@"
