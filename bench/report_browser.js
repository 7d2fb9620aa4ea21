// How long headless Chromium takes to load a report and to sort, filter and download it.
//   node bench/report_browser.js <report.html> [time limit in s] [memory limit in MB] [figures.json]
// With a figures file, the times until ready, of the first sort and of the search, and
// the peak memory, are also written there as JSON (seconds and MB).
// Needs playwright-core on NODE_PATH (scripts/setup-node.sh). The browser is stopped when
// it passes either limit (a report of many rows can take every byte of the machine).
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { launch } = require("../tests/browser/browser.js");

const file = path.resolve(process.argv[2]);
const timeLimit = Number(process.argv[3] || 600) * 1000;
const memoryLimit = Number(process.argv[4] || 6000);
const figuresFile = process.argv[5];

// The browser's processes: every descendant of this node process (Linux /proc).
function descendants() {
  const children = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch (e) {
      // the process ended meanwhile
    }
  }
  const found = [];
  const walk = (pid) => (children.get(pid) || []).forEach((child) => {
    found.push(child);
    walk(child);
  });
  walk(process.pid);
  return found;
}
// Proportional set size: memory shared between the browser's processes counts once.
function residentMb(pids) {
  let kb = 0;
  for (const pid of pids) {
    try {
      const m = /Pss:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      if (m) kb += Number(m[1]);
    } catch (e) {
      // the process ended meanwhile
    }
  }
  return kb / 1024;
}

const say = (text) => console.log("chromium: " + text);
const frame = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));

(async () => {
  const browser = await launch();
  const started = Date.now();
  let stopped = null;
  let peak = 0;
  const watchdog = setInterval(() => {
    const pids = descendants();
    const now = residentMb(pids);
    peak = Math.max(peak, now);
    const over = now > memoryLimit ? `memory above ${memoryLimit} MB` :
      Date.now() - started > timeLimit ? `time above ${timeLimit / 1000} s` : null;
    if (over && !stopped) {
      stopped = over;
      pids.forEach((pid) => {
        try {
          process.kill(pid, "SIGKILL");
        } catch (e) {
          // already gone
        }
      });
    }
  }, 500);
  const figures = {};
  const step = async (label, action, figure) => {
    const t0 = Date.now();
    const detail = await action();
    const seconds = (Date.now() - t0) / 1000;
    if (figure) figures[figure] = seconds;
    say(`${label}: ${seconds.toFixed(2)} s${detail ? " (" + detail + ")" : ""}`);
  };
  try {
    const page = await (await browser.newContext({ acceptDownloads: true })).newPage();
    page.setDefaultTimeout(0);
    await step("load until first paint", async () => {
      await page.goto("file://" + file, { waitUntil: "load", timeout: 0 });
      await frame(page);
      // Large reports draw only the rows in view (between spacer rows).
      const rows = await page.evaluate(() => document.querySelectorAll("#result-table tbody tr:not(.spacer)").length);
      const cells = await page.evaluate(() => document.querySelectorAll("#result-table thead th").length);
      return `${rows} rows drawn, ${cells} columns`;
    }, "ready");
    // Sorting runs in the click handler; the next frame shows the result.
    for (const [label, heading] of [["sort by Mag", "Mag"], ["sort by Mag, descending", "Mag"],
      ["sort by Observed UTC", "Observed UTC"]]) {
      await step(label, async () => {
        await page.evaluate((h) => {
          const th = Array.from(document.querySelectorAll("#result-table thead th"))
            .find((cell) => cell.firstChild.textContent === h);
          th.click();
        }, heading);
        await frame(page);
      }, figures.sort === undefined ? "sort" : null);
    }
    await step("search", async () => {
      await page.fill("#table-search", "lsst");
      await frame(page);
    }, "search");
    await step("CSV download of the rows shown", async () => {
      const [download] = await Promise.all([page.waitForEvent("download"), page.click("#download-csv")]);
      await download.path();
    });
  } catch (e) {
    say(`gave up after ${((Date.now() - started) / 1000).toFixed(0)} s: ${stopped || e.message.split("\n")[0]}`);
    process.exitCode = 1;
  } finally {
    clearInterval(watchdog);
    say(`browser processes' peak memory (PSS): ${peak.toFixed(0)} MB`);
    if (figuresFile) fs.writeFileSync(figuresFile, JSON.stringify({ ...figures, peak_mb: peak, stopped }));
    await browser.close().catch(() => {});
  }
})();
