#!/usr/bin/env bash
# Installs playwright-core (npm) into a cache outside the clone so tests can drive
# Debian's Chromium headless. playwright-core downloads no browser of its own.
#   setup-node.sh          install if needed; smoke-test Chromium only after installing
#   setup-node.sh --check  also run the smoke test when nothing was installed
set -euo pipefail

PW_VERSION=1.66.0
CHROMIUM=/usr/bin/chromium
CACHE="${PELORN_CACHE:-$HOME/.cache/pelorn}"
DEST="$CACHE/node-playwright-$PW_VERSION"
SETUP_NAME=setup-node
. "$(dirname "$0")/setup-lib.sh"

installed=0
missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v npm  >/dev/null || missing+=(npm)
[[ -x "$CHROMIUM" ]]       || missing+=(chromium)
if (( ${#missing[@]} )); then
    apt_install "${missing[@]}"
    installed=1
fi
command -v node >/dev/null || die "node still missing (nodejs)"
# playwright-core 1.66 declares engines node >= 20; Debian 12's own nodejs is 18.
node -e 'process.exit(+process.versions.node.split(".")[0] >= 20 ? 0 : 1)' \
    || die "playwright-core $PW_VERSION needs node >= 20, found $(node --version)"
[[ -x "$CHROMIUM" ]]       || die "$CHROMIUM still missing (chromium)"

if [[ ! -f "$DEST/.complete" ]]; then
    echo "setup-node: installing playwright-core@$PW_VERSION into $DEST/node_modules ..."
    mkdir -p "$DEST"
    npm install --prefix "$DEST" --no-audit --no-fund --loglevel=error "playwright-core@$PW_VERSION" >/dev/null \
        || die "npm could not install playwright-core@$PW_VERSION (registry reachable?)"
    [[ -f "$DEST/node_modules/playwright-core/package.json" ]] || die "playwright-core missing after npm install"
    touch "$DEST/.complete"
    installed=1
fi

# Smoke test: launch Chromium headless, load about:blank. Run after a fresh install
# (reruns stay fast) or when asked with --check.
if (( installed )) || [[ "${1:-}" == --check ]]; then
    PW="$DEST/node_modules/playwright-core" CHROMIUM="$CHROMIUM" timeout 120 node -e '
const { chromium } = require(process.env.PW);
(async () => {
  const browser = await chromium.launch({        // launch() makes its own fresh profile dir
    executablePath: process.env.CHROMIUM, headless: true, timeout: 60000,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"] });
  const page = await browser.newPage();
  await page.goto("about:blank");
  console.log("setup-node: Chromium " + browser.version() + " OK");
  await browser.close();
})().catch(e => { console.error("setup-node: smoke test failed: " + e.message); process.exit(1); });
' || die "Chromium smoke test failed"
fi
echo "setup-node: playwright-core $PW_VERSION in $DEST/node_modules"
