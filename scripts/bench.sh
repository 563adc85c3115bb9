#!/usr/bin/env bash
# Builds the benchmarks in Release under build/bench and prints every goal side by side: loads
# and saves in memory against memcpy (sct_bench), whole sctool runs against cp, the PNG decode
# against libpng at the usual converters' default settings, the package decoding in Chromium
# against sctool, and the peak memory of a decode.
# SCT_BENCH_DIR moves the build; SCT_BENCH_RUNS is how many runs make each figure (5);
# SCT_BENCH_ARGS adds arguments to sct_bench, e.g. SCT_BENCH_ARGS=--benchmark_filter=load.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${SCT_BENCH_DIR:-$root/build/bench}
runs=${SCT_BENCH_RUNS:-5}
jobs=$(nproc 2>/dev/null || echo 2)
((jobs > 4)) && jobs=4  # the machine is shared

say() { printf '\n== %s\n' "$*"; }

say "build (Release) in $out"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSCT_BUILD_BENCHMARKS=ON \
    -DSCT_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" -j "$jobs" --target sct_bench png_bench sctool make_photo
# The Python package, when this machine builds it.
python_module=
if cmake --build "$out" -j "$jobs" --target sct_python >/dev/null 2>&1; then python_module=$out/python; fi

# In memory where it can be, so that the figures are the processor's and not the disk's.
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/sct-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
sctool=$out/sctool/sctool

say "sct_bench: loads and saves through the memory streams against memcpy, $runs runs"
# Its file reads go where files usually are, not to tmpfs, whose files FileRedirects does
# not map by default.
# shellcheck disable=SC2086 # the extra arguments are words on purpose
SCT_BENCH_FILES=${TMPDIR:-/tmp} "$out/bench/sct_bench" --benchmark_min_time=0.05 \
    --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
    ${SCT_BENCH_ARGS:-} 2>"$work/sct_bench.txt"
grep -Ev '^(summary|cache) ' "$work/sct_bench.txt" >&2 || true
grep -E '^(summary|cache) ' "$work/sct_bench.txt" | cut -c9- || true

say "whole processes, files in $base"
# A 4096 x 4096 RGB image of noise, as PPM, and the SCT file sctool makes of it; a tall narrow
# one, to show that decoding holds a row at a time whatever the height; a photo-like
# 4096 x 3072 one for PNG, where noise would say nothing about compression.
make_ppm() {
    local width=$1 height=$2 file=$3
    { printf 'P6\n%d %d\n255\n' "$width" "$height"; head -c $((width * height * 3)) /dev/urandom; } >"$file"
}
make_ppm 4096 4096 "$work/noise.ppm"
"$sctool" encode "$work/noise.ppm" "$work/image.sct"
"$sctool" decode "$work/image.sct" "$work/decoded.ppm"
make_ppm 16 1000000 "$work/tall.ppm"
"$sctool" encode "$work/tall.ppm" "$work/tall.sct"
rm "$work/tall.ppm" "$work/noise.ppm"
"$out/bench/make_photo" 4096 3072 >"$work/photo.ppm"
# A 4096 x 4096 CMYK scan of noise, its header from the test scripts' builder.
python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import sctbytes
sys.stdout.buffer.write(sctbytes.header(4, 4096, 4096, mask=15))' "$root/scripts" >"$work/cmyk.sct"
head -c $((4096 * 4096 * 4)) /dev/urandom >>"$work/cmyk.sct"
"$sctool" encode "$work/photo.ppm" "$work/photo.sct"

# Seconds of one run of a command.
elapsed() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null
    local end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }'
}
# The smallest and the median of the numbers on standard input.
best() { sort -g | head -n 1; }
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Each command and its reference run in turn, so that both meet the same load on the machine.
for ((i = 0; i < runs; i++)); do
    elapsed cp "$work/image.sct" "$work/copy.sct" >>"$work/cp_sct.t"
    elapsed "$sctool" decode "$work/image.sct" "$work/out.ppm" >>"$work/decode.t"
    elapsed cp "$work/decoded.ppm" "$work/copy.ppm" >>"$work/cp_ppm.t"
    elapsed "$sctool" encode "$work/decoded.ppm" "$work/out.sct" >>"$work/encode.t"
    elapsed "$sctool" decode --cmyk-profile none "$work/cmyk.sct" "$work/cmyk.ppm" >>"$work/cmyk_none.t"
    elapsed "$sctool" decode "$work/cmyk.sct" "$work/cmyk.ppm" >>"$work/cmyk_managed.t"
    # The package's read, timed in the process: the array and no file, beside the decode. After
    # one small read, as numpy's machinery is loaded once a process, at its first array.
    [ -z "$python_module" ] || PYTHONPATH=$python_module /usr/bin/python3 -c '
