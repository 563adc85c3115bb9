# Sourced by the scripts: `require <need>...` makes sure what those needs take is on this machine.
# Missing Debian packages are installed with apt-get when running as root; otherwise their names
# are printed and the script stops, so that nothing fails half-way through a build.
#   build    cmake, ninja, g++, libpng, libtiff, zlib, LittleCMS
#   tests    GoogleTest and GoogleMock, python3, the CMYK profile Debian ships with Ghostscript
#   install  binutils (readelf, nm) and pkg-config
#   clang    clang++ with its sanitizer and libFuzzer runtimes
#   locale   the locale sources localedef needs
#   parallel GNU parallel, with which a test runs the README's recipe for several machines
#   bench    Google Benchmark and GNU time
#   python   Debian's /usr/bin/python3 with its headers, pybind11, numpy, Pillow, pytest and Dask
#   web      emscripten, the node-acorn its optimiser needs, Node.js with npm, and Pillow
#   browser  Chromium, which the viewer's tests drive headless

require_missing=()

require_cmd() { command -v "$1" >/dev/null 2>&1 || require_missing+=("$2"); }
require_file() { [ -e "$1" ] || require_missing+=("$2"); }
# A header found under /usr/include or its multiarch directory.
require_header() { compgen -G "/usr/include/$1" >/dev/null || compgen -G "/usr/include/*/$1" >/dev/null || require_missing+=("$2"); }

require_need() {
    case $1 in
    build)
        require_cmd cmake cmake
        require_cmd ninja ninja-build
        require_cmd g++ g++
        require_header png.h libpng-dev
        require_header zlib.h zlib1g-dev
        require_header tiffio.h libtiff-dev
        require_header lcms2.h liblcms2-dev
        ;;
    tests)
        require_header gtest/gtest.h libgtest-dev
        require_header gmock/gmock.h libgmock-dev
        require_cmd python3 python3
        require_file /usr/share/color/icc/ghostscript/default_cmyk.icc libgs-common
        ;;
    install)
        require_cmd readelf binutils
        require_cmd nm binutils
        require_cmd pkg-config pkg-config
        ;;
    clang)
        if ! command -v clang++ >/dev/null 2>&1; then
            require_missing+=(clang libclang-rt-14-dev)
        else
            local runtime
            runtime=$(clang++ -print-resource-dir 2>/dev/null)/lib/linux
            require_file "$runtime/libclang_rt.asan-x86_64.a" libclang-rt-14-dev
            require_file "$runtime/libclang_rt.fuzzer-x86_64.a" libclang-rt-14-dev
        fi
        ;;
    locale)
        require_cmd localedef libc-bin
        require_file /usr/share/i18n/locales/de_DE locales
        require_file /usr/share/i18n/charmaps/UTF-8.gz locales
        ;;
    parallel)
        # GNU's: moreutils has a parallel of its own.
        parallel --version 2>/dev/null | grep -q '^GNU parallel' || require_missing+=(parallel)
        ;;
    python)
        # Debian's interpreter, not the python3 first on PATH: the package is built for it.
        require_file /usr/bin/python3 python3
        compgen -G "/usr/include/python3*/Python.h" >/dev/null || require_missing+=(python3-dev)
        require_header pybind11/pybind11.h pybind11-dev
        local module package
        for module in numpy:python3-numpy PIL:python3-pil pytest:python3-pytest \
            dask:python3-dask distributed:python3-distributed; do
            package=${module#*:}
            /usr/bin/python3 -c "import ${module%%:*}" 2>/dev/null || require_missing+=("$package")
        done
        ;;
    web)
        require_cmd em++ emscripten
        require_file /usr/share/nodejs/acorn node-acorn
        require_cmd node nodejs
        require_cmd npm npm
        # The tests read the viewer's PNGs back with Debian's Pillow.
        /usr/bin/python3 -c 'import PIL' 2>/dev/null || require_missing+=(python3-pil)
        ;;
    browser)
        require_file /usr/bin/chromium chromium
        ;;
    bench)
        require_header benchmark/benchmark.h libbenchmark-dev
        require_file /usr/bin/time time
        ;;
    *)
        echo "require: unknown need $1" >&2
        return 2
        ;;
    esac
}

require() {
    require_missing=()
    local need
    for need in "$@"; do require_need "$need"; done
    ((${#require_missing[@]})) || return 0
    # One name each, in the order first needed.
    local packages=() package seen
    for package in "${require_missing[@]}"; do
        seen=
        for p in "${packages[@]}"; do [ "$p" = "$package" ] && seen=1; done
        [ -n "$seen" ] || packages+=("$package")
    done
    if [ "$(id -u)" -ne 0 ]; then
        echo "${0##*/}: missing Debian packages: ${packages[*]}" >&2
        echo "install them with: sudo apt-get install -y ${packages[*]}" >&2
        exit 1
    fi
    echo "${0##*/}: installing ${packages[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    if ! apt-get install -y --no-install-recommends "${packages[@]}" >/dev/null; then
        apt-get update >/dev/null && apt-get install -y --no-install-recommends "${packages[@]}" >/dev/null || {
            echo "${0##*/}: apt-get could not install ${packages[*]}" >&2
            exit 1
        }
    fi
    # Check again: a package that installed but did not bring what was looked for is a fault here.
    require_missing=()
    for need in "$@"; do require_need "$need"; done
    if ((${#require_missing[@]})); then
        echo "${0##*/}: still missing after installing: ${require_missing[*]}" >&2
        exit 1
    fi
}
