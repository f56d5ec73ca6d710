#!/usr/bin/env bash
# Runs a command with wine ready for it: the prefix of a Windows cross-build folder (set up once,
# inside the folder) and a persistent wineserver. The server and wine's background processes are
# started here with their streams on /dev/null: started by the command's first wine program
# instead, they would inherit that program's output pipes, and whoever reads them (CTest, a test
# script) would wait for them to exit. The server is stopped by its process id when the command
# ends, however it ends, and takes its processes with it. wine's menu builder is off, so that
# nothing (menus, file associations, icons) is written into HOME.
# Usage: scripts/with-wine.sh BUILD_FOLDER COMMAND [ARGUMENTS...]
set -euo pipefail
build=$(cd "$1" && pwd)
shift

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
# The server makes a folder for its socket under TMPDIR (and names it in the prefix, where every
# wine program looks): in the build folder, and removed once the server has stopped, it leaves
# nothing in /tmp.
export TMPDIR="$build/wine-tmp"
mkdir -p "$TMPDIR"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Setting up a wine prefix in $WINEPREFIX (once per build folder, about 15 s)"
  started=$(date +%s)
  # No .NET or HTML engine is needed; without them the set-up asks to download nothing.
  WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w </dev/null >/dev/null 2>&1  # the set-up's own server ends first
  echo "wine prefix ready ($(($(date +%s) - started)) s)"
fi

wineserver -f -p </dev/null >/dev/null 2>&1 &
wineserver_pid=$!
# SIGINT, not SIGTERM: on SIGINT the server also ends the wine processes it serves (services,
# devices, a program left hanging); after SIGTERM they would outlive it.
stop_wineserver() {
  kill -INT "$wineserver_pid" 2>/dev/null || true
  wait "$wineserver_pid" 2>/dev/null || true
  rm -rf "$TMPDIR"
}
trap stop_wineserver EXIT
wine cmd.exe /c exit </dev/null >/dev/null 2>&1

"$@"
