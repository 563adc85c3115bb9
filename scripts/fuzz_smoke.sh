#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time, on a scratch copy
# of its seed corpus and regression fixtures, with the header dictionary for the SCT ones.
# Fails on any finding: a crash, a broken invariant, a leak, a timeout or too much memory. The
# input that caused it is left in the scratch directory; add it to fuzz/regressions/<target>/.
# SCT_FUZZ_SECONDS sets the time per target (default 20); SCT_TEST_DIR the build root.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${SCT_TEST_DIR:-$root/build/test}
dir=$out/fuzz
seconds=${SCT_FUZZ_SECONDS:-20}
jobs=$(nproc 2>/dev/null || echo 2)
targets=(fuzz_probe fuzz_load fuzz_save fuzz_image)

if ! command -v clang++ >/dev/null; then
    echo "scripts/fuzz_smoke.sh: libFuzzer needs clang++; install with: apt-get install -y clang" >&2
    exit 1
fi

printf '\n== fuzz: configure and build (clang++)\n'
# With the tools, for the image readers fuzz_image runs; only the fuzz targets are built.
CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSCT_BUILD_FUZZERS=ON -DSCT_BUILD_TESTS=OFF -DSCT_BUILD_TOOLS=ON \
    -DSCT_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

# Leaks are findings too; an allocation the plug-in cannot get must come back as null.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

for target in "${targets[@]}"; do
    scratch=$dir/run/$target
    rm -rf "$scratch"
    mkdir -p "$scratch/corpus" "$scratch/findings"
    cp "$root/fuzz/corpus/$target/"* "$scratch/corpus/"
    if [ -d "$root/fuzz/regressions/$target" ]; then
        cp "$root/fuzz/regressions/$target/"* "$scratch/corpus/" 2>/dev/null || true
    fi
    printf '\n== fuzz: %s for %s s\n' "$target" "$seconds"
    log=$scratch/fuzz.log
    dict=()
    [ "$target" = fuzz_image ] || dict=(-dict="$root/fuzz/sct.dict")
    if ! "$dir/fuzz/$target" "$scratch/corpus" "${dict[@]}" \
        -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
        -artifact_prefix="$scratch/findings/" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "scripts/fuzz_smoke.sh: $target found a fault; the input is in $scratch/findings/" >&2
        ls -l "$scratch/findings" >&2
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$target: ${runs:-?} executions in $seconds s, no finding"
done
printf '\n== fuzz: all targets ran clean\n'
