#!/usr/bin/env bash
# Builds the codec for the browser: the plug-in, the stand-in host's memory streams, bitmaps,
# callbacks and text conversion, the colour engine without LittleCMS, and the sctool code that
# words its answers, compiled with emscripten into one ES module with the wasm inside it; then
# packs the npm package around it.
#   scripts/web.sh [BUILD_DIR]    (default build/web)
# Prints the module's size, raw and gzip-compressed. SCT_WEB_EXCEPTIONS=0 builds with
# -fignore-exceptions instead, to compare (into another BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/require.sh
require web

out=${1:-build/web}
mkdir -p "$out/obj" "$out/module"
# Debian's emscripten runs its optimiser under Node, which finds acorn only there.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt | head -1)
sources=(
    sct/data_area.cpp sct/header_reader.cpp sct/header_writer.cpp sct/number_text.cpp
    sct/probe.cpp sct/separations.cpp sct/file_description.cpp
    load/cmyk.cpp load/loader.cpp save/saver.cpp save/writer.cpp
    codec/codec.cpp codec/sct_writer.cpp
    platform/kernel/bitmap.cpp platform/kernel/callbacks.cpp platform/kernel/memory_stream.cpp
    platform/text/text_conversion.cpp platform/text/utf.cpp
    platform/color/color_conversion.cpp
    sctool/cli/json.cpp sctool/cli/status_text.cpp
    sctool/run/probe_file.cpp sctool/run/info_json.cpp sctool/run/load_stream.cpp
    sctool/run/read_plan.cpp imageio/image_io.cpp
    web/wasm/sct_web.cpp
)
# The plug-in and the memory streams catch what a host throws, an allocation that fails
# included: without -fexceptions em++ drops every catch and such a failure traps. Measured:
# about 10 KB more gzip-compressed (69 KB against 60 KB).
exceptions=-fexceptions
[ "${SCT_WEB_EXCEPTIONS:-1}" = 0 ] && exceptions=-fignore-exceptions
flags=(-std=c++20 -Oz -DNDEBUG -I. -Wall -Wextra -Wpedantic -Werror "$exceptions")

objects=()
for source in "${sources[@]}"; do
    object=$out/obj/${source//\//_}.o
    objects+=("$object")
    if [ ! -e "$object" ] || [ "$source" -nt "$object" ] || [ "$0" -nt "$object" ] ||
        [ -n "$(find sct load save codec kernels host platform sctool web/wasm -name '*.h' -newer "$object" -print -quit)" ]; then
        em++ "${flags[@]}" -c "$source" -o "$object"
    fi
done

# Node is served as a web environment: its own branch of the glue needs require and
# __dirname, which an ES module has not.
link=(-sMODULARIZE=1 -sSINGLE_FILE=1 -sEXPORT_NAME=createSctModule
    -sENVIRONMENT=web,worker -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=4GB
    -sFILESYSTEM=0 -sDYNAMIC_EXECUTION=0
    -sEXPORTED_FUNCTIONS=_sct_web_info,_sct_web_decode,_sct_web_encode,_sct_web_release,_malloc,_free
    -sEXPORTED_RUNTIME_METHODS=UTF8ToString,stringToUTF8,lengthBytesUTF8)
module=$out/module/sct_module.js
em++ "${flags[@]}" "${objects[@]}" -o "$module" -sEXPORT_ES6=1 "${link[@]}"

raw=$(stat -c %s "$module")
gzipped=$(gzip -9 -c "$module" | wc -c)
echo "web: $module: $raw bytes, $gzipped bytes gzip-compressed ($exceptions)"
if [ "$gzipped" -gt $((300 * 1024)) ]; then
    echo "web: the module is larger than 300 KB gzip-compressed" >&2
    exit 1
fi

# The package: its sources, the module, and the version of this build.
package=$out/package
rm -rf "$package"
mkdir -p "$package"
cp web/package/* "$package/"
cp "$module" "$package/sct_module.js"
sed -i "s/\"version\": \"[^\"]*\"/\"version\": \"$version\"/" "$package/package.json"
rm -f "$out"/tessarine-sct-*.tgz
(cd "$package" && npm pack --silent --pack-destination "$PWD/.." >/dev/null)
echo "web: $out/tessarine-sct-$version.tgz"

# The viewer: static files and classic scripts, since a page opened from file:// may run
# neither a module nor a worker loaded by URL. Its worker is one classic script, made here of
# the module linked without ES exports, the package and worker.js, their imports and exports
# taken out; the page starts it from the text worker_source.js holds.
classic=$out/module/sct_module_classic.js
em++ "${flags[@]}" "${objects[@]}" -o "$classic" "${link[@]}"
viewer=$out/viewer
rm -rf "$viewer"
mkdir -p "$viewer"
cp web/viewer/index.html web/viewer/viewer.css web/viewer/viewer.js web/viewer/png_title.js "$viewer/"
python3 - "$classic" web/package/index.js web/viewer/worker.js "$viewer/worker_source.js" <<'PY'
import json, re, sys
glue, package, worker, out = sys.argv[1:]
def plain(path):
    text = open(path).read()
    text = re.sub(r'^import .*? from "[^"]*";\n', "", text, flags=re.M | re.S)
    return re.sub(r"^export ", "", text, flags=re.M)
source = "\n".join([open(glue).read(), "{", plain(package), plain(worker), "}"])
with open(out, "w") as f:
    f.write("// Made by scripts/web.sh: the viewer's worker, as the text of one classic script.\n")
    f.write("var SCT_WORKER_SOURCE = " + json.dumps(source) + ";\n")
PY
echo "web: $viewer/index.html"
