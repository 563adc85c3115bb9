#!/usr/bin/env bash
# Builds sctool and shows it at work on the samples: probe them, decode them to PNG, encode a
# PNG as SCT and read that back. Runs from any directory; writes only under build/demo.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="build/demo"
out="$build/out"
cd "$root"

step() { printf '\n== %s\n' "$*"; }
run() {
    printf '$ %s\n' "$*"
    "$@"
}

# shellcheck source=lib/require.sh
. "$root/scripts/lib/require.sh"
require build

step "Building sctool (Release) into $build"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    generator=()
    if command -v ninja >/dev/null; then generator=(-G Ninja); fi
    cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DSCT_BUILD_TESTS=OFF -DSCT_BUILD_TOOLS=ON >/dev/null
fi
cmake --build "$build" --target sctool
sctool="$build/sctool/sctool"
run "$sctool" --version
mkdir -p "$out"

step "Probing the samples"
run "$sctool" info samples/*.sct
run "$sctool" info --json samples/rgb.sct

step "Decoding each sample to PNG"
for sample in samples/*.sct; do
    name="$(basename "$sample" .sct)"
    run "$sctool" decode "$sample" "$out/$name.png"
done

step "Encoding a PNG as SCT, then probing and decoding the result"
run "$sctool" encode samples/sample.png "$out/sample.sct"
run "$sctool" info "$out/sample.sct"
run "$sctool" decode "$out/sample.sct" "$out/sample-back.png"

step "A file that is not SCT, and one that lacks lines"
run "$sctool" info samples/sample.png || true
head -c 5000 samples/rgb.sct >"$out/cut.sct"
run "$sctool" info "$out/cut.sct"
run "$sctool" decode "$out/cut.sct" "$out/cut.png" || true
run "$sctool" decode --partial "$out/cut.sct" "$out/cut.png"

step "Every sample as TIFF in one batch, with a report"
run "$sctool" decode -o "$out/tiff" -f tif -n --report "$out/report.jsonl" samples/*.sct
run cat "$out/report.jsonl"

step "Done: the images are in $out"
ls "$out"
