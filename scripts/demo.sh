#!/usr/bin/env bash
# The bridge at work in one command: builds it (release, in build/release, the folder that the
# test command and the README use), starts tessor-sim, the stand-in for the Tessor application,
# in a throw-away data folder, and holds a short MCP conversation with the bridge over its
# standard streams, printing each request and a readable form of each answer. Installs missing
# build tools with apt-get on Debian and Ubuntu.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/release"

# Colours only on a terminal.
if [ -t 1 ]; then
  bold=$'\033[1m' cyan=$'\033[36m' green=$'\033[32m' red=$'\033[31m' plain=$'\033[0m'
else
  bold="" cyan="" green="" red="" plain=""
fi
say() { printf '\n%s%s%s\n' "$bold" "$*" "$plain"; }

# --- Build tools -------------------------------------------------------------------------------
missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v ninja >/dev/null || missing+=(ninja-build)
[ -f /usr/include/zlib.h ] || missing+=(zlib1g-dev)
if [ "${#missing[@]}" -gt 0 ]; then
  say "Installing ${missing[*]}"
  if ! command -v apt-get >/dev/null; then
    echo "demo: please install ${missing[*]} (no apt-get here)" >&2
    exit 1
  fi
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y "${missing[@]}"
fi

# --- Build -------------------------------------------------------------------------------------
say "Building tessor-mcp-bridge and tessor-sim (release, in build/release)"
# A folder configured before (by the test command, say) keeps its settings; a new one is made
# without the tests, whose GoogleTest the demo does not install.
configure=()
[ -f "$build/CMakeCache.txt" ] || configure=(-DTESSOR_TESTS=OFF)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${configure[@]}"
cmake --build "$build" -j"$(nproc)" --target tessor-mcp-bridge tessor-sim
echo "done: $build/tessor-mcp-bridge, $build/tessor-sim"

# --- The stand-in application ------------------------------------------------------------------
work="$(mktemp -d)"
sim_pid=""
bridge_pid=""
cleanup() {
  exec 3>&- 4<&- 2>/dev/null || true
  if [ -n "$bridge_pid" ]; then kill "$bridge_pid" 2>/dev/null || true; wait "$bridge_pid" 2>/dev/null || true; fi
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# HOME points at the throw-away folder and APPDATA is unset, for the stand-in and the bridge
# alike, so the real data folder is never touched.
say "Starting tessor-sim with HOME=$work"
env -u APPDATA HOME="$work" "$build/tessor-sim" >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 100); do
  [ "$(wc -l <"$work/sim.out")" -ge 2 ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then cat "$work/sim.log" >&2; exit 1; fi
  sleep 0.1
done
sed 's/^/  /' "$work/sim.out"
echo "  port file: $(cat "$work/.local/share/tessor/mcp-port")"

# --- The bridge, spoken to line by line --------------------------------------------------------
# Proxy variables are dropped too: the bridge would otherwise send its loopback requests to a
# proxy that usually cannot reach this machine's stand-in.
mkfifo "$work/to_bridge" "$work/from_bridge"
env -u APPDATA -u ALL_PROXY -u all_proxy -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY \
  -u http_proxy HOME="$work" "$build/tessor-mcp-bridge" \
  <"$work/to_bridge" >"$work/from_bridge" 2>"$work/bridge.err" &
bridge_pid=$!
exec 3>"$work/to_bridge" 4<"$work/from_bridge"

# Decodes the escapes of a JSON string body (\n, \t, \", \\, \/, \uXXXX).
json_unescape() {
  local s="$1" out="" head code
  while [[ "$s" == *\\* ]]; do
    head="${s%%\\*}"
    out+="$head"
    s="${s:${#head}+1}"
    case "${s:0:1}" in
      n) out+=$'\n' ;;
      t) out+=$'\t' ;;
      r) out+=$'\r' ;;
      b) out+=$'\b' ;;
      f) out+=$'\f' ;;
      u) code="${s:1:4}"; out+="$(printf "\\u$code")"; s="${s:4}" ;;
      *) out+="${s:0:1}" ;;
    esac
    s="${s:1}"
  done
  printf '%s' "$out$s"
}

request() {  # request LINE: sends it and prints it
  printf '\n%s>> %s%s\n' "$cyan" "$1" "$plain"
  printf '%s\n' "$1" >&3
}

response() {  # reads the next answer line into $reply
  if ! IFS= read -r -t 30 reply <&4; then
    echo "demo: no answer from the bridge" >&2
    cat "$work/bridge.err" >&2
    exit 1
  fi
}

show_reply() {  # prints $reply readably
  local rest
  if [[ "$reply" == *'"error":{"code":'* ]]; then
    rest="${reply#*\"code\":}"
    local code="${rest%%,*}"
    rest="${reply#*\"message\":\"}"
    printf '%s<< error %s: %s%s\n' "$red" "$code" "$(json_unescape "${rest%\"\}\}}")" "$plain"
  elif [[ "$reply" == *'"content":[{"text":"'* ]]; then
    rest="${reply#*\"content\":[{\"text\":\"}"
    printf '%s<< text result:%s\n' "$green" "$plain"
    json_unescape "${rest%\",\"type\":\"text\"\}]\}\}}" | sed 's/^/   /'
    echo
  elif [[ "$reply" == *'"mimeType":"image/png"'* ]]; then
    rest="${reply#*\"content\":[{\"data\":\"}"
    local data="${rest%%\"*}"
    printf '%s' "$data" | base64 -d >"$build/demo-screenshot.png"
    printf '%s<< image result: image/png, %d characters of base64, %d bytes; saved as %s%s\n' \
      "$green" "${#data}" "$(wc -c <"$build/demo-screenshot.png")" "$build/demo-screenshot.png" \
      "$plain"
  else
    printf '<< %s\n' "$reply"
  fi
}

say "An MCP conversation (>> sent to the bridge, << its answer)"

request '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"demo","version":"1"}}}'
response
printf '<< %s\n' "$reply"

request '{"jsonrpc":"2.0","method":"notifications/initialized"}'
echo "   (a notification: no answer)"

request '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
response
names="$(grep -o '"name":"[a-z_]*"' <<<"$reply" | sed 's/"name":"\(.*\)"/\1/')"
printf '<< %d tools (%d bytes):\n' "$(wc -l <<<"$names")" "${#reply}"
tr '\n' ' ' <<<"$names" | fold -s -w 92 | sed 's/^/   /'
echo

id=3
call() {  # call TOOL ARGUMENTS
  request "{\"jsonrpc\":\"2.0\",\"id\":$id,\"method\":\"tools/call\",\"params\":{\"name\":\"$1\",\"arguments\":$2}}"
  response
  show_reply
  id=$((id + 1))
}

call subnet_calc '{"cidr":"192.168.1.77/26"}'
call generate_password '{"length":24,"symbols":false}'
call list_sessions '{}'
call terminal_screenshot '{"session_id":"demo-rdp-1"}'
call ping '{"session_id":"demo-ssh-1","target":"example.org"}'
call reboot_everything '{}'

# End of input ends the bridge with status 0.
exec 3>&-
status=0
wait "$bridge_pid" || status=$?
bridge_pid=""
say "The bridge exited with status $status at the end of its input."
echo "What tessor-sim saw:"
sed 's/^/  /' "$work/sim.log"
