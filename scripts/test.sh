#!/usr/bin/env bash
# Builds from scratch and runs every test stage: the normal build, the installed package with
# its example, the suite under AddressSanitizer and UndefinedBehaviorSanitizer, the
# concurrency test under ThreadSanitizer, a short run of each fuzzer, the Python package's
# tests with Debian's /usr/bin/python3, built and then installed, and the web module and
# viewer page (Node's tests, then headless Chromium) against the release build's sctool.
# Exits non-zero on the first failure.
# SCT_STAGES limits the stages, e.g. SCT_STAGES="release asan".
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${SCT_TEST_DIR:-$root/build/test}
jobs=$(nproc 2>/dev/null || echo 2)
stages=${SCT_STAGES:-release install asan tsan fuzz python web}

say() { printf '\n== %s\n' "$*"; }

# shellcheck source=lib/require.sh
. "$root/scripts/lib/require.sh"

# What each stage needs; only the stages asked for are required.
needs=(build)
for stage in $stages; do
    case $stage in
    release) needs+=(tests locale parallel) ;;
    install) needs+=(install) ;;
    asan) needs+=(tests clang locale parallel) ;;
    tsan) needs+=(tests clang) ;;
    fuzz) needs+=(clang) ;;
    python) needs+=(tests python) ;;
    web) needs+=(web browser) ;;
    esac
done

configure_and_test() {
    local name=$1 compiler=$2
    shift 2
    local dir=$out/$name
    say "$name: configure and build ($compiler)"
    rm -rf "$dir"
    CXX=$compiler cmake -S "$root" -B "$dir" -G Ninja -DSCT_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    say "$name: ctest"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

require "${needs[@]}"
mkdir -p "$out"

for stage in $stages; do
    case $stage in
    release)
        configure_and_test release g++ -DCMAKE_BUILD_TYPE=Release
        ;;
    install)
        # Installs the release build into a temporary prefix and builds the example on it.
        say "install: package, headers and the embedding example"
        "$root/scripts/test_install.sh" "$out/release"
        ;;
    asan)
        # Halt on the first report; the tests ask for impossible allocations on purpose.
        export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:allocator_may_return_null=1
        export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
        configure_and_test asan clang++ -DCMAKE_BUILD_TYPE=Debug "-DSCT_SANITIZE=address;undefined"
        unset ASAN_OPTIONS UBSAN_OPTIONS
        ;;
    tsan)
        # One codec shared by many threads; only that test needs this build.
        dir=$out/tsan
        say "tsan: configure and build (clang++)"
        rm -rf "$dir"
        CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DSCT_WARNINGS_AS_ERRORS=ON \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCT_SANITIZE=thread -DSCT_BUILD_TOOLS=OFF >/dev/null
        cmake --build "$dir" -j "$jobs" --target plugin_concurrency_test
        say "tsan: ctest"
        TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$dir" --output-on-failure -R '^Concurrency\.'
        ;;
    fuzz)
        say "fuzz: smoke run of each fuzzer"
        SCT_TEST_DIR=$out "$root/scripts/fuzz_smoke.sh"
        ;;
    python)
        dir=$out/python
        say "python: configure and build"
        rm -rf "$dir"
        cmake -S "$root" -B "$dir" -G Ninja -DSCT_WARNINGS_AS_ERRORS=ON -DCMAKE_BUILD_TYPE=Release \
            -DSCT_BUILD_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_INSTALL_PREFIX="$dir/prefix" \
            >/dev/null
        cmake --build "$dir" -j "$jobs"
        say "python: pytest"
        PYTHONPATH=$dir/python SCTOOL=$dir/sctool/sctool SCT_SOURCE_DIR=$root \
            /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/python/tests"
        say "python: installed, imported from elsewhere"
        cmake --install "$dir" >/dev/null
        (cd / && PYTHONPATH=$dir/prefix/lib/python3/dist-packages /usr/bin/python3 -c \
            "import tessarine_sct, tessarine_sct.pillow; print(tessarine_sct.read('$root/samples/rgb.sct').shape)")
        ;;
    web)
        # Its native side is the release stage's build; without that stage, its sctool is
        # brought up to date here.
        if [[ " $stages " != *" release "* ]]; then
            say "web: the native sctool it is held to"
            [ -f "$out/release/CMakeCache.txt" ] || CXX=g++ cmake -S "$root" -B "$out/release" -G Ninja \
                -DCMAKE_BUILD_TYPE=Release -DSCT_WARNINGS_AS_ERRORS=ON >/dev/null
            cmake --build "$out/release" -j "$jobs" --target sctool
        fi
        say "web: the module and the package under Node"
        "$root/scripts/web_test.sh" "$out/release" "$out/web"
        say "web: the viewer in headless Chromium"
        "$root/scripts/browser_test.sh" "$out/release" "$out/web"
        ;;
    *)
        echo "scripts/test.sh: unknown stage $stage" >&2
        exit 2
        ;;
    esac
done
say "all stages passed: $stages"