import sys, time, tessarine_sct
tessarine_sct.read(sys.argv[2])
start = time.perf_counter(); tessarine_sct.read(sys.argv[1])
print("%.6f" % (time.perf_counter() - start))' "$work/image.sct" "$root/samples/grey.sct" >>"$work/python_read.t"
done

# The same file decoded to RGBA by the package in headless Chromium, where there is one (and
# emscripten and npm, to build the package and install puppeteer-core), the file already in
# the page as the viewer has it.
browser=
if [ -x "${CHROMIUM:-/usr/bin/chromium}" ] && command -v em++ >/dev/null && command -v npm >/dev/null; then
    say "the package in Chromium"
    "$root/scripts/web.sh" "$out/web" >/dev/null
    (cd "$root" && source scripts/lib/browser_deps.sh && browser_deps "$out/web" >/dev/null)
    SCT_BROWSER_DEPS=$out/web/browser SCT_WEB_BUILD=$out/web node "$root/web/browser/bench.mjs" \
        "$work/image.sct" "$runs" >"$work/browser.t"
    browser=1
fi

# The PNG decode is set against libpng at the settings of the usual converters' default PNG
# output (png_bench, below); those converters themselves are never run, as they read SCT too.
png_runs=$(((runs + 2) / 3))  # a PNG decode takes seconds
for ((i = 0; i < png_runs; i++)); do
    elapsed "$sctool" decode "$work/photo.sct" "$work/photo.png" >>"$work/png.t"
done

# A batch of 200 files of 1024 x 768 (links to one file, so that the disk does not count), and
# one file as tall as all of them together: what the batch costs beyond its pixels is its
# per-file overhead. To PPM, which costs least a pixel, for the overhead; to TIFF (LZW, whose
# writer runs on one thread) for the speed-up of running files at once.
cores=$(nproc 2>/dev/null || echo 1)
batch_jobs=$((cores < 8 ? cores : 8))
mkdir -p "$work/batch"
"$out/bench/make_photo" 1024 768 >"$work/one.ppm"
"$sctool" encode "$work/one.ppm" "$work/batch/0.sct"
for ((i = 1; i < 200; i++)); do ln "$work/batch/0.sct" "$work/batch/$i.sct"; done
# The same rows 200 times over, as one image.
raster=$((1024 * 768 * 3))
{
    printf 'P6\n1024 %d\n255\n' $((768 * 200))
    for ((i = 0; i < 200; i++)); do tail -c "$raster" "$work/one.ppm"; done
} >"$work/tall-batch.ppm"
"$sctool" encode "$work/tall-batch.ppm" "$work/tall-batch.sct"
rm "$work/one.ppm" "$work/tall-batch.ppm"
batch_runs=$(((runs + 1) / 2))
for ((i = 0; i < batch_runs; i++)); do
    rm -rf "$work/batch-out"
    elapsed "$sctool" decode -q -r -j 1 -o "$work/batch-out" -f ppm "$work/batch" >>"$work/batch_j1.t"
    rm -rf "$work/batch-out"
    elapsed "$sctool" decode -q "$work/tall-batch.sct" "$work/tall-batch-out.ppm" >>"$work/batch_one.t"
    rm -rf "$work/batch-out"
    elapsed "$sctool" decode -q -r -j 1 -o "$work/batch-out" -f tif "$work/batch" >>"$work/batch_tif_j1.t"
    rm -rf "$work/batch-out"
    elapsed "$sctool" decode -q -r -j "$batch_jobs" -o "$work/batch-out" -f tif "$work/batch" >>"$work/batch_tif_jn.t"
done
rm -rf "$work/batch-out" "$work/tall-batch-out.ppm"

