#!/usr/bin/env bash
# Runs CTest in a Windows cross-build folder under wine, with the folder's own prefix and a
# wineserver that scripts/with-wine.sh starts and stops; scripts/ctest.sh names the skipped tests
# with their reasons. It runs as the test command runs it: every test at once (one per core), and
# a failing test once more. Under wine, with every test running at once, a test process now and
# then fails on its own and passes when run again (seen once in about fifteen runs of the whole
# suite, in a test that had skipped itself already); one that fails twice fails, and CTest's
# output shows both tries. A -j or --repeat given after the folder takes the place of its own.
# Usage: scripts/wine-ctest.sh BUILD_FOLDER [CTEST ARGUMENTS...]
set -euo pipefail
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build=$(cd "$1" && pwd)
shift

parallel=(-j"$(nproc)")
retry=(--repeat until-pass:2)
for argument in "$@"; do
  case "$argument" in
    -j* | --parallel*) parallel=() ;;
    --repeat*) retry=() ;;
  esac
done

exec "$scripts/with-wine.sh" "$build" "$scripts/ctest.sh" "$build" "${parallel[@]}" "${retry[@]}" \
  "$@"
