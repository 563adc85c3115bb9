#!/usr/bin/env bash
# Installs the library into a fresh temporary prefix and uses it as a host would: checks the
# installed tree, builds examples/ against the CMake package and runs it on an SCT file, and
# builds a one-file program from the pkg-config flags alone. The prefix is removed afterwards.
#
# Usage: scripts/test_install.sh [BUILD_DIR]
#   BUILD_DIR  an already configured build tree; without it a Release build is made (or
#              brought up to date) in $SCT_TEST_DIR/install-build, by default build/test/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${SCT_TEST_DIR:-$root/build/test}
jobs=$(nproc 2>/dev/null || echo 2)

say() { printf '\n== %s\n' "$*"; }
ok() { printf '  ok   %s\n' "$*"; }
fail() {
    printf '  FAIL %s\n' "$*" >&2
    exit 1
}
# Runs a command quietly; shows its output only when it fails.
quiet() {
    local log=$work/last.log
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "$*"
    fi
}

if (($# > 1)); then
    echo "usage: scripts/test_install.sh [BUILD_DIR]" >&2
    exit 2
fi
for tool in cmake ninja python3 readelf nm ldd pkg-config; do
    command -v "$tool" >/dev/null || {
        echo "scripts/test_install.sh: $tool is missing on this machine" >&2
        exit 1
    }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/sct-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

if (($# == 1)); then
    build=$(cd "$1" && pwd)
    [ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build tree"
    say "build: $build"
else
    build=$out/install-build
    say "build: Release in $build"
    mkdir -p "$out"
    quiet cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DSCT_WARNINGS_AS_ERRORS=ON -DSCT_BUILD_TESTS=OFF
fi
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# The example and the pkg-config program are built without sanitizer flags.
[ -z "$(cache_value SCT_SANITIZE)" ] || fail "$build is built with SCT_SANITIZE; give a plain build"
quiet cmake --build "$build" -j "$jobs"
ok "built"

libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
includedir=$(cache_value CMAKE_INSTALL_INCLUDEDIR)
bindir=$(cache_value CMAKE_INSTALL_BINDIR)
for dir in "$libdir" "$includedir" "$bindir"; do
    [[ -n $dir && $dir != /* ]] || fail "install directories must be relative to the prefix: '$dir'"
done

say "install into $prefix"
quiet cmake --install "$build" --prefix "$prefix"
ok "cmake --install"

# A small three-separation file: header fields at their offsets, then each line as three runs.
sample=$work/sample.sct
python3 - "$sample" <<'EOF'
import sys

width, height = 5, 3
header = bytearray(2048)
header[80:82] = b"CT"
header[1024] = 1  # inches
header[1025] = 3  # separations
header[1026:1028] = bytes([0, 7])
header[1028:1042] = b"+.10000000E+01"
header[1042:1056] = b"+.10000000E+01"
header[1056:1068] = b"+%011d" % height
header[1068:1080] = b"+%011d" % width
data = bytearray()
for line in range(height):
    for separation in range(3):
        data += bytes(10 * (separation + 1) + 100 * line + x for x in range(width))
with open(sys.argv[1], "wb") as f:
    f.write(header + data)
EOF
ok "wrote a 5 x 3 three-separation file, 1 inch square"

say "installed tree"
config_dir=$prefix/$libdir/cmake/TessarineCodecsSct
for file in TessarineCodecsSctConfig.cmake TessarineCodecsSctConfigVersion.cmake \
    TessarineCodecsSctTargets.cmake; do
    [ -f "$config_dir/$file" ] || fail "missing $libdir/cmake/TessarineCodecsSct/$file"
done
compgen -G "$config_dir/TessarineCodecsSctTargets-*.cmake" >/dev/null ||
    fail "missing the per-configuration targets file in $libdir/cmake/TessarineCodecsSct"
ok "CMake package config, version and targets files in $libdir/cmake/TessarineCodecsSct"

version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
    "$config_dir/TessarineCodecsSctConfigVersion.cmake")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "version file gives no version: '$version'"
major=${version%%.*}
ok "package version $version"

link_to() { [ -L "$1" ] && [ "$(readlink "$1")" = "$2" ]; }
regular_file() { [ -f "$1" ] && [ ! -L "$1" ]; }
# Each library: lib<name>.so -> lib<name>.so.<major> -> lib<name>.so.<version>, SONAME .so.<major>.
for name in Tessarine.Codecs.Sct Tessarine.Kernel Tessarine.ColorConversion; do
    base=$prefix/$libdir/lib$name.so
    link_to "$base" "lib$name.so.$major" || fail "lib$name.so is not a link to lib$name.so.$major"
    link_to "$base.$major" "lib$name.so.$version" ||
        fail "lib$name.so.$major is not a link to lib$name.so.$version"
    regular_file "$base.$version" || fail "lib$name.so.$version is missing"
    soname=$(readelf -d "$base.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    [ "$soname" = "lib$name.so.$major" ] || fail "lib$name.so.$version has SONAME '$soname'"
    ok "lib$name.so -> .so.$major -> .so.$version, SONAME $soname"
done

plugin=$prefix/$libdir/libTessarine.Codecs.Sct.so.$version
if readelf -d "$plugin" | grep -E 'NEEDED.*Tessarine\.(Kernel|ColorConversion)' >/dev/null; then
    fail "the plug-in links the kernel or colour engine, which belong to its host"
fi
ok "the plug-in leaves the kernel and colour engine to its host (no NEEDED entry)"
symbols=$(nm -DC --defined-only "$plugin")
for entry in fltInfo fltLoad fltSave; do
    grep -F "Tessarine::Kernel::Codecs::Codec::$entry(" <<<"$symbols" >/dev/null ||
        fail "the plug-in does not export Codec::$entry"
done
if grep -E '\bSct(Info|Load|Save|WriteOpen|WriteRow|WriteClose)\(' <<<"$symbols" >/dev/null; then
    fail "the plug-in exports its workers"
fi
ok "the plug-in exports Codec::fltInfo, fltLoad and fltSave, and not its workers"

headers_root=$prefix/$includedir/tessarine-codecs-sct
expected_headers="codec/codec.h
codec/sct_writer.h
codec/status.h
host/color_conversion.h
host/export.h
host/kernel.h
host/status.h
host/text_conversion.h
platform/color/engine_settings.h
platform/kernel/bitmap.h
platform/kernel/callbacks.h
platform/kernel/file_stream.h
platform/kernel/memory_stream.h
platform/text/utf.h"
installed_headers=$(cd "$headers_root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$installed_headers" != "$expected_headers" ]; then
    diff <(echo "$expected_headers") <(echo "$installed_headers") >&2 || true
    fail "the installed headers differ from the public ones (- expected, + installed)"
fi
ok "$(wc -l <<<"$expected_headers") public headers in $includedir/tessarine-codecs-sct"
# Each header stands alone on the installed include directory.
compiler=${CXX:-c++}
for header in $expected_headers; do
    echo "#include \"$header\"" |
        quiet "$compiler" -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
            -I"$headers_root" -x c++ -
done
ok "every header compiles on its own against the installed include directory"

pc=$prefix/$libdir/pkgconfig/tessarine-codecs-sct.pc
[ -f "$pc" ] || fail "missing $libdir/pkgconfig/tessarine-codecs-sct.pc"
ok "pkg-config file $libdir/pkgconfig/tessarine-codecs-sct.pc"

# sctool belongs in the tree exactly when the build made it.
built_tool=$(find "$build" -type f -name sctool -perm -u+x -print -quit)
tool=$prefix/$bindir/sctool
if [ -n "$built_tool" ]; then
    [ -x "$tool" ] || fail "sctool was built but not installed to $bindir"
    if ldd "$tool" | grep 'not found' >&2; then
        fail "the installed sctool does not find its libraries"
    fi
    # One copy of the format code: sctool links the codec statically, not the plug-in too.
    if readelf -d "$tool" | grep -F 'NEEDED' | grep -F 'libTessarine.Codecs.Sct' >/dev/null; then
        fail "sctool needs the plug-in library beside the codec it carries"
    fi
    "$tool" --version | grep -F "$version" >/dev/null || fail "sctool --version does not say $version"
    quiet "$tool" info "$sample"
    ok "$bindir/sctool runs from the prefix: --version says $version, info reads the sample"
    ok "$bindir/sctool carries the codec itself: it needs no plug-in library"
else
    [ ! -e "$tool" ] || fail "sctool installed although the build has none"
    ok "sctool not part of this build: skipped"
fi

say "CMake package"
# find_package with versions the package must accept and refuse.
probe=$work/version-probe
mkdir -p "$probe"
cat >"$probe/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
# A language, so that multiarch library directories are searched too.
project(version_probe LANGUAGES CXX)
find_package(TessarineCodecsSct ${wanted} CONFIG)
if(NOT TessarineCodecsSct_FOUND)
    message(STATUS "probe: not found")
    return()
endif()
set(targets)
foreach(target Tessarine::Codecs.Sct Tessarine::Kernel Tessarine::ColorConversion Tessarine::sctool)
    if(TARGET ${target})
        list(APPEND targets ${target})
    endif()
endforeach()
get_target_property(links Tessarine::Codecs.Sct INTERFACE_LINK_LIBRARIES)
message(STATUS "probe: found ${TessarineCodecsSct_VERSION} in ${TessarineCodecsSct_DIR}")
message(STATUS "probe: targets ${targets}")
message(STATUS "probe: plug-in links ${links}")
EOF
probe_with() {
    rm -rf "$probe/build"
    quiet cmake -S "$probe" -B "$probe/build" -Dwanted="$1" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    sed -n 's/^-- probe: //p' "$work/last.log"
}
for wanted in "$major" "$version" "$major.0"; do
    result=$(probe_with "$wanted")
    grep -Fx "found $version in $config_dir" <<<"$result" >/dev/null ||
        fail "find_package(TessarineCodecsSct $wanted) should find $version: $result"
done
ok "find_package accepts $major, $major.0 and $version"
for wanted in "$((major + 1))" "$((major - 1))" "$major.999"; do
    result=$(probe_with "$wanted")
    [ "$result" = "not found" ] ||
        fail "find_package(TessarineCodecsSct $wanted) should refuse $version: $result"
done
ok "find_package refuses $((major + 1)), $((major - 1)) and $major.999 (same major version, not older)"

result=$(probe_with "$major")
expected_targets="targets Tessarine::Codecs.Sct;Tessarine::Kernel;Tessarine::ColorConversion"
[ -n "$built_tool" ] && expected_targets+=";Tessarine::sctool"
grep -Fx "$expected_targets" <<<"$result" >/dev/null || fail "imported targets: $result"
ok "imported ${expected_targets#targets }"
grep -Fx "plug-in links links-NOTFOUND" <<<"$result" >/dev/null ||
    fail "Tessarine::Codecs.Sct should bring no link dependency: $result"
ok "Tessarine::Codecs.Sct brings no link dependency of its own"


example_build=$work/example-build
quiet cmake -S "$root/examples" -B "$example_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
found_dir=$(sed -n 's/^TessarineCodecsSct_DIR:[A-Z]*=//p' "$example_build/CMakeCache.txt")
[ "$found_dir" = "$config_dir" ] || fail "examples/ found the package in '$found_dir'"
quiet cmake --build "$example_build"
ok "examples/ configured against the prefix and built, warnings as errors"

expected="format: 250
width: 5
height: 3
bits per pixel: 24
resolution: 5 x 3 ppi
loaded: 5 x 3, 24 bits per pixel
first pixel: red 10, green 20, blue 30"
actual=$("$example_build/probe_and_load" "$sample") || fail "probe_and_load failed on the sample"
if [ "$actual" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    fail "probe_and_load printed something else (- expected, + printed)"
fi
ok "probe_and_load probes and loads the sample: 5 x 3, 24 bits, 5 x 3 ppi, first pixel 10 20 30"

# Failures end with status 1 and the status name.
head -c 2048 /dev/zero >"$work/not-sct.sct"
for case in "not-sct.sct RESULT_BAD_FORMAT" "missing.sct RESULT_OPEN_FAILED"; do
    read -r file status <<<"$case"
    code=0
    "$example_build/probe_and_load" "$work/$file" >/dev/null 2>"$work/stderr" || code=$?
    [ "$code" = 1 ] || fail "probe_and_load on $file exited with $code, not 1"
    grep -F "$status" "$work/stderr" >/dev/null ||
        fail "probe_and_load on $file did not name $status: $(cat "$work/stderr")"
done
ok "probe_and_load exits 1 naming RESULT_BAD_FORMAT and RESULT_OPEN_FAILED"

# A file from a stranger: a 2 KB header claiming 100,000 x 10,000 pixels is refused before any
# bitmap is made, and a bitmap over the host's limit is refused by the kernel.
python3 - "$sample" "$work/claims-more.sct" <<'PY'
import sys
header = bytearray(open(sys.argv[1], "rb").read()[:2048])
header[1057:1068] = b"%011d" % 10000
header[1069:1080] = b"%011d" % 100000
open(sys.argv[2], "wb").write(header)
PY
code=0
"$example_build/probe_and_load" "$work/claims-more.sct" >/dev/null 2>"$work/stderr" || code=$?
[ "$code" = 1 ] && grep -F "refused" "$work/stderr" >/dev/null ||
    fail "probe_and_load loaded a 2 KB file claiming 100000 x 10000 pixels: $(cat "$work/stderr")"
code=0
"$example_build/probe_and_load" --max-bytes 10 "$sample" >/dev/null 2>"$work/stderr" || code=$?
[ "$code" = 1 ] && grep -F "RESULT_NO_MEMORY" "$work/stderr" >/dev/null ||
    fail "probe_and_load --max-bytes 10 did not refuse the sample: $(cat "$work/stderr")"
"$example_build/probe_and_load" --max-bytes 48 "$sample" >/dev/null ||
    fail "probe_and_load --max-bytes 48 refused a bitmap of 48 bytes"
ok "probe_and_load refuses a file that claims more than it holds, and bitmaps over --max-bytes"

say "pkg-config"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
unset PKG_CONFIG_SYSROOT_DIR
[ "$(pkg-config --modversion tessarine-codecs-sct)" = "$version" ] ||
    fail "pkg-config gives version $(pkg-config --modversion tessarine-codecs-sct)"
quiet pkg-config --validate tessarine-codecs-sct
ok "tessarine-codecs-sct.pc is valid, version $version"

consumer=$work/consumer
cat >"$consumer.cpp" <<'EOF'
// Probes and loads a file held in memory, built from pkg-config's flags alone.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "codec/codec.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/memory_stream.h"

using namespace Tessarine::Kernel::Codecs;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    Tessarine::Platform::MemoryRedirects redirects;
    redirects.SetFile(u"image.sct", bytes);
    Codec codec;

    Interfaces::FILEINFO info;
    Interfaces::INFODISPATCH probe;
    probe.fd = redirects.OpenView(bytes);
    probe.pRedirects = &redirects;
    probe.pInfo = &info;
    const std::int32_t probed = codec.fltInfo(&probe);
    redirects.Close(probe.fd);
    if (probed != RESULT_OK) return 1;

    Tessarine::Platform::ScopedBitmap bitmap;
    Interfaces::LOADDISPATCH load;
    load.pszFile = u"image.sct";
    load.pRedirects = &redirects;
    load.pBitmap = bitmap.get();
    load.pFileInfo = &info;
    load.pfnCallback = Tessarine::Platform::StoreRowCallback;
    if (codec.fltLoad(&load) != RESULT_OK) return 1;
    const std::uint8_t* row = Tessarine::Platform::BitmapRow(*bitmap, 2);
    if (row == nullptr) return 1;
    std::printf("%dx%d %d\n", int(bitmap->Width), int(bitmap->Height), int(row[3 * 4 + 2]));
    return 0;
}
EOF
read -r -a pc_flags <<<"$(pkg-config --cflags --libs tessarine-codecs-sct)"
quiet "$compiler" -std=c++20 -Wall -Wextra -Wpedantic -Werror "$consumer.cpp" -o "$consumer" \
    "${pc_flags[@]}" -Wl,-rpath,"$prefix/$libdir"
ok "a one-file program compiles and links with: pkg-config --cflags --libs tessarine-codecs-sct"
# Row 2, pixel 4, red: the first separation's sample, 10 + 200 + 4.
actual=$("$consumer" "$sample") || fail "the pkg-config program failed"
[ "$actual" = "5x3 214" ] || fail "the pkg-config program printed: $actual"
ok "it probes and loads the sample from memory: 5 x 3, row 2 pixel 4 red 214"

say "install test passed (prefix removed)"