# The PNG writer against a libpng writer at zlib level 7 with its adaptive filters, the usual
# converters' default PNG settings, on the same photo-like rows.
"$out/bench/png_bench" --benchmark_filter='BM_Reference/libpng_strategy:0|BM_Png/level:-1/threads:0' \
    --benchmark_min_time=0.01 2>&1 | grep 'x faster' >"$work/png_bench.txt" || true

# Peak resident memory (GNU time's %M) in KiB, the smallest of the runs.
peak_kib() {
    for ((i = 0; i < runs; i++)); do /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; done | best
}
if [ -x /usr/bin/time ]; then
    empty=$(peak_kib "$sctool" --version)
    square=$(peak_kib "$sctool" decode "$work/image.sct" "$work/out.ppm")
    tall=$(peak_kib "$sctool" decode "$work/tall.sct" "$work/tall.ppm")
    # Standard input is held whole, within --max-memory: 48 MiB of image in a 50 MiB budget.
    if [ -n "$python_module" ]; then
        python_import=$(PYTHONPATH=$python_module peak_kib /usr/bin/python3 -c 'import numpy, tessarine_sct')
        python_read=$(PYTHONPATH=$python_module peak_kib /usr/bin/python3 -c \
            'import sys, tessarine_sct; tessarine_sct.read(sys.argv[1])' "$work/image.sct")
    fi
    piped=$(peak_kib sh -c 'exec "$0" decode --max-memory 50M - "$1" <"$2"' "$sctool" \
        "$work/out.ppm" "$work/image.sct")
fi

say "every goal, $runs runs each ($png_runs for PNG): best and median"
row() { printf '%-50s %8s %8s  %-14s %s\n' "$@"; }
row "case" "best" "median" "goal" "verdict"
verdict() { awk -v v="$1" -v g="$2" -v up="${3:-0}" 'BEGIN { print (up ? v >= g : v <= g) ? "met" : "short" }'; }
# The large images are sized from the last-level cache, at least four times it, so that no case
# and no memcpy runs from the cache: the ratios compare across machines.
cache=$(grep '^cache ' "$work/sct_bench.txt" | cut -c9- || true)
[ -z "$cache" ] || printf '%s\n' "$cache"
sct_row() {  # name in sct_bench, label (its image is added), goal
    local line b m image
    line=$(grep "^summary $1 " "$work/sct_bench.txt" || true)
    if [ -z "$line" ]; then
        row "$2 (x memcpy)" "-" "-" "<= $3" "not run"
        return
    fi
    read -r _ _ _ _ b m _ image _ <<<"$line"
    row "$2 $image (x memcpy)" "$b" "$m" "<= $3" "$(verdict "$b" "$3")"
}
sct_row load/1sep/large "load, 1 separation" 1.05
sct_row load/3sep/large "load, 3 separations" 1.15
sct_row load/4sep/large "load, 4 separations, engine" 1.3
sct_row save/24bit/large "save, 24-bit" 1.3
sct_row save/24bit/64x64 "save, 1,970 one-byte writes," 10
# The ratio of each run to the reference run beside it, best and median.
paired() { paste "$work/$1" "$work/$2" | awk '{ printf "%.6f\n", $1 / $2 }'; }
whole_row() {  # label, times, reference times, goal
    local b m
    b=$(paired "$2" "$3" | best)
    m=$(paired "$2" "$3" | median)
    row "$1" "$(ratio "$b" 1)" "$(ratio "$m" 1)" "<= $4" "$(verdict "$b" "$4")"
}
whole_row "sctool decode 4096^2 RGB to PPM (x cp)" decode.t cp_sct.t 1.2
whole_row "sctool encode 4096^2 from PPM (x cp)" encode.t cp_ppm.t 1.2
whole_row "sctool decode 4096^2 CMYK to PPM, profile (x none)" cmyk_managed.t cmyk_none.t 3
if [ -n "$python_module" ]; then
    whole_row "Python read 4096^2 RGB (x sctool decode to PPM)" python_read.t decode.t 1
else
    row "Python read 4096^2 RGB (x sctool decode to PPM)" "-" "-" "<= 1" "not built"
