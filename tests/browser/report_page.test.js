// The report page in a real browser: reports written by the C++ writer
// (tests/tools/report_page_fixtures.cpp) loaded into headless Chromium. Every behaviour
// runs on both page forms: rows as markup (<name>.html) and rows as data, drawn as they
// come into view (<name>-data.html); and at the row count where the writer changes form.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch } = require("./browser.js");

let folder;
let browser;

before(async () => {
  const tool = process.env.PELORN_REPORT_FIXTURES;
  assert.ok(tool, "PELORN_REPORT_FIXTURES must name the report_page_fixtures program");
  folder = fs.mkdtempSync(path.join(os.tmpdir(), "pelorn-report-page-"));
  execFileSync(tool, [folder], { stdio: "inherit" });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

// Opens a report; every script error or dialog fails the test that opened it.
async function open(t, name) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("dialog", (d) => {
    problems.push("dialog: " + d.message());
    d.dismiss().catch(() => {});
  });
  await page.goto("file://" + path.join(folder, name));
  t.after(async () => {
    await context.close();
    assert.deepEqual(problems, []);
  });
  return page;
}

const HEAD = "#result-table thead th";
// Body rows drawn in the page; the data form pads the body with empty spacer rows.
const ROWS = "#result-table tbody tr:not(.spacer)";
const FORMS = [["markup", ""], ["data", "-data"]];

function headings(page) {
  return page.$$eval(HEAD, (ths) => ths.map((th) => th.firstChild.textContent));
}
function indicators(page) {
  return page.$$eval(HEAD, (ths) => ths.map((th) => th.querySelector(".sort-indicator").textContent));
}
// Every body row drawn (in the markup form hidden ones too) as its cell texts, in page order.
function bodyRows(page) {
  return page.$$eval(ROWS, (trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent)));
}
async function column(page, heading) {
  const index = (await headings(page)).indexOf(heading);
  assert.ok(index >= 0, "no column " + heading);
  return (await bodyRows(page)).map((cells) => cells[index]);
}
function shownIds(page) {
  return page.$$eval(`${ROWS}:not(.hidden-by-filter)`, (trs) => trs.map((tr) => tr.cells[2].textContent));
}
async function clickHeading(page, heading) {
  const index = (await headings(page)).indexOf(heading);
  await page.locator(HEAD).nth(index).click();
}
async function dragHeading(page, from, to) {
  const names = await headings(page);
  await page.dragAndDrop(`${HEAD}:nth-child(${names.indexOf(from) + 1})`, `${HEAD}:nth-child(${names.indexOf(to) + 1})`);
}
async function download(page, button) {
  await page.evaluate(() => {
    if (window.__blobTypes) return;
    window.__blobTypes = [];
    const create = URL.createObjectURL;
    URL.createObjectURL = (blob) => {
      window.__blobTypes.push(blob.type);
      return create.call(URL, blob);
    };
  });
  const [file] = await Promise.all([page.waitForEvent("download"), page.click(button)]);
  const bytes = fs.readFileSync(await file.path());
  const type = await page.evaluate(() => window.__blobTypes[window.__blobTypes.length - 1]);
  return { name: file.suggestedFilename(), type, bytes, text: bytes.toString("utf8") };
}

const ORIGINAL = ["No.", "Observed UTC", "Object ID", "SSO", "Mag", "DEC", "Reason", "diaSource.diaObjectId",
  "diaSource.psfFlux"];

for (const [form, suffix] of FORMS) {
  test(`the page shows the writer's table (${form} form)`, async (t) => {
    const page = await open(t, "sort" + suffix + ".html");
    assert.equal(await page.title(), "Pelorn Report");
    assert.deepEqual(await headings(page), ORIGINAL);
    assert.deepEqual(await indicators(page), ORIGINAL.map(() => ""));
    assert.deepEqual(await column(page, "Object ID"), ["r1", "r2", "r3", "r4"]);
    const numeric = await page.$$eval(HEAD, (ths) => ths.map((th) => th.classList.contains("numeric")));
    assert.deepEqual(numeric, [true, false, false, false, true, false, false, true, true]);
    // The header stays put while the table scrolls under it.
    assert.equal(await page.$eval("header", (h) => getComputedStyle(h).position), "sticky");
    const style = await page.evaluate(() => {
      const th = document.querySelector("#result-table th");
      const td = document.querySelector("#result-table td.numeric");
      const shell = document.querySelector(".table-shell");
      const css = (e) => getComputedStyle(e);
      return [css(th).position, css(th).resize, css(td).textAlign, css(shell).overflow, css(shell).height,
        css(document.body).margin];
    });
    const viewport = page.viewportSize().height;
    assert.deepEqual(style, ["sticky", "horizontal", "right", "auto", `${viewport - 108}px`, "0px"]);
  });
}

