/*
 * Supplies the style sheet and the script of the HTML report, each as one line of text. The
 * sources sit here as readable multi-line literals; the first call of each accessor passes its
 * literal through one_line and keeps the result, which later calls hand back by reference. In the
 * browser the script picks one of two row back ends, depending on whether the page holds a
 * report-data element, and sorting, searching, column moving and downloads reach the rows through
 * that back end. Both texts share class names, so they have to change together.
 */
#include "report/report_page.h"

#include <string_view>

namespace pelorn {

namespace {

// Written readably below and joined into one line: surrounding blanks go, lines join
// with one blank, empty lines and whole-line // comments are dropped. So the script
// must end every statement with ";" and keep comments on lines of their own.
std::string one_line(std::string_view source) {
    // Stays without any newline: the loop cuts the source at each one and adds only single blanks
    // between the pieces. A source made of nothing but blank and comment lines therefore gives an
    // empty string.
    std::string out;
    // The source length is an upper bound, so the appends below never reallocate. Each joining
    // blank stands in for at least one newline of the source, and trimming and dropping lines only
    // make the text shorter.
    out.reserve(source.size());
    // The view itself is the loop's state: every pass cuts one line off its front until nothing is
    // left. An empty source skips the loop and returns an empty string.
    while (!source.empty()) {
        // Looks for real newline characters only. The script's own "\n" escapes, as in
        // join(",\n"), are a backslash and an n inside a raw literal, so they are not split here
        // and reach the browser as escapes.
        std::size_t end = source.find('\n');
        // Without a further newline, end is npos and substr takes all that remains, so a last line
        // with no line end is still handled. The line is a view into the literal and stays valid
        // when source moves on below.
        std::string_view line = source.substr(0, end);
        // Has to come before the two continue statements, or a blank or comment line would be read
        // again forever. The npos case needs its own branch because npos + 1 wraps round to 0 and
        // would give the whole rest back. When the newline is the last character, end + 1 equals
        // the size, which substr accepts and answers with an empty view.
        source = end == std::string_view::npos ? std::string_view{} : source.substr(end + 1);
        // The carriage return counts as a blank, so sources saved with CRLF line ends give the
        // same result as those with plain newlines.
        std::size_t first = line.find_first_not_of(" \t\r");
        // No first character means a line that is empty or all blanks, such as the one right after
        // each literal's opening parenthesis. Leaving here also protects the substr below, which
        // throws std::out_of_range for a start of npos.
        if (first == std::string_view::npos) continue;
        // The last position is searched in the untrimmed line, so both positions count from the
        // same start. For "  let x = 1; " first is 2 and the last is 11, giving a length of 10,
        // which is exactly "let x = 1;". The search for the last character cannot fail, because
        // one was found from the front. Blanks inside the line are kept, which the four blanks in
        // toJson's label text rely on.
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        // Tested after trimming, so an indented comment is found as well. A comment that follows
        // code on its line is not recognised: it would be copied, and since no newline ends it any
        // more, it would swallow all the script after it. The same test runs over the style sheet,
        // where a line must not begin with // if it is to be kept.
        if (line.starts_with("//")) continue;
        // Adding the blank before a line instead of after it leaves none at either end of the
        // text, and a dropped line leaves no double blank. The blank itself is needed: without it
        // "return" at the end of one line and a name at the start of the next would merge into one
        // word.
        if (!out.empty()) out += ' ';
        // The line goes in unchanged, with no knowledge of strings or templates. A template
        // literal that ran over several lines would lose its newlines and indentation here, so
        // texts in the script have to stay within one line.
        out += line;
    }
    // Returned by value; the accessors below store it in their statics, so this work is done once
    // for each text and not for each report.
    return out;
}

// The script depends on several rules here. It toggles hidden-by-filter to hide rows in the markup
// form, and reads numeric from the headers to align cells in the data form. Cells do not wrap,
// which suits the single row height that the data form multiplies to size its spacers. Shading
// goes by nth-child(even), so the data form adds a second spacer when the first drawn row has an
// even index: row 0 becomes child 3 and stays unshaded, while row 7 drawn first is child 2 and is
// shaded, as in the full table.
constexpr std::string_view kStyleSheet = R"css(
:root { --ink: #18212f; --muted: #5d697a; --line: #ccd3dd; --head: #e9edf3; --hot: #d9e6f7; --accent: #1c5d99; }
* { box-sizing: border-box; }
body { margin: 0; font-family: "Segoe UI", Tahoma, sans-serif; color: var(--ink); background: #f2f4f7; }
header { position: sticky; top: 0; z-index: 20; padding: 12px 16px 10px; border-bottom: 1px solid var(--line);
  background: linear-gradient(180deg, #ffffff, #eef2f7); box-shadow: 0 1px 4px rgba(0, 0, 0, 0.12); }
h1 { margin: 0 0 6px; font-size: 20px; font-weight: 600; }
.toolbar { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; }
.toolbar button, .toolbar input { font: inherit; border: 1px solid #9aa8ba; border-radius: 2px; background: #ffffff;
  padding: 5px 8px; }
.toolbar button { background: linear-gradient(180deg, #ffffff, #dfe7f0); cursor: pointer; }
.toolbar button:hover { border-color: var(--accent); }
.meta { color: var(--muted); font-size: 12px; }
.table-shell { height: calc(100vh - 108px); overflow: auto; border-top: 1px solid var(--line); background: #ffffff; }
table { border-collapse: separate; border-spacing: 0; width: max-content; min-width: 100%; font-size: 13px;
  user-select: text; }
th, td { border-right: 1px solid var(--line); border-bottom: 1px solid #e5e9ef; padding: 4px 7px; white-space: nowrap;
  vertical-align: top; }
th { position: sticky; top: 0; z-index: 10; background: linear-gradient(180deg, #f9fbfd, var(--head)); color: #111827;
  cursor: pointer; resize: horizontal; overflow: hidden; min-width: 48px; box-shadow: inset 0 -1px 0 #9aa8ba; }
th:hover { background: var(--hot); }
th.drag-over { outline: 2px solid var(--accent); outline-offset: -2px; }
tbody tr:nth-child(even) { background: #fbfcfe; }
tbody tr:hover { background: #fff7d6; }
th.numeric, td.numeric { text-align: right; }
.hidden-by-filter { display: none; }
.sort-indicator { color: var(--accent); font-size: 11px; padding-left: 4px; }
)css";

// Cell texts are the data: sorting, search and downloads read them (never numbers made
// from them), so 64-bit identifiers survive a download digit for digit.
//
// The page comes in two forms. In the markup form the table body holds every row. In
// the data form (large reports) the rows come as JSON in the "report-data" element and
// only the rows in view are drawn; sorting, moving columns and search work on the data.
// Each form provides the same four operations (sort, move, filter, eachShown), so both
// sort with the same keys and download the same bytes.
constexpr std::string_view kScript = R"js(
(function () {
  "use strict";
  const table = document.getElementById("result-table");
  const headRow = table.tHead.rows[0];
  const body = table.tBodies[0];
  const search = document.getElementById("table-search");
  const NUMBER = /^[+-]?\d+(?:\.\d+)?$/;
  const INTEGER = /^[+-]?\d+$/;
  const DATE = /\d{4}-\d{2}-\d{2}/;
  // A field a spreadsheet could run as a formula starts with one of = + - @ tab or
  // carriage return. After a sign, digits, colons, points, commas, blanks and an
  // exponent are a value (a number, a southern declination, a signed time), not a
  // formula, and stay as they are.
  const FORMULA_START = /^[=+\-@\t\r]/;
  const SIGNED_VALUE = /^[+-][\d:., ]*(?:\d[eE][+-]?\d+)?$/;
  let dragFrom = null;

  function headerIndex(th) {
    return Array.prototype.indexOf.call(headRow.cells, th);
  }
  function headerCell(event) {
    const target = event.target;
    const th = target && target.closest ? target.closest("th") : null;
    return th && th.parentNode === headRow ? th : null;
  }

  // Integers beyond double precision compare as BigInt; < and > mix them with numbers
  // exactly and with texts the way numbers do.
  function sortKey(text) {
    const number = text.replace(",", ".");
    if (NUMBER.test(number)) {
      const value = Number(number);
      if (INTEGER.test(number) && !Number.isSafeInteger(value)) {
        return BigInt(number);
      }
      return value;
    }
    const time = Date.parse(text.replace(" UTC", "Z"));
    if (!Number.isNaN(time) && DATE.test(text)) {
      return time;
    }
    return text.toLocaleLowerCase();
  }
  function compareKeys(a, b) {
    if (a < b) {
      return -1;
    }
    if (a > b) {
      return 1;
    }
    return 0;
  }

  // ---- Markup form: the table body holds every row ----
  function markupRows() {
    let rowTexts = new WeakMap();
    function cellText(row, index) {
      const cell = row.cells[index];
      return cell ? cell.textContent.trim() : "";
    }
    function rowText(row) {
      let text = rowTexts.get(row);
      if (text === undefined) {
        text = Array.from(row.cells, function (cell) {
          return cell.textContent;
        }).join("\t").toLowerCase();
        rowTexts.set(row, text);
      }
      return text;
    }
    return {
      sort: function (index, descending) {
        const keyed = Array.from(body.rows, function (row) {
          return { row: row, key: sortKey(cellText(row, index)) };
        });
        keyed.sort(function (a, b) {
          return descending ? compareKeys(b.key, a.key) : compareKeys(a.key, b.key);
        });
        const ordered = document.createDocumentFragment();
        keyed.forEach(function (item) {
          ordered.appendChild(item.row);
        });
        body.appendChild(ordered);
      },
      move: function (from, to) {
        Array.prototype.forEach.call(table.rows, function (row) {
          const cell = row.cells[from];
          const target = row.cells[to];
          if (!cell || !target) {
            return;
          }
          row.insertBefore(cell, from < to ? target.nextSibling : target);
        });
        rowTexts = new WeakMap();
      },
      filter: function (wanted) {
        Array.prototype.forEach.call(body.rows, function (row) {
          row.classList.toggle("hidden-by-filter", wanted !== "" && !rowText(row).includes(wanted));
        });
      },
      eachShown: function (count, visit) {
        Array.prototype.forEach.call(body.rows, function (row) {
          if (row.classList.contains("hidden-by-filter")) {
            return;
          }
          const texts = [];
          for (let i = 0; i < count; i += 1) {
            texts.push(cellText(row, i));
          }
          visit(texts);
        });
      }
    };
  }

  // ---- Data form: rows as data, only those in view drawn ----
  function dataRows(element) {
    const data = JSON.parse(element.textContent);
    // The text is as large as the data: let it go.
    element.remove();
    const shell = table.parentNode;
    const width = headRow.cells.length;
    // Display position to data column; rows of the data never change their own order.
    const order = Array.from(headRow.cells, function (cell, index) {
      return index;
    });
    let view = data.map(function (row, index) {
      return index;
    });
    let shown = view;
    let matched = null;
    let searchTexts = null;
    const sortKeys = new Map();
    let rowHeight = 22;
    let heightMeasured = false;
    let drawnFrom = -1;
    let drawnTo = -1;
    let drawnCount = -1;
    let pending = false;
    const OVERSCAN = 6;

    function text(row, column) {
      const value = data[row][column];
      return value === undefined ? "" : value;
    }
    function spacer(height) {
      const tr = document.createElement("tr");
      const td = document.createElement("td");
      tr.className = "spacer";
      tr.style.background = "none";
      td.colSpan = Math.max(1, width);
      td.style.cssText = "padding: 0; border: 0; height: " + height + "px";
      tr.appendChild(td);
      return tr;
    }
    function numericColumns() {
      return Array.from(headRow.cells, function (th) {
        return th.classList.contains("numeric");
      });
    }
    // Drawn rows are kept and their texts replaced, so a sort or a scroll builds no new
    // elements: only text that changed is laid out again.
    function fillRow(tr, row, numeric) {
      for (let p = 0; p < width; p += 1) {
        const td = tr.cells[p];
        const className = numeric[p] ? "numeric" : "";
        if (td.className !== className) {
          td.className = className;
        }
        const value = text(row, order[p]);
        if (td.firstChild.data !== value) {
          td.firstChild.data = value;
        }
      }
    }
    function newRow() {
      const tr = document.createElement("tr");
      for (let p = 0; p < width; p += 1) {
        tr.appendChild(document.createElement("td")).appendChild(document.createTextNode(""));
      }
      return tr;
    }
    const topSpacer = spacer(0);
    const paritySpacer = spacer(0);
    const bottomSpacer = spacer(0);
    const drawn = [];
    body.replaceChildren(topSpacer, bottomSpacer);

    // Column widths must not change while scrolling: a collapsed footer row holds the
    // widest text of every column, so the table is as wide as with every row drawn. The
    // first guess is the longest text; when the page is idle, the widest among the
    // longest texts is found by adding up the widths of their characters, each measured
    // once, a few columns at a time.
    function longestRow(column) {
      let best = -1;
      let length = -1;
      for (let r = 0; r < data.length; r += 1) {
        const value = text(r, column);
        if (value.length > length) {
          length = value.length;
          best = r;
        }
      }
      return best;
    }
    const widest = order.map(longestRow);
    const measure = document.createElement("canvas").getContext("2d");
    measure.font = getComputedStyle(table).font;
    const advance = new Float64Array(65536).fill(-1);
    function textWidth(value) {
      let sum = 0;
      for (let i = 0; i < value.length; i += 1) {
        const code = value.charCodeAt(i);
        if (advance[code] < 0) {
          advance[code] = measure.measureText(value[i]).width;
        }
        sum += advance[code];
      }
      return sum;
    }
    function widestRow(column) {
      const longest = widest[column] < 0 ? 0 : text(widest[column], column).length;
      let best = widest[column];
      let most = -1;
      for (let r = 0; r < data.length; r += 1) {
        const value = text(r, column);
        if (value.length >= longest - 2) {
          const candidate = textWidth(value);
          if (candidate > most) {
            most = candidate;
            best = r;
          }
        }
      }
      return best;
    }
    let widthsDone = 0;
    function measureColumns(deadline) {
      const stop = performance.now() + 20;
      let changed = false;
      while (widthsDone < width && (deadline ? deadline.timeRemaining() > 0 : performance.now() < stop)) {
        const row = widestRow(widthsDone);
        changed = changed || row !== widest[widthsDone];
        widest[widthsDone] = row;
        widthsDone += 1;
      }
      if (changed) {
        fillSizer();
      }
      if (widthsDone < width) {
        idle(measureColumns);
      }
    }
    function idle(work) {
      if (window.requestIdleCallback) {
        window.requestIdleCallback(work);
      } else {
        setTimeout(work, 0);
      }
    }
    const sizer = table.createTFoot().insertRow();
    sizer.style.visibility = "collapse";
    function fillSizer() {
      sizer.replaceChildren();
      const numeric = numericColumns();
      for (let p = 0; p < width; p += 1) {
        const td = document.createElement("td");
        if (numeric[p]) {
          td.className = "numeric";
        }
        const row = widest[order[p]];
        td.textContent = row < 0 ? "" : text(row, order[p]);
        sizer.appendChild(td);
      }
    }

    function draw(force) {
      pending = false;
      const total = shown.length;
      const headHeight = table.tHead.offsetHeight;
      const top = Math.max(0, shell.scrollTop - headHeight);
      let from = Math.max(0, Math.floor(top / rowHeight) - OVERSCAN);
      let to = Math.min(total, Math.ceil((top + shell.clientHeight) / rowHeight) + OVERSCAN);
      from = Math.min(from, Math.max(0, to - 1));
      if (!force && from === drawnFrom && to === drawnTo && total === drawnCount) {
        return;
      }
      drawnFrom = from;
      drawnTo = to;
      drawnCount = total;
      const numeric = numericColumns();
      topSpacer.firstChild.style.height = from * rowHeight + "px";
      bottomSpacer.firstChild.style.height = (total - to) * rowHeight + "px";
      // Even rows are shaded by their place among the body's rows: keep that place.
      const parity = from % 2 === 0;
      if (parity !== (paritySpacer.parentNode === body)) {
        if (parity) {
          body.insertBefore(paritySpacer, topSpacer.nextSibling);
        } else {
          paritySpacer.remove();
        }
      }
      while (drawn.length < to - from) {
        drawn.push(body.insertBefore(newRow(), bottomSpacer));
      }
      while (drawn.length > to - from) {
        drawn.pop().remove();
      }
      for (let i = from; i < to; i += 1) {
        fillRow(drawn[i - from], shown[i], numeric);
      }
      if (!heightMeasured && drawn.length > 0) {
        heightMeasured = true;
        const height = drawn[0].getBoundingClientRect().height;
        if (height > 0 && Math.abs(height - rowHeight) > 0.01) {
          rowHeight = height;
          draw(true);
        }
      }
    }
    function schedule() {
      if (!pending) {
        pending = true;
        requestAnimationFrame(function () {
          draw(false);
        });
      }
    }
    function rowText(row) {
      if (searchTexts === null) {
        searchTexts = new Array(data.length);
      }
      let value = searchTexts[row];
      if (value === undefined) {
        value = order.map(function (column) {
          return text(row, column);
        }).join("\t").toLowerCase();
        searchTexts[row] = value;
      }
      return value;
    }
    function applyMatches() {
      shown = matched === null ? view : view.filter(function (row) {
        return matched[row] === 1;
      });
    }

    shell.addEventListener("scroll", schedule);
    window.addEventListener("resize", schedule);
    fillSizer();
    draw(true);
    idle(measureColumns);

    return {
      sort: function (index, descending) {
        const column = order[index];
        let keys = sortKeys.get(column);
        if (keys === undefined) {
          keys = data.map(function (row, r) {
            return sortKey(text(r, column).trim());
          });
          sortKeys.set(column, keys);
        }
        view = view.slice().sort(function (a, b) {
          return descending ? compareKeys(keys[b], keys[a]) : compareKeys(keys[a], keys[b]);
        });
        applyMatches();
        draw(true);
      },
      move: function (from, to) {
        const cell = headRow.cells[from];
        const target = headRow.cells[to];
        headRow.insertBefore(cell, from < to ? target.nextSibling : target);
        const moved = order.splice(from, 1)[0];
        order.splice(to, 0, moved);
        searchTexts = null;
        fillSizer();
        draw(true);
      },
      filter: function (wanted) {
        if (wanted === "") {
          matched = null;
        } else {
          matched = new Uint8Array(data.length);
          for (let r = 0; r < data.length; r += 1) {
            matched[r] = rowText(r).includes(wanted) ? 1 : 0;
          }
        }
        applyMatches();
        draw(true);
      },
      eachShown: function (count, visit) {
        shown.forEach(function (row) {
          const texts = [];
          for (let i = 0; i < count; i += 1) {
            texts.push(i < width ? text(row, order[i]).trim() : "");
          }
          visit(texts);
        });
      }
    };
  }

  const dataElement = document.getElementById("report-data");
  const rows = dataElement ? dataRows(dataElement) : markupRows();

  function sortBy(th) {
    const descending = th.dataset.sort === "asc";
    rows.sort(headerIndex(th), descending);
    Array.prototype.forEach.call(headRow.cells, function (cell) {
      const indicator = cell.querySelector(".sort-indicator");
      if (cell === th) {
        cell.dataset.sort = descending ? "desc" : "asc";
      } else {
        delete cell.dataset.sort;
      }
      if (indicator) {
        indicator.textContent = cell === th ? (descending ? "v" : "^") : "";
      }
    });
  }
  function applySearch() {
    rows.filter(search.value.trim().toLowerCase());
  }

  // Downloads. Each shown row is a record from column name to cell text; when two
  // columns share a name the later one's text wins, and the record keeps the place of
  // the first (as an object does, even for names such as "12" or "__proto__").
  function columnNames() {
    return Array.from(headRow.cells, function (th) {
      return th.firstChild ? th.firstChild.textContent.trim() : "";
    });
  }
  function columnSources(names) {
    return names.map(function (name) {
      return names.lastIndexOf(name);
    });
  }
  function firstOfEachName(names) {
    return names.map(function (name, index) {
      return index;
    }).filter(function (index) {
      return names.indexOf(names[index]) === index;
    });
  }
  function toJson(names) {
    const sources = columnSources(names);
    const members = firstOfEachName(names).map(function (index) {
      return { label: "    " + JSON.stringify(names[index]) + ": ", source: sources[index] };
    });
    const records = [];
    rows.eachShown(names.length, function (texts) {
      if (members.length === 0) {
        records.push("  {}");
        return;
      }
      records.push("  {\n" + members.map(function (member) {
        return member.label + JSON.stringify(texts[member.source]);
      }).join(",\n") + "\n  }");
    });
    return records.length === 0 ? "[]" : "[\n" + records.join(",\n") + "\n]";
  }
  function csvField(text) {
    const guarded = FORMULA_START.test(text) && !SIGNED_VALUE.test(text) ? "'" + text : text;
    return "\"" + guarded.replace(/"/g, "\"\"") + "\"";
  }
  function toCsv(names) {
    const sources = columnSources(names);
    const lines = [names.map(csvField).join(",")];
    rows.eachShown(names.length, function (texts) {
      lines.push(sources.map(function (source) {
        return csvField(texts[source]);
      }).join(","));
    });
    return lines.join("\n");
  }
  function offer(text, type, fileName) {
    const url = URL.createObjectURL(new Blob([text], { type: type }));
    const link = document.createElement("a");
    link.href = url;
    link.download = fileName;
    link.style.display = "none";
    document.body.appendChild(link);
    link.click();
    link.remove();
    URL.revokeObjectURL(url);
  }

  headRow.addEventListener("click", function (event) {
    const th = headerCell(event);
    if (th) {
      sortBy(th);
    }
  });
  headRow.addEventListener("dragstart", function (event) {
    const th = headerCell(event);
    if (!th) {
      return;
    }
    dragFrom = headerIndex(th);
    if (event.dataTransfer) {
      event.dataTransfer.effectAllowed = "move";
      event.dataTransfer.setData("text/plain", String(dragFrom));
    }
  });
  headRow.addEventListener("dragover", function (event) {
    const th = headerCell(event);
    if (th) {
      event.preventDefault();
      th.classList.add("drag-over");
    }
  });
  headRow.addEventListener("dragleave", function (event) {
    const th = headerCell(event);
    if (th) {
      th.classList.remove("drag-over");
    }
  });
  headRow.addEventListener("drop", function (event) {
    const th = headerCell(event);
    if (!th) {
      return;
    }
    event.preventDefault();
    th.classList.remove("drag-over");
    if (dragFrom === null) {
      return;
    }
    const from = dragFrom;
    const to = headerIndex(th);
    dragFrom = null;
    if (from !== to) {
      rows.move(from, to);
    }
  });
  // A drag that ends anywhere else must not leave a position behind for a later drop.
  headRow.addEventListener("dragend", function () {
    dragFrom = null;
    Array.prototype.forEach.call(headRow.cells, function (cell) {
      cell.classList.remove("drag-over");
    });
  });
  search.addEventListener("input", applySearch);
  document.getElementById("download-csv").addEventListener("click", function () {
    offer(toCsv(columnNames()), "text/csv;charset=utf-8", "pelorn_report.csv");
  });
  document.getElementById("download-json").addEventListener("click", function () {
    offer(toJson(columnNames()), "application/json;charset=utf-8", "pelorn_report.json");
  });
})();
)js";

}  // namespace

// Gives the CSS text alone, without a style element around it. It contains no closing tag
// sequence, so it can be placed inside such an element without escaping; rules added to the
// literal should keep that so.
const std::string& report_style_sheet() {
    // A function-local static is set up on the first call, and the language makes other threads
    // wait while that happens, so concurrent first calls still build it once. If the allocation in
    // one_line throws, the static stays unset and the next call tries again.
    static const std::string text = one_line(kStyleSheet);
    // The reference stays good until static objects are destroyed at program exit. Code that runs
    // during that teardown should not count on it.
    return text;
}

// The script runs as soon as it is reached, so result-table with its header row and body,
// table-search, download-csv and download-json must already be in the page. In the data form it
// draws only a window of rows: with 22 pixel rows, a 30 pixel header, a scroll offset of 2230 and
// a visible height of 660, top is 2200 and rows 94 up to but not including 136 are drawn, six
// spare at each end, below a spacer of 2068 pixels.
const std::string& report_script() {
    // Statements need their semicolons because a newline can end a JavaScript statement and the
    // blank that replaces it cannot. When changing the literal, keep the two row back ends in
    // step: moving column 1 onto column 3 must give the order 0, 2, 3, 1 in both, and a cleared
    // search text cache must follow each move, since the cached text joins cells in display order.
    static const std::string text = one_line(kScript);
    // Downloads in this text resolve repeated column names to the last one: for a, b, a the
    // sources are 2, 1, 2, so JSON has one "a" with the text of column 2, and CSV keeps three
    // columns with that text in both "a" fields. CSV fields such as "=A1" gain a leading
    // apostrophe, while "-12:30:45.6" passes as a signed value and is left alone.
    return text;
}

}  // namespace pelorn
