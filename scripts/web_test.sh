#!/usr/bin/env bash
# Builds the web module and package (scripts/web.sh) and runs their tests with Node's own runner,
# against the sctool of a native build.
#   scripts/web_test.sh NATIVE_BUILD_DIR [WEB_BUILD_DIR]    (default build/web)
set -euo pipefail
cd "$(dirname "$0")/.."
native=${1:?usage: scripts/web_test.sh NATIVE_BUILD_DIR [WEB_BUILD_DIR]}
web=${2:-build/web}
if [ ! -x "$native/sctool/sctool" ]; then
    echo "${0##*/}: no sctool in $native: build it first" >&2
    exit 1
fi
scripts/web.sh "$web"
SCTOOL=$native/sctool/sctool SCT_WEB_BUILD=$web node --test web/test/*.test.mjs