for (const [form, suffix] of FORMS) {
  test(`sorting by numbers, times, texts and 64-bit identifiers, both ways and stable (${form} form)`, async (t) => {
    const page = await open(t, "sort" + suffix + ".html");
    const ids = () => column(page, "Object ID");

    await clickHeading(page, "Mag");
    assert.deepEqual(await column(page, "Mag"), ["2.5", "9", "9", "10"]);
    assert.deepEqual(await ids(), ["r3", "r1", "r4", "r2"]);
    assert.deepEqual(await indicators(page), ["", "", "", "", "^", "", "", "", ""]);
    await clickHeading(page, "Mag");
    assert.deepEqual(await column(page, "Mag"), ["10", "9", "9", "2.5"]);
    assert.deepEqual(await ids(), ["r2", "r1", "r4", "r3"]);  // equal keys keep their order
    assert.deepEqual(await indicators(page), ["", "", "", "", "v", "", "", "", ""]);
    await clickHeading(page, "Mag");
    assert.deepEqual(await ids(), ["r3", "r1", "r4", "r2"]);

    // Stability against the previous order: r4 now comes before r1.
    await clickHeading(page, "Object ID");
    await clickHeading(page, "Object ID");
    assert.deepEqual(await ids(), ["r4", "r3", "r2", "r1"]);
    await clickHeading(page, "Mag");
    assert.deepEqual(await ids(), ["r3", "r4", "r1", "r2"]);
    assert.deepEqual(await indicators(page), ["", "", "", "", "^", "", "", "", ""]);

    // Times: the +02:00 reading is earlier than 09:59:59 UTC though its text sorts last.
    await clickHeading(page, "Observed UTC");
    assert.deepEqual(await ids(), ["r2", "r3", "r4", "r1"]);
    await clickHeading(page, "Observed UTC");
    assert.deepEqual(await ids(), ["r1", "r4", "r3", "r2"]);

    // Texts without regard to case (code-unit order would put Gamma before alpha); alpha
    // and Alpha are equal, so they keep their order from the last sort (r4 before r2).
    await clickHeading(page, "SSO");
    assert.deepEqual(await column(page, "SSO"), ["alpha", "Alpha", "beta", "Gamma"]);
    await clickHeading(page, "SSO");
    assert.deepEqual(await column(page, "SSO"), ["Gamma", "beta", "alpha", "Alpha"]);

    // Identifiers that one double cannot tell apart still sort by value.
    await clickHeading(page, "diaSource.diaObjectId");
    assert.deepEqual(await column(page, "diaSource.diaObjectId"),
      ["313853297459150848", "313853297459150849", "313853297459150850", "999999999999999999"]);
    await clickHeading(page, "diaSource.diaObjectId");
    assert.deepEqual(await column(page, "diaSource.diaObjectId"),
      ["999999999999999999", "313853297459150850", "313853297459150849", "313853297459150848"]);
  });
}

for (const [form, suffix] of FORMS) {
  test(`dragging a column right and left moves it in the header and in every row (${form} form)`, async (t) => {
    const page = await open(t, "sort" + suffix + ".html");
    const before = await bodyRows(page);
    const reorder = (order) => before.map((cells) => order.map((name) => cells[ORIGINAL.indexOf(name)]));
    await page.fill("#table-search", "utc");  // hidden rows move too

    const showAll = async () => {
      await page.fill("#table-search", "");
      const rows = await bodyRows(page);
      await page.fill("#table-search", "utc");
      return rows;
    };

    await dragHeading(page, "Object ID", "Mag");
    const right = ["No.", "Observed UTC", "SSO", "Mag", "Object ID", "DEC", "Reason", "diaSource.diaObjectId",
      "diaSource.psfFlux"];
    assert.deepEqual(await headings(page), right);
    assert.deepEqual(await showAll(), reorder(right));
    assert.equal(await page.locator(`${HEAD}.drag-over`).count(), 0);

    await dragHeading(page, "DEC", "Observed UTC");
    const left = ["No.", "DEC", "Observed UTC", "SSO", "Mag", "Object ID", "Reason", "diaSource.diaObjectId",
      "diaSource.psfFlux"];
    assert.deepEqual(await headings(page), left);
    assert.deepEqual(await showAll(), reorder(left));

    // Sorting follows the column to its new place.
    await clickHeading(page, "Mag");
    assert.deepEqual((await showAll()).map((cells) => cells[left.indexOf("Mag")]), ["2.5", "9", "9", "10"]);
    assert.deepEqual(await indicators(page), ["", "", "", "", "^", "", "", "", ""]);

    await dragHeading(page, "Mag", "Mag");  // onto itself: no move (to the browser it is a click)
    assert.deepEqual(await headings(page), left);
  });
}

