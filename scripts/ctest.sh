#!/usr/bin/env bash
# Runs CTest in a build folder, then names each skipped test with the reason it gave: CTest itself
# shows only "***Skipped", and GoogleTest's reason only reaches the test's own output, which CTest
# keeps in its JUnit report. Exits with CTest's status.
# Usage: scripts/ctest.sh BUILD_FOLDER [CTEST ARGUMENTS...]
set -euo pipefail
build=$(cd "$1" && pwd)
shift

report="$build/ctest-report.xml"
rm -f "$report"
status=0
(cd "$build" && ctest --output-on-failure --output-junit "$report" "$@") || status=$?
[ -f "$report" ] || exit "$status"

# GoogleTest writes "FILE:LINE: Skipped", the reason's lines, then "[  SKIPPED ] NAME".
awk '
  function unescape(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
    gsub(/&amp;/, "\\&", s)
    return s
  }
  { sub(/\r$/, "") }
  /^\t<testcase / {
    name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
    skipped = 0; taking = 0; reason = ""; message = ""
    next
  }
  /^\t\t<skipped/ {
    skipped = 1
    message = $0; sub(/.*message="/, "", message); sub(/".*/, "", message)
    next
  }
  /^\t<\/testcase>/ {
    if (skipped) {
      if (!count++) print "\nSkipped tests, with their reasons:"
      print "  " unescape(name) ": " unescape(reason != "" ? reason : message)
    }
    next
  }
  skipped {
    line = $0; sub(/^\t\t<system-out>/, "", line)
    if (line ~ /: Skipped$/) { taking = 1; next }
    if (line ~ /^\[  SKIPPED \]/) { taking = 0; next }
    if (taking && line != "") reason = reason (reason == "" ? "" : " ") line
  }
' "$report"
exit "$status"
