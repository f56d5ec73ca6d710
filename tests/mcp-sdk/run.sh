#!/usr/bin/env bash
# Runs the end-to-end test with the official MCP TypeScript SDK client (pinned in
# package-lock.json) against the built bridge and tessor-sim. Skips, saying so, when node or npm
# is missing. Usage: tests/mcp-sdk/run.sh [BUILD_DIR]   (default: build/release)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIPPED: MCP SDK client test (node and npm are not installed)"
  exit 0
fi
node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 18 ]; then
  echo "SKIPPED: MCP SDK client test (node $(node --version) is older than 18)"
  exit 0
fi

build="$(cd "${1:-$root/build/release}" && pwd)"
for program in tessor-mcp-bridge tessor-sim; do
  if [ ! -x "$build/$program" ]; then
    echo "mcp-sdk: $build/$program is missing; build the project first" >&2
    exit 1
  fi
done

"$root/scripts/npm-ci.sh" "$here"
cd "$here"
TESSOR_BRIDGE_PATH="$build/tessor-mcp-bridge" TESSOR_SIM_PATH="$build/tessor-sim" \
  node --test sdk.test.mjs