for (const [form, suffix] of FORMS) {
  test(`search hides and shows rows (${form} form)`, async (t) => {
    const page = await open(t, "sort" + suffix + ".html");
    await page.fill("#table-search", "  ALPHA ");
    assert.deepEqual(await shownIds(page), ["r2", "r4"]);
    // The markup form hides the other rows; the data form does not draw them.
    assert.equal(await page.locator(`${ROWS}.hidden-by-filter`).count(), form === "markup" ? 2 : 0);
    assert.equal(await page.locator(`${ROWS}:visible`).count(), 2);
    await page.fill("#table-search", "3138532974591508");
    assert.deepEqual(await shownIds(page), ["r1", "r2", "r3"]);
    await page.fill("#table-search", "no such text");
    assert.deepEqual(await shownIds(page), []);
    await page.fill("#table-search", "");
    assert.deepEqual(await shownIds(page), ["r1", "r2", "r3", "r4"]);
    assert.equal(await page.locator(`${ROWS}:visible`).count(), 4);
  });
}

for (const [form, suffix] of FORMS) {
  test(`downloads hold the rows still shown, in the page's order and column order (${form} form)`, async (t) => {
    const page = await open(t, "sort" + suffix + ".html");
    await dragHeading(page, "Object ID", "Mag");
    await clickHeading(page, "Mag");
    await page.fill("#table-search", "utc");  // hides r3

    const csv = await download(page, "#download-csv");
    assert.equal(csv.name, "pelorn_report.csv");
    assert.equal(csv.type, "text/csv;charset=utf-8");
    assert.notEqual(csv.bytes[0], 0xef);  // no byte-order mark
    assert.equal(csv.text, [
      '"No.","Observed UTC","SSO","Mag","Object ID","DEC","Reason","diaSource.diaObjectId","diaSource.psfFlux"',
      '"1","2024-03-01 10:00:00 UTC","beta","9","r1","-02:30:00","say ""hi""","313853297459150849","1.5"',
      '"4","2024-03-01 09:59:59 UTC","alpha","9","r4","-5","\'-x","999999999999999999","3.0"',
      '"2","2024-02-28 23:59:59 UTC","Alpha","10","r2","+01:00:00","\'=1+1","313853297459150850","-2.25"',
    ].join("\n"));

    const json = await download(page, "#download-json");
    assert.equal(json.name, "pelorn_report.json");
    assert.equal(json.type, "application/json;charset=utf-8");
    const record = (nr, observed, sso, mag, id, dec, reason, dia, flux) =>
      ({ "No.": nr, "Observed UTC": observed, SSO: sso, Mag: mag, "Object ID": id, DEC: dec, Reason: reason,
         "diaSource.diaObjectId": dia, "diaSource.psfFlux": flux });
    const expected = [
      record("1", "2024-03-01 10:00:00 UTC", "beta", "9", "r1", "-02:30:00", 'say "hi"', "313853297459150849", "1.5"),
      record("4", "2024-03-01 09:59:59 UTC", "alpha", "9", "r4", "-5", "-x", "999999999999999999", "3.0"),
      record("2", "2024-02-28 23:59:59 UTC", "Alpha", "10", "r2", "+01:00:00", "=1+1", "313853297459150850", "-2.25"),
    ];
    assert.equal(json.text, JSON.stringify(expected, null, 2));

    // Nothing shown: the names only, or an empty array.
    await page.fill("#table-search", "no such text");
    assert.equal((await download(page, "#download-csv")).text,
      '"No.","Observed UTC","SSO","Mag","Object ID","DEC","Reason","diaSource.diaObjectId","diaSource.psfFlux"');
    assert.equal((await download(page, "#download-json")).text, "[]");
  });
}

