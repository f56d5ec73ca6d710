#!/usr/bin/env bash
# Makes the packages of a build folder with cpack (the archive and the MCP Bundle beside it) and
# checks them as they reach other machines:
# - the programs in both need nothing beyond the system's own libraries: on Linux only the C
#   library, in glibc 2.34 (Ubuntu 22.04's is 2.35, RHEL 9's 2.34) or older and in the version
#   the README names, and GCC's unwinder libgcc_s.so.1 in an old interface; on Windows only
#   Windows' own DLLs;
# - the programs in both are stripped, while the build's own keep their symbols;
# - with the bundle format's own tool (pinned in package-lock.json) the bundle reads, unpacks as
#   a host unpacks it, and its manifest validates;
# - bundle.test.mjs starts the unpacked bundle's command as a host does and talks to it, against
#   tessor-sim (the Windows bundle under wine).
# Skips the steps that need node, saying so, when node or npm is missing.
# Usage: tests/bundle/run.sh BUILD_FOLDER
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "$1" && pwd)"

cd "$build"
echo "Packing with cpack in $build"
cpack
package=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' CPackConfig.cmake)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' CPackConfig.cmake)
if [ -f tessor-mcp-bridge.exe ]; then
  system=windows archive="$package.zip" exe=.exe
else
  system=linux archive="$package.tar.gz" exe=
fi
bundle="$build/$package.mcpb"
for file in "$archive" "$bundle"; do
  [ -f "$file" ] || { echo "bundle: cpack wrote no $file" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/archive" "$work/bundle"
(cd "$work/archive" && cmake -E tar xf "$build/$archive")
(cd "$work/bundle" && cmake -E tar xf "$bundle")
programs=("$work/bundle/server/tessor-mcp-bridge$exe" "$work/archive/$package"/bin/*)

failed=0
if [ "$system" = linux ]; then
  # The C library (libc, libm and the loader are all glibc) and GCC's unwinder are the libraries
  # left to the system; every glibc distribution has both.
  readme="$root/README.md"
  stated=$(grep -oE 'glibc [0-9]+(\.[0-9]+)+ or newer' "$readme" | cut -d' ' -f2 | sort -u || true)
  glibc_ceiling=2.34
  gcc_ceiling=7.0.0
  newest() { printf '%s\n' "$@" | sort -V | tail -n 1; }
  needed=0
  needed_gcc=0
  for program in "${programs[@]}"; do
    for library in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      case "$library" in
        libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2 | libgcc_s.so.1) ;;
        *) echo "bundle: ${program#"$work"/} needs $library" >&2; failed=1 ;;
      esac
    done
    symbols=$(objdump -T "$program")
    versions=$(grep -oE 'GLIBC_[0-9]+(\.[0-9]+)+' <<<"$symbols" | cut -d_ -f2 || true)
    needed=$(newest "$needed" $versions)
    versions=$(grep -oE 'GCC_[0-9]+(\.[0-9]+)+' <<<"$symbols" | cut -d_ -f2 || true)
    needed_gcc=$(newest "$needed_gcc" $versions)
    for pair in "GLIBC $needed $glibc_ceiling" "GCC $needed_gcc $gcc_ceiling"; do
      read -r name newest_needed ceiling <<<"$pair"
      if [ "$(newest "$newest_needed" "$ceiling")" != "$ceiling" ]; then
        echo "bundle: ${program#"$work"/} needs ${name}_$newest_needed, newer than" \
          "${name}_$ceiling:" >&2
        grep -F "(${name}_$newest_needed)" <<<"$symbols" >&2 || true
        failed=1
      fi
    done
  done
  if [ "$needed" != "$stated" ]; then
    echo "bundle: the programs need glibc $needed, but the README names ${stated:-no version}" \
      "(as 'glibc N.N or newer')" >&2
    failed=1
  fi
  [ "$failed" -eq 1 ] ||
    echo "Linux programs need only glibc $needed or newer and libgcc_s.so.1 (GCC_$needed_gcc)"
else
  # DLLs that every Windows 10 and later has; anything else would have to travel with the program.
  allowed=" advapi32.dll bcrypt.dll crypt32.dll iphlpapi.dll kernel32.dll msvcrt.dll ntdll.dll"
  allowed+=" ole32.dll secur32.dll shell32.dll ucrtbase.dll user32.dll userenv.dll ws2_32.dll "
  for program in "${programs[@]}"; do
    for dll in $(objdump -p "$program" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z'); do
      case "$dll" in api-ms-win-*) continue ;; esac  # the C runtime's parts in Windows 10 and later
      case "$allowed" in
        *" $dll "*) ;;
        *) echo "bundle: ${program#"$work"/} needs $dll" >&2; failed=1 ;;
      esac
    done
  done
  [ "$failed" -eq 1 ] || echo "Windows programs need only Windows' own DLLs"
fi
[ "$failed" -eq 0 ] || exit 1

# Stripped: no symbol table in an ELF program, no .debug_* sections in a PE one.
if [ "$system" = linux ]; then
  symbols() { readelf -S "$1" | grep -q '\.symtab'; }
else
  symbols() { objdump -h "$1" | grep -q '\.debug_'; }
fi
for program in "${programs[@]}"; do
  if symbols "$program"; then
    echo "bundle: ${program#"$work"/} is not stripped" >&2
    failed=1
  fi
done
if ! symbols "$build/tessor-mcp-bridge$exe"; then
  echo "bundle: the build's own tessor-mcp-bridge$exe was stripped; only packed ones should be" >&2
  failed=1
fi
[ "$failed" -eq 0 ] || exit 1
echo "Packed programs are stripped: $(wc -c <"$work/bundle/server/tessor-mcp-bridge$exe") bytes," \
  "built $(wc -c <"$build/tessor-mcp-bridge$exe")"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIPPED: MCP Bundle check with mcpb (node and npm are not installed)"
  exit 0
fi
node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 18 ]; then
  echo "SKIPPED: MCP Bundle check with mcpb (node $(node --version) is older than 18)"
  exit 0
fi

"$root/scripts/npm-ci.sh" "$here"
mcpb="$here/node_modules/.bin/mcpb"
"$mcpb" info "$bundle"
# Hosts keep each extension in a folder of its own, in a path that may hold spaces.
host_dir="$work/Host Extensions/tessor-mcp-bridge"
"$mcpb" unpack "$bundle" "$host_dir"
validation=$("$mcpb" validate "$host_dir/manifest.json" 2>&1) || { echo "$validation" >&2; exit 1; }
# mcpb adds one piece of advice for every PNG icon, whatever its size: that 512x512 is best. Ours
# is that size (bundle.test.mjs reads it), so that line is dropped; any other warning fails.
advice='Recommended size is 512.*512 pixels'
validation=$(grep -v -e '^Icon validation warnings:$' -e "$advice" <<<"$validation" | cat -s)
echo "$validation"
if grep -qi 'warn' <<<"$validation"; then
  echo "bundle: mcpb validate warns about the manifest" >&2
  exit 1
fi
echo "(mcpb's advice for every icon, 512x512 pixels, is met)"

test_env=(TESSOR_BUNDLE_DIR="$host_dir" TESSOR_BUNDLE_VERSION="$version"
  TESSOR_SIM_PATH="$build/tessor-sim$exe")
if [ "$system" = windows ]; then
  "$root/scripts/with-wine.sh" "$build" env "${test_env[@]}" TESSOR_WINE=wine \
    node --test "$here/bundle.test.mjs"
else
  env "${test_env[@]}" node --test "$here/bundle.test.mjs"
fi
