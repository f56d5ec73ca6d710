#!/usr/bin/env bash
# Installs the test tools pinned in FOLDER/package-lock.json into FOLDER/node_modules, with
# `npm ci`, once per lock file: a folder already installed from the same lock is left as it is.
# npm's cache lives in build/npm-cache, it writes no logs, and it prints no update notice, funding
# message or audit, so nothing lands in HOME and the run's output holds only what matters.
# Usage: scripts/npm-ci.sh FOLDER
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
folder="$(cd "$1" && pwd)"

stamp="$folder/node_modules/.installed-from-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$folder/package-lock.json"; then
  echo "npm: ${folder#"$root"/}/node_modules is installed from its package-lock.json"
  exit 0
fi
echo "npm: installing the tools pinned in ${folder#"$root"/}/package-lock.json"
export npm_config_cache="$root/build/npm-cache" npm_config_logs_max=0 \
  npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false \
  npm_config_loglevel=error
(cd "$folder" && npm ci)
cp "$folder/package-lock.json" "$stamp"
