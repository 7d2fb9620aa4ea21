#pragma once
// Report cell texts, appended to the document without temporary strings: a report of
// a hundred thousand rows holds millions of cells.

#include <cstdint>
#include <string>
#include <string_view>

#include "model/value.h"
#include "report/report_buffer.h"

namespace pelorn {

// & < > " ' as entities ("&" first).
void append_html_escaped(std::string& out, std::string_view text);
void append_html_escaped(ReportBuffer& out, std::string_view text);
// Escaped, and made valid UTF-8 (U+FFFD) whatever the alert held.
void append_cell_text(ReportBuffer& out, std::string_view text);
// The plain text of a float: the shortest text that reads back; fixed notation with at
// least one fractional digit for decimal exponents -4..15, else d.ddde+XX; nan, inf, -inf.
void append_float_text(ReportBuffer& out, double d);
void append_int_text(ReportBuffer& out, std::int64_t i);

// A standard column's cell: the value's cell text (cut to 180 characters), escaped.
void append_standard_cell(ReportBuffer& out, const Value& v);
// Any other column's cell: absent, NaN and the infinities empty, a blob "<{n} Bytes>",
// a boolean true or false, numbers with every digit (integers in decimal, floats as
// their plain text), anything else as its cell text.
void append_raw_cell(ReportBuffer& out, const Value& v);

// The same cells for the page's data form: as a JSON string, the text the cell above
// holds once a browser has read it (entities decoded, CR LF and a lone CR read as LF,
// NUL dropped). "<" is written as \u003c so no cell can end the script element it sits in.
void append_json_standard_cell(ReportBuffer& out, const Value& v);
void append_json_raw_cell(ReportBuffer& out, const Value& v);

}  // namespace pelorn
