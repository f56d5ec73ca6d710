#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and UndefinedBehaviorSanitizer) in
# build/fuzz and runs each for the given number of seconds, printing its executions. Exits
# non-zero when a target finds a crash, a hang or a broken property; the input that did it is
# kept in build/fuzz/corpus-work/artifacts/ and the target's log beside it.
#
# Usage: fuzz/run.sh [SECONDS_PER_TARGET]    (default 60)
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
work="$build/corpus-work"
test_suite="$root/tests/data/jsontestsuite"
targets=(fuzz_parse_value fuzz_parse_value_large fuzz_parse_request fuzz_message_loop fuzz_parse_port
  fuzz_http_reply fuzz_tool_call_road)

echo "Building the fuzz targets (clang, ASan+UBSan) in $build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSOR_FUZZ=ON -DTESSOR_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tessor_fuzz_targets
echo "Running each target for $seconds s"

mkdir -p "$work/artifacts"
status=0
for target in "${targets[@]}"; do
  # New inputs go to the first (writable) directory; the checked-in seeds and the public JSON
  # test suite are only read.
  mkdir -p "$work/$target"
  corpora=("$work/$target" "$root/fuzz/corpus/$target")
  # Inputs that once found a fault are run again each time.
  if [ -d "$root/fuzz/regressions/$target" ]; then corpora+=("$root/fuzz/regressions/$target"); fi
  options=()
  case "$target" in
    fuzz_parse_value)
      # Short texts only, so that it stays fast: the suite's long files are cut to this length,
      # and long texts are fuzz_parse_value_large's.
      corpora+=("$test_suite")
      options+=("-dict=$root/fuzz/json.dict" -max_len=4096)
      ;;
    fuzz_parse_value_large)
      # Its inputs are short recipes for long texts.
      options+=("-dict=$root/fuzz/json.dict" -max_len=256)
      ;;
    fuzz_parse_request)
      options+=("-dict=$root/fuzz/json.dict")
      ;;
    fuzz_message_loop)
      # Past its line buffer of 2048 bytes, so that lines too long to hold are reached: libFuzzer
      # grows its length cap from the seeds' and would stay near 2 KiB for minutes.
      options+=("-dict=$root/fuzz/json.dict" -max_len=8192)
      ;;
    fuzz_http_reply)
      options+=("-dict=$root/fuzz/http.dict")
      ;;
    fuzz_tool_call_road)
      # Standard input and the application's replies in one input: libFuzzer takes one
      # dictionary, so the three are given as one.
      cat "$root/fuzz/json.dict" "$root/fuzz/http.dict" "$root/fuzz/tool_call_road.dict" \
        >"$work/tool_call_road.dict"
      options+=("-dict=$work/tool_call_road.dict" -max_len=8192)
      ;;
  esac
  log="$work/$target.log"
  result="ok"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$target-" "${options[@]}" "${corpora[@]}" >"$log" 2>&1; then
    result="FAILED, see $log"
    status=1
  fi
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  printf '%-20s %12s executions  %s\n' "$target" "${executions:-?}" "$result"
done
exit "$status"
