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
#
# Wine's server and its service processes are started here, detached from
# the caller's output: started by the program itself they would inherit its
# standard output and keep it open for seconds after the program ends (CTest
# waits for that), and they are kept for 30 s after the last program so that
# a test run does not start them again for every test.
set -eu
WINEPREFIX="$(realpath -m "$1")"
shift
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all
unset DISPLAY
wine=/usr/bin/wine

mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot --init < /dev/null > /dev/null 2>&1 9>&-
    wineserver -w 9>&-
  fi
  # The server and the services hold a shared lock on PREFIX.alive for as
  # long as they live: while it is held they are up and nothing is started.
  if [ "${1:-}" != "--init" ] && flock -n -x "$WINEPREFIX.alive" true 9>&-; then
    flock -s "$WINEPREFIX.alive" sh -c \
      'wineserver -p30 || true; /usr/bin/wine cmd /c exit || true' < /dev/null > /dev/null 2>&1 9>&-
  fi
) 9> "$WINEPREFIX.lock"
# (The lock descriptor is closed for everything started above: a server that
# kept it open would hold the lock until it exits.)
[ "${1:-}" = "--init" ] && exit 0
exec "$wine" "$@"
