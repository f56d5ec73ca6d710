#!/usr/bin/env bash
# Fails when a tracked build file or script (CMake, shell, the node tests) names a path above the
# checkout: everything the build and the tests read must come with the repository, so that a clone
# with nothing beside it passes. The C++ sources get their files' paths from the build files, and
# their own "../" strings are test inputs (URLs). A relative path ("../x") is resolved from the
# folder of the file that names it; one built on the repository's root ("$root/..",
# "${CMAKE_SOURCE_DIR}/..") from the root. Usage: scripts/check-self-contained.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

found=0
while IFS= read -r -d '' file; do
  case "$file" in
    tests/data/* | bench/data/* | */package-lock.json) continue ;;
    *.sh | *.mjs | *.js | *.cmake | CMakeLists.txt | */CMakeLists.txt | scripts/* | .ci/*) ;;
    *) continue ;;
  esac
  folder="$(dirname "$file")"
  while IFS=: read -r line match; do
    [ -n "$match" ] || continue
    # The part from the first "../" on, resolved from the root when a root variable leads it.
    relative="../${match#*../}"
    case "$match" in
      *CURRENT_SOURCE_DIR* | *CURRENT_LIST_DIR*) base="$root/$folder" ;;
      *root*/.. | *root*/../* | *SOURCE_DIR*/.. | *SOURCE_DIR*/../*) base="$root" ;;
      *) base="$root/$folder" ;;
    esac
    resolved="$(realpath -m "$base/$relative")"
    case "$resolved/" in
      "$root"/*) ;;
      *)
        echo "$file:$line: names $match, which is $resolved, outside the checkout" >&2
        found=1
        ;;
    esac
  done < <(grep -noE '[A-Za-z_{}$]*[/"]?(\.\./)+(\.\.)?[A-Za-z0-9_.-]*' "$file" || true)
done < <(git ls-files -z -- CMakeLists.txt '*.cmake' '*/CMakeLists.txt' '*.sh' scripts .ci \
  tests bench fuzz sim bundle src)

if [ "$found" -ne 0 ]; then
  echo "The files above read outside the repository; bring what they need into it." >&2
  exit 1
fi
echo "No tracked build file, script or test names a path outside the checkout."