for (const [form, suffix] of FORMS) {
  test(`markup in alert values and keys is shown as text and runs nothing (${form} form)`, async (t) => {
    const page = await open(t, "markup" + suffix + ".html");
    await page.locator(`${ROWS} td`).first().hover();
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.evaluate(() => document.scripts.length), 1);
    assert.equal(await page.locator("img, svg, b, #result-table td td").count(), 0);
    const names = await headings(page);
    assert.deepEqual(names, ["No.", "Object ID", "SSO", "CDS", "candidate.<b onmouseover=alert(1)>", "candidate.note"]);
    assert.deepEqual(await bodyRows(page), [[
      "",
      "<script>window.__pwned = 'script'</script>",
      "\"><img src=x onerror=\"window.__pwned = 'img'\">",
      "</td><td>extra</td></tr><tr><td>row",
      "<svg onload=alert(2)>",
      "'single' & \"double\"",
    ]]);
    const json = JSON.parse((await download(page, "#download-json")).text);
    assert.equal(json[0]["candidate.<b onmouseover=alert(1)>"], "<svg onload=alert(2)>");
  });
}

for (const [form, suffix] of FORMS) {
  test(`an empty report has the number column only (${form} form)`, async (t) => {
    const page = await open(t, "empty" + suffix + ".html");
    assert.deepEqual(await headings(page), ["No."]);
    assert.deepEqual(await bodyRows(page), []);
    assert.match(await page.locator("header .meta").first().innerText(), /\| 0 rows \| 1 non-empty columns$/);
    await clickHeading(page, "No.");
    assert.equal((await download(page, "#download-csv")).text, '"No."');
    assert.equal((await download(page, "#download-json")).text, "[]");
  });
}

// Signed values (numbers, sexagesimal angles and times, exponents) go out as they are;
// anything a spreadsheet could run as a formula gets an apostrophe in front.
const CSV_GUARD = [
  ["-02:30:00", "-02:30:00"], ["+01:00:00", "+01:00:00"], ["-12 30 45.5", "-12 30 45.5"], ["-1,5", "-1,5"],
  ["-1.5e-3", "-1.5e-3"], ["+2E+5", "+2E+5"], ["-", "-"],
  ["=1+1", "'=1+1"], ["@SUM(A1)", "'@SUM(A1)"], ["-x", "'-x"], ["+A1", "'+A1"], ["-2+3", "'-2+3"],
  ["-e5", "'-e5"], ["-1e5+A1", "'-1e5+A1"], ["-cmd|' /C calc'!A0", "'-cmd|' /C calc'!A0"],
  ["12:00", "12:00"], ["a=b", "a=b"],
];

for (const [form, suffix] of FORMS) {
  test(`the CSV guards formulas and leaves signed values alone (${form} form)`, async (t) => {
    const page = await open(t, "csv-guard" + suffix + ".html");
    assert.deepEqual(await column(page, "Reason"), CSV_GUARD.map(([text]) => text));
    const lines = (await download(page, "#download-csv")).text.split("\n");
    assert.equal(lines[0], '"No.","Reason"');
    assert.deepEqual(lines.slice(1), CSV_GUARD.map(([, field], i) => `"${i + 1}","${field.replace(/"/g, '""')}"`));
  });
}

// The writer changes form at a row count; just below it the rows are markup, at it data.
// The same rows in either form sort, move, search and download alike, byte for byte.
function summaryRows(page) {
  return page.locator("header .meta").first().innerText().then((text) => Number(/\| (\d+) rows \|/.exec(text)[1]));
}
function drawnNumbers(page) {
  return page.$$eval(ROWS, (trs) => trs.map((tr) => tr.cells[0].textContent));
}

test("the page form changes at the threshold", async (t) => {
  const below = await open(t, "below-threshold.html");
  const at = await open(t, "threshold.html");
  const rows = await summaryRows(at);
  assert.equal(await summaryRows(below), rows - 1);
  assert.equal(await below.locator(ROWS).count(), rows - 1);
  assert.equal(await below.locator("#result-table tbody tr.spacer").count(), 0);
  const drawn = await at.locator(ROWS).count();
  assert.ok(drawn > 0 && drawn < 200, `${drawn} rows drawn of ${rows}`);
  // Above the threshold the file holds the header row only; its rows are data.
  const file = fs.readFileSync(path.join(folder, "threshold.html"), "utf8");
  assert.equal(file.split("<tr>").length - 1, 1);
  assert.equal((await at.title()), "Pelorn Report");
  assert.deepEqual(await headings(at), await headings(below));
  // Below: a sort still works on every row.
  await clickHeading(below, "No.");
  await clickHeading(below, "No.");
  assert.equal((await drawnNumbers(below))[0], String(rows - 1));
});