fi
if [ -n "$browser" ]; then
    # Not paired: the browser's runs are made in one page, after sctool's.
    row "decode 4096^2 RGB in Chromium (x sctool to PPM)" "$(ratio "$(best <"$work/browser.t")" "$(best <"$work/decode.t")")" \
        "$(ratio "$(median <"$work/browser.t")" "$(median <"$work/decode.t")")" "<= 3" \
        "$(verdict "$(ratio "$(best <"$work/browser.t")" "$(best <"$work/decode.t")")" 3)"
else
    row "decode 4096^2 RGB in Chromium (x sctool to PPM)" "-" "-" "<= 3" "not run: no chromium, emscripten or npm"
fi
png_seconds=$(best <"$work/png.t")
png_bytes=$(stat -c %s "$work/photo.png")
ppm_bytes=$(stat -c %s "$work/photo.ppm")
printf '%-50s %8.3f s, %d bytes (%s of the PPM)\n' \
    "decode to PNG 4096x3072 photo" "$png_seconds" "$png_bytes" "$(ratio "$png_bytes" "$ppm_bytes")"
png_line=$(grep 'BM_Png/level:-1/threads:0' "$work/png_bench.txt" || true)
if [ -n "$png_line" ]; then
    read -r _ faster _ _ size <<<"$png_line"
    row "  PNG writer vs libpng (zlib 7, adaptive filters)" "${faster%x}" "" ">= 5" \
        "$(verdict "${faster%x}" 5 1)"
    row "  its file (x libpng's)" "$size" "" "<= 1.10" "$(verdict "$size" 1.10)"
fi
batch_j1=$(best <"$work/batch_j1.t")
row "batch: 200 x 1024x768 to PPM, -j 1 (files/s)" "$(awk -v t="$batch_j1" 'BEGIN { printf "%.0f", 200 / t }')" \
    "" "" ""
overhead=$(paste "$work/batch_j1.t" "$work/batch_one.t" | awk '{ printf "%.6f\n", ($1 - $2) / 200 * 1000 }')
b=$(best <<<"$overhead")
row "  per-file overhead beyond its pixels (ms)" "$(ratio "$b" 1)" "$(ratio "$(median <<<"$overhead")" 1)" \
    "< 2" "$(verdict "$b" 2)"
speedup=$(paired batch_tif_j1.t batch_tif_jn.t)
b=$(sort -gr <<<"$speedup" | head -n 1)
if ((batch_jobs >= 8)); then
    row "  to TIFF, -j 8 against -j 1 (x faster)" "$(ratio "$b" 1)" "$(ratio "$(median <<<"$speedup")" 1)" \
        ">= 6" "$(verdict "$b" 6 1)"
else
    row "  to TIFF, -j $batch_jobs against -j 1 (x faster)" "$(ratio "$b" 1)" \
        "$(ratio "$(median <<<"$speedup")" 1)" ">= 6 on 8 cores" "not judged: $cores cores"
fi
if [ -n "${empty:-}" ]; then
    mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
    # Flat when the 16 x 1,000,000 image takes no more than 128 KiB above the square one.
    flat=$(awk -v s="$square" -v t="$tall" 'BEGIN { print t - s <= 128 ? "flat" : "grows" }')
    row "decode memory above an empty run (MiB)" "$(mib $((square - empty)))" "" "<= 1.4 (1.35)" \
        "$(verdict "$(mib $((square - empty)))" 1.4)"
    row "  the same, 16 x 1,000,000 (MiB)" "$(mib $((tall - empty)))" "" "flat in height" "$flat"
    row "  from standard input, --max-memory 50M (MiB)" "$(mib $((piped - empty)))" "" \
        "<= 50 + a row" "$(verdict "$(mib $((piped - empty)))" 50.1)"
    if [ -n "${python_read:-}" ]; then
        # The array is 48 MiB; the rest is a row and the codec.
        row "Python read memory above its import (MiB)" "$(mib $((python_read - python_import)))" "" \
            "<= 48 + 1.4" "$(verdict "$(mib $((python_read - python_import)))" 49.4)"
    fi
    printf '  (peak KiB: empty run %d, 4096^2 decode %d, 16 x 1,000,000 decode %d)\n' \
        "$empty" "$square" "$tall"
else
    row "decode memory above an empty run (MiB)" "-" "-" "<= 1.4 (1.35)" \
        "skipped: no /usr/bin/time (Debian package time)"
fi
