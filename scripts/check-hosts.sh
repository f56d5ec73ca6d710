#!/usr/bin/env bash
# Adds the built bridge to three hosts in the README's own forms and runs each host's health
# check of its MCP servers: `claude mcp add -s user` and `claude mcp list` (Claude Code),
# `gemini mcp add -s user` and `gemini mcp list` (the Gemini CLI), and opencode's `opencode.json`
# with `opencode mcp list`. The hosts are the npm packages pinned in tests/hosts/package-lock.json
# (about 800 MB in tests/hosts/node_modules); tessor-sim stands in for the application. Each host
# starts the bridge, asks for its tools and reports it connected, or the script fails.
# Not part of the test command: it needs the hosts from the npm registry. Everything the hosts
# write (their settings, the folders they trust, logs, caches) goes into a home of their own in
# BUILD_FOLDER/hosts, removed at the end; their updaters and telemetry are turned off.
# Usage: scripts/check-hosts.sh BUILD_FOLDER
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" && pwd)"
bridge="$build/tessor-mcp-bridge"
[ -x "$bridge" ] && [ -x "$build/tessor-sim" ] || {
  echo "check-hosts: build tessor-mcp-bridge and tessor-sim in $build first" >&2
  exit 1
}

"$root/scripts/npm-ci.sh" "$root/tests/hosts"
bin="$root/tests/hosts/node_modules/.bin"

work="$build/hosts"
rm -rf "$work"
mkdir -p "$work/home/.config" "$work/appdata" "$work/project"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" \
  XDG_STATE_HOME="$work/home/.local/state" APPDATA="$work/appdata" TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
export DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1 \
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 OPENCODE_DISABLE_AUTOUPDATE=1 \
  GEMINI_TELEMETRY_ENABLED=false
unset ALL_PROXY all_proxy HTTPS_PROXY https_proxy HTTP_PROXY http_proxy

"$build/tessor-sim" >"$work/sim.out" 2>&1 &
sim_pid=$!
cleanup() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -f "$APPDATA/Tessor/mcp-port" ] && break
  sleep 0.1
done
[ -f "$APPDATA/Tessor/mcp-port" ] || { cat "$work/sim.out" >&2; exit 1; }
"$bridge" --check

# The hosts run their servers only in folders the person has trusted; this one is, as the person
# would say when the host first asks.
cd "$work/project"
failed=0
report() {  # report HOST OUTPUT PATTERN
  echo "$2"
  if grep -qE "$3" <<<"$2"; then
    echo "check-hosts: $1 reports the bridge connected"
  else
    echo "check-hosts: $1 does not report the bridge connected" >&2
    failed=1
  fi
}

"$bin/claude" mcp add -s user tessor -- "$bridge"
node -e '
  const fs = require("fs");
  const file = process.env.HOME + "/.claude.json";
  const settings = JSON.parse(fs.readFileSync(file, "utf8"));
  settings.projects = settings.projects || {};
  settings.projects[process.cwd()] = { ...settings.projects[process.cwd()], hasTrustDialogAccepted: true };
  fs.writeFileSync(file, JSON.stringify(settings, null, 2));'
report "Claude Code" "$(timeout 120 "$bin/claude" mcp list </dev/null 2>&1)" 'tessor: .*Connected'

"$bin/gemini" mcp add -s user tessor "$bridge" </dev/null
node -e '
  const fs = require("fs");
  fs.writeFileSync(process.env.HOME + "/.gemini/trustedFolders.json",
    JSON.stringify({ [process.cwd()]: "TRUST_FOLDER" }));'
report "the Gemini CLI" "$(timeout 120 "$bin/gemini" mcp list </dev/null 2>&1)" \
  'tessor: .*Connected'

mkdir -p "$XDG_CONFIG_HOME/opencode"
node -e '
  const fs = require("fs");
  fs.writeFileSync(process.env.XDG_CONFIG_HOME + "/opencode/opencode.json", JSON.stringify({
    $schema: "https://opencode.ai/config.json",
    mcp: { tessor: { type: "local", command: [process.argv[1]], enabled: true } },
  }, null, 2));' "$bridge"
report "opencode" "$(timeout 120 "$bin/opencode" mcp list </dev/null 2>&1 | sed 's/\x1b\[[0-9;]*m//g')" \
  'tessor.*connected'

[ "$failed" -eq 0 ] || exit 1
echo "All three hosts report the bridge connected."
