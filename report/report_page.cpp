#include "report/report_page.h"

#include <string_view>

namespace pelorn {

namespace {

// Written readably below and joined into one line: surrounding blanks go, lines join
// with one blank, empty lines and whole-line // comments are dropped. So the script
// must end every statement with ";" and keep comments on lines of their own.
std::string one_line(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    while (!source.empty()) {
        std::size_t end = source.find('\n');
        std::string_view line = source.substr(0, end);
        source = end == std::string_view::npos ? std::string_view{} : source.substr(end + 1);
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        if (line.starts_with("//")) continue;
        if (!out.empty()) out += ' ';
        out += line;
    }
    return out;
}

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
  // A text a spreadsheet would read as a number; any other text starting with one of
  // = + - @ tab or carriage return could run as a formula.
  const CSV_NUMBER = /^[+-]?(?:\d+(?:[.,]\d*)?|[.,]\d+)(?:[eE][+-]?\d+)?$/;
  const FORMULA_START = /^[=+\-@\t\r]/;
  let dragFrom = null;
  let rowTexts = new WeakMap();

  function cellText(row, index) {
    const cell = row.cells[index];
    return cell ? cell.textContent.trim() : "";
  }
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
  function sortBy(th) {
    const index = headerIndex(th);
    const descending = th.dataset.sort === "asc";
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

  function moveColumn(from, to) {
    Array.prototype.forEach.call(table.rows, function (row) {
      const cell = row.cells[from];
      const target = row.cells[to];
      if (!cell || !target) {
        return;
      }
      row.insertBefore(cell, from < to ? target.nextSibling : target);
    });
    rowTexts = new WeakMap();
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
  function applySearch() {
    const wanted = search.value.trim().toLowerCase();
    Array.prototype.forEach.call(body.rows, function (row) {
      row.classList.toggle("hidden-by-filter", wanted !== "" && !rowText(row).includes(wanted));
    });
  }

  function columnNames() {
    return Array.from(headRow.cells, function (th) {
      return th.firstChild ? th.firstChild.textContent.trim() : "";
    });
  }
  // Later columns of the same name win, as in an object; a Map keeps the column order
  // even for names such as "12" or "__proto__".
  function shownRecords(names) {
    const records = [];
    Array.prototype.forEach.call(body.rows, function (row) {
      if (row.classList.contains("hidden-by-filter")) {
        return;
      }
      const record = new Map();
      names.forEach(function (name, index) {
        record.set(name, cellText(row, index));
      });
      records.push(record);
    });
    return records;
  }
  function toJson(records) {
    if (records.length === 0) {
      return "[]";
    }
    return "[\n" + records.map(function (record) {
      if (record.size === 0) {
        return "  {}";
      }
      const members = [];
      record.forEach(function (value, name) {
        members.push("    " + JSON.stringify(name) + ": " + JSON.stringify(value));
      });
      return "  {\n" + members.join(",\n") + "\n  }";
    }).join(",\n") + "\n]";
  }
  function csvField(text) {
    const guarded = FORMULA_START.test(text) && !CSV_NUMBER.test(text) ? "'" + text : text;
    return "\"" + guarded.replace(/"/g, "\"\"") + "\"";
  }
  function toCsv(names, records) {
    const lines = [names.map(csvField).join(",")];
    records.forEach(function (record) {
      lines.push(names.map(function (name) {
        const value = record.get(name);
        return csvField(value === undefined ? "" : value);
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
      moveColumn(from, to);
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
    const names = columnNames();
    offer(toCsv(names, shownRecords(names)), "text/csv;charset=utf-8", "pelorn_report.csv");
  });
  document.getElementById("download-json").addEventListener("click", function () {
    offer(toJson(shownRecords(columnNames())), "application/json;charset=utf-8", "pelorn_report.json");
  });
})();
)js";

}  // namespace

const std::string& report_style_sheet() {
    static const std::string text = one_line(kStyleSheet);
    return text;
}

const std::string& report_script() {
    static const std::string text = one_line(kScript);
    return text;
}

}  // namespace pelorn
