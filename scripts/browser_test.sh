#!/usr/bin/env bash
# Builds the web module and the viewer (scripts/web.sh) and tests the viewer in Debian's headless
# Chromium, driven by puppeteer-core, which npm installs under the web build folder from
# web/browser/package-lock.json. Leaves a screenshot, WEB_BUILD_DIR/viewer-rgb.png.
#   scripts/browser_test.sh NATIVE_BUILD_DIR [WEB_BUILD_DIR]    (default build/web)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/require.sh
require web browser
native=${1:?usage: scripts/browser_test.sh NATIVE_BUILD_DIR [WEB_BUILD_DIR]}
web=${2:-build/web}
if [ ! -x "$native/sctool/sctool" ]; then
    echo "${0##*/}: no sctool in $native: build it first" >&2
    exit 1
fi
scripts/web.sh "$web" >/dev/null
source scripts/lib/browser_deps.sh
deps=$(browser_deps "$web")
SCT_BROWSER_DEPS=$deps SCTOOL=$native/sctool/sctool SCT_WEB_BUILD=$web node --test web/browser/*.test.mjs
