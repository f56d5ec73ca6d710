#!/usr/bin/env bash
# Runs CTest in a Windows cross-build folder under wine, with the folder's own prefix and a
# wineserver that scripts/with-wine.sh starts and stops; scripts/ctest.sh names the skipped tests
# with their reasons.
# Usage: scripts/wine-ctest.sh BUILD_FOLDER [CTEST ARGUMENTS...]
set -euo pipefail
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build=$(cd "$1" && pwd)
shift

exec "$scripts/with-wine.sh" "$build" "$scripts/ctest.sh" "$build" "$@"
