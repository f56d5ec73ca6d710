#!/usr/bin/env bash
# Runs CTest in a Windows cross-build folder under wine. The prefix lives in the build folder and
# is set up once. A persistent wineserver and wine's background processes are started here with
# their streams on /dev/null: started by the first test instead, they would inherit that test's
# output pipes, and CTest would wait for them to exit after every test. The server is stopped by
# its process id when the run ends, however it ends, and takes its processes with it.
# Usage: scripts/wine-ctest.sh BUILD_FOLDER [CTEST ARGUMENTS...]
set -euo pipefail
build=$(cd "$1" && pwd)
shift

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # No .NET or HTML engine is needed; without them the set-up asks to download nothing.
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w </dev/null >/dev/null 2>&1  # the set-up's own server ends first
fi

wineserver -f -p </dev/null >/dev/null 2>&1 &
wineserver_pid=$!
# SIGINT, not SIGTERM: on SIGINT the server also ends the wine processes it serves (services,
# devices, a test left hanging); after SIGTERM they would outlive it.
stop_wineserver() {
  kill -INT "$wineserver_pid" 2>/dev/null || true
  wait "$wineserver_pid" 2>/dev/null || true
}
trap stop_wineserver EXIT
wine cmd.exe /c exit </dev/null >/dev/null 2>&1

cd "$build"
ctest --output-on-failure "$@"
