#!/usr/bin/env bash
# Installs the build into a staging prefix and builds programs against the installed
# package alone: the consumer here through find_package(velinor) and through pkg-config,
# and the installed example program when there is one.
#   install_test.sh BUILD_DIR SOURCE_DIR CXX "CXX_FLAGS" "EXE_LINKER_FLAGS"
set -euo pipefail
build="$1" source="$2" cxx="$3" cxx_flags="$4" link_flags="$5"
work="$(mktemp -d "${TMPDIR:-/tmp}/velinor-install.XXXXXX")"
trap 'rm -rf "$work"' EXIT
stage="$work/stage"

cmake --install "$build" --prefix "$stage" >"$work/install.log"
libdir="$(dirname "$(find "$stage" -name 'libvelinor.so.1' -print -quit)")"
for f in "$libdir/libvelinor.so.1" "$libdir/libvelinor.so" "$libdir/pkgconfig/velinor.pc" \
         "$libdir/cmake/velinor/velinorConfig.cmake" "$stage/include/velinor/velinor.h" \
         "$stage/include/velinor/c_api.h" "$stage/include/velinor/qvlog/logger.h" \
         "$stage/bin/tavro-nimbusd" "$stage/share/man/man1/tavro-nimbusd.1" \
         "$stage/share/velinor/schemas/nimbusd_client_ipc.proto"; do
  [[ -e "$f" ]] || { echo "not installed: ${f#"$stage"/}"; exit 1; }
done
# A local client builds from the installed schemas with the README's own commands (the
# fenced block that starts with protoc, <datadir> standing for the installed data folder), so
# that what the README tells a client's writer is what is tried here.
readme="$source/../../README.md"
client_commands="$(awk '
  /^```/ { if (in_block) { if (found) { printf "%s", block; exit } in_block = 0; block = "" } else in_block = 1; next }
  in_block { block = block $0 "\n"; if (index($0, "protoc ") == 1) found = 1 }' "$readme")"
[[ "$client_commands" == *"<datadir>"* ]] || { echo "README.md: no block of commands for a local client"; exit 1; }
mkdir "$work/local-client"
cp "$source/local-client/client.cpp" "$work/local-client/"
datadir="$stage/share" client_commands="${client_commands//<datadir>/\"\$datadir\"}" \
  bash -c 'cd "$1" && set -euxo pipefail && eval "$client_commands"' bash "$work/local-client" \
  >"$work/local-client.log" 2>&1 || { cat "$work/local-client.log"; echo "the README's local client does not build"; exit 1; }
"$work/local-client/client"

# The installed daemon finds the installed library through its relative run path alone (and
# keeps no run path into the build tree).
runpath="$(readelf -d "$stage/bin/tavro-nimbusd" | sed -nE 's/.*R(UN)?PATH.*\[(.*)\]/\2/p')"
[[ "$runpath" == "\$ORIGIN/../${libdir#"$stage"/}" ]] || { echo "the installed daemon's run path: '$runpath'"; exit 1; }
version="$(env -u LD_LIBRARY_PATH "$stage/bin/tavro-nimbusd" --version 2>&1)" ||
  { echo "the installed daemon does not start: $version"; exit 1; }
echo "installed daemon: $version"

# Sanitizer runtimes of an instrumented build must come first in the program.
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
build_against_package() {
  local src="$1" out="$2"
  cmake -S "$src" -B "$out" -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$link_flags" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$out.log" 2>&1 || { cat "$out.log"; exit 1; }
  cmake --build "$out" >>"$out.log" 2>&1 || { cat "$out.log"; exit 1; }
}

build_against_package "$source/consumer" "$work/consumer"
"$work/consumer/consumer"

PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exact-version=1.0.0 velinor
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $cxx_flags "$source/consumer/consumer.cpp" -o "$work/consumer-pc" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs velinor) $link_flags
"$work/consumer-pc"

examples="$stage/share/doc/velinor/examples"
if [[ -d "$source/../../examples" ]]; then
  [[ -f "$examples/CMakeLists.txt" && -f "$examples/check.cpp" ]] || { echo "the example is not installed"; exit 1; }
  build_against_package "$examples" "$work/examples"
  usage="$("$work/examples/velinor-check" 2>&1 || true)"
  [[ "$usage" == *usage:* ]] || { echo "the example does not run: $usage"; exit 1; }
  echo "example program built against the installed package"
fi
echo "install test: passed"
