// Debian's Chromium driven headless by playwright-core (found through NODE_PATH).
"use strict";
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.PELORN_CHROMIUM || "/usr/bin/chromium";
const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync"];

// launch() gives every browser a fresh, temporary profile folder.
function launch(options = {}) {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS, timeout: 60000, ...options });
}

module.exports = { launch, CHROMIUM };
