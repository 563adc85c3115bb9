# Sourced: `browser_deps WEB_BUILD_DIR` installs puppeteer-core, as web/browser/package-lock.json
# pins it, into WEB_BUILD_DIR/browser (again only when the lock has changed) and prints that
# folder. It drives the system's Chromium and downloads no browser; no install script is run.
browser_deps() {
    local deps=$1/browser
    mkdir -p "$deps"
    if ! cmp -s web/browser/package-lock.json "$deps/package-lock.json" || [ ! -d "$deps/node_modules/puppeteer-core" ]; then
        cp web/browser/package.json web/browser/package-lock.json "$deps/"
        (cd "$deps" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2)
    fi
    printf '%s\n' "$deps"
}