test("at the threshold both forms show, sort, move, search and download the same", async (t) => {
  const pages = [await open(t, "threshold-markup.html"), await open(t, "threshold.html")];
  const [markup, data] = pages;
  const both = (action) => Promise.all(pages.map(action));
  const shownNumbers = (page) => page.$$eval(`${ROWS}:not(.hidden-by-filter)`,
    (trs) => trs.map((tr) => tr.cells[0].textContent));
  // The rows the data form draws are the first of the markup form's, cell for cell.
  const compareTop = async () => {
    const [all, drawn] = await both(bodyRowsShown);
    assert.ok(drawn.length > 10);
    assert.deepEqual(drawn, all.slice(0, drawn.length));
  };
  const bodyRowsShown = (page) => page.$$eval(`${ROWS}:not(.hidden-by-filter)`,
    (trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent)));
  const downloads = async () => {
    for (const button of ["#download-csv", "#download-json"]) {
      const [a, b] = await both((page) => download(page, button));
      assert.ok(a.bytes.length > 1000);
      assert.ok(a.bytes.equals(b.bytes), `${button}: the forms differ`);
    }
  };

  await compareTop();
  await downloads();
  await both((page) => dragHeading(page, "Reason", "No."));
  await both((page) => clickHeading(page, "Mag"));
  await both((page) => clickHeading(page, "Mag"));
  await compareTop();
  await both((page) => clickHeading(page, "Observed UTC"));
  await both((page) => page.fill("#table-search", "lsst"));
  await compareTop();
  await downloads();
  const shown = await shownNumbers(markup);
  assert.ok(shown.length > 0 && shown.length < 1000);

  // Scrolled to the end, the data form draws the last rows, and its columns keep their widths.
  const widths = () => data.$$eval(HEAD, (ths) => ths.map((th) => th.getBoundingClientRect().width));
  const before = await widths();
  await data.fill("#table-search", "");
  await markup.fill("#table-search", "");
  await data.$eval(".table-shell", (shell) => { shell.scrollTop = shell.scrollHeight; });
  // Until the rows drawn are the last ones: the top rows drawn before the scroll is handled
  // lie above the view and would pass a test of the last drawn row's place alone.
  const lastRow = (await bodyRowsShown(markup)).at(-1);
  await data.waitForFunction((want) => {
    const rows = document.querySelectorAll("#result-table tbody tr:not(.spacer)");
    const last = rows[rows.length - 1];
    return last !== undefined && last.getBoundingClientRect().top < window.innerHeight &&
      JSON.stringify(Array.from(last.cells, (td) => td.textContent)) === JSON.stringify(want);
  }, lastRow);
  const [all, drawn] = await both(bodyRowsShown);
  assert.deepEqual(drawn, all.slice(all.length - drawn.length));
  assert.deepEqual(await widths(), before);

  // Scrolled part way, both forms look the same: column widths, and the rows under the
  // same points of the table with their place and shading.
  await both((page) => page.mouse.move(5, 5));  // no heading or row under the pointer
  await both((page) => page.$eval(".table-shell", (shell) => { shell.scrollTop = 5000; shell.scrollLeft = 300; }));
  await both((page) => page.evaluate(() => new Promise((done) =>
    requestAnimationFrame(() => requestAnimationFrame(done)))));
  const looks = await both((page) => page.evaluate(() => {
    const shell = document.querySelector(".table-shell").getBoundingClientRect();
    const widths = Array.from(document.querySelectorAll("#result-table thead th"), (th) => th.getBoundingClientRect().width);
    const rows = [40, 61, 150, 300, 450].map((dy) => {
      const tr = document.elementFromPoint(shell.left + 20, shell.top + dy).closest("tr");
      return [tr.cells[0].textContent, getComputedStyle(tr).backgroundColor, tr.getBoundingClientRect().top - shell.top];
    });
    return { widths, rows };
  }));
  assert.deepEqual(looks[1], looks[0]);
  assert.notEqual(looks[0].rows[0][1], looks[0].rows[1][1]);  // neighbouring rows shaded apart
});
