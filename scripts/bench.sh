#!/usr/bin/env bash
# Builds the benchmarks in Release under build/bench and runs them: sct_bench (loads and saves
# against memcpy), then whole sctool runs against cp, with their peak memory.
# SCT_BENCH_ARGS adds arguments to sct_bench, e.g. SCT_BENCH_ARGS=--benchmark_filter=load.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${SCT_BENCH_DIR:-$root/build/bench}
jobs=$(nproc 2>/dev/null || echo 2)
runs=5  # each whole-process figure is the best of this many

say() { printf '\n== %s\n' "$*"; }

say "build (Release) in $out"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSCT_BUILD_BENCHMARKS=ON \
    -DSCT_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" -j "$jobs" --target sct_bench sctool

say "sct_bench: loads and saves through the memory streams, against memcpy"
# shellcheck disable=SC2086 # the extra arguments are words on purpose
"$out/bench/sct_bench" --benchmark_min_time=0.3 ${SCT_BENCH_ARGS:-}

# In memory where it can be, so that the figures are the processor's and not the disk's.
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/sct-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
sctool=$out/tools/sctool

# A 4096 x 4096 RGB image of noise, as PPM, and the SCT file sctool makes of it; and a tall
# narrow one, to show that decoding holds a row at a time whatever the height.
make_ppm() {
    local width=$1 height=$2 file=$3
    { printf 'P6\n%d %d\n255\n' "$width" "$height"; head -c $((width * height * 3)) /dev/urandom; } >"$file"
}
make_ppm 4096 4096 "$work/noise.ppm"
"$sctool" encode "$work/noise.ppm" "$work/image.sct"
make_ppm 16 1000000 "$work/tall.ppm"
"$sctool" encode "$work/tall.ppm" "$work/tall.sct"
rm "$work/tall.ppm"

# The best wall time of $runs runs of a command, in seconds.
best_time() {
    local best=
    for ((i = 0; i < runs; i++)); do
        local start=$EPOCHREALTIME
        "$@" >/dev/null
        local end=$EPOCHREALTIME
        best=$(awk -v t="$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')" -v b="$best" \
            'BEGIN { print (b == "" || t < b) ? t : b }')
    done
    echo "$best"
}

# The smallest peak resident set of $runs runs, in KiB.
peak_kib() {
    local best=
    for ((i = 0; i < runs; i++)); do
        local kib
        kib=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
        if [ -z "$best" ] || [ "$kib" -lt "$best" ]; then best=$kib; fi
    done
    echo "$best"
}

say "whole processes, best of $runs, files in $base"
cp_sct=$(best_time cp "$work/image.sct" "$work/copy.sct")
decode=$(best_time "$sctool" decode "$work/image.sct" "$work/decoded.ppm")
cp_ppm=$(best_time cp "$work/decoded.ppm" "$work/copy.ppm")
encode=$(best_time "$sctool" encode "$work/decoded.ppm" "$work/encoded.sct")
printf '%-40s %8s %8s %8s\n' "run" "seconds" "cp" "vs cp"
printf '%-40s %8.3f %8.3f %8.2f   goal <= 1.5\n' "sctool decode 4096x4096 RGB to PPM" \
    "$decode" "$cp_sct" "$(awk -v a="$decode" -v b="$cp_sct" 'BEGIN { print a / b }')"
printf '%-40s %8.3f %8.3f %8.2f   goal <= 1.5\n' "sctool encode it back from PPM" \
    "$encode" "$cp_ppm" "$(awk -v a="$encode" -v b="$cp_ppm" 'BEGIN { print a / b }')"

if [ -x /usr/bin/time ]; then
    empty=$(peak_kib "$sctool" --version)
    printf '\n%-40s %10s %12s\n' "peak memory (GNU time %M)" "KiB" "above empty"
    show() { printf '%-40s %10d %12d\n' "$1" "$2" $(($2 - empty)); }
    show "sctool --version (empty run)" "$empty"
    show "sctool decode 4096x4096 to PPM" "$(peak_kib "$sctool" decode "$work/image.sct" "$work/decoded.ppm")"
    show "sctool decode 16x1000000 to PPM" "$(peak_kib "$sctool" decode "$work/tall.sct" "$work/tall.ppm")"
    show "sctool encode 4096x4096 from PPM" "$(peak_kib "$sctool" encode "$work/decoded.ppm" "$work/encoded.sct")"
    echo "goal: decode at most 8192 KiB above the empty run, whatever the height"
else
    echo "no /usr/bin/time (Debian package time): peak memory not measured"
fi
