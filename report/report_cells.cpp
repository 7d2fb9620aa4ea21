#include "report/report_cells.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "model/json.h"
#include "model/raw_paths.h"

namespace pelorn {

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Bytes the page cannot take as they are: the five escaped characters, and every
// non-ASCII byte (checked as UTF-8 once a text holds one).
constexpr std::array<unsigned char, 256> kSpecial = [] {
    std::array<unsigned char, 256> t{};
    t['&'] = t['<'] = t['>'] = t['"'] = t['\''] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
}();

// Escapes `text` into `out`; false (with `out` as it was) when the text is not valid UTF-8.
bool escape_valid(std::string& out, std::string_view text) {
    std::size_t mark = out.size(), start = 0;
    bool non_ascii = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char kind = kSpecial[static_cast<unsigned char>(text[i])];
        if (!kind) continue;
        if (kind == 2) {
            non_ascii = true;
            continue;
        }
        out.append(text.data() + start, i - start);
        switch (text[i]) {
        case '&': out += std::string_view("&amp;"); break;
        case '<': out += std::string_view("&lt;"); break;
        case '>': out += std::string_view("&gt;"); break;
        case '"': out += std::string_view("&quot;"); break;
        default: out += std::string_view("&#39;"); break;
        }
        start = i + 1;
    }
    if (non_ascii && !valid_utf8(text)) {
        out.resize(mark);
        return false;
    }
    out.append(text.data() + start, text.size() - start);
    return true;
}

}  // namespace

void append_html_escaped(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        default: continue;
        }
        out.append(text.data() + start, i - start);
        out += entity;
        start = i + 1;
    }
    out.append(text.data() + start, text.size() - start);
}

void append_cell_text(std::string& out, std::string_view text) {
    if (!escape_valid(out, text)) append_html_escaped(out, sanitize_utf8(text));
}

// Between 1e-4 and 1e16 the shortest fixed text is the plain text once it has a
// fractional digit; outside, the shortest scientific text already is (d.ddde+XX).
void append_float_text(std::string& out, double d) {
    if (std::isnan(d)) {
        out += std::string_view("nan");
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? std::string_view("-inf") : std::string_view("inf");
        return;
    }
    char buf[400];  // fixed notation of DBL_MAX needs 309 digits; fixed is used below 1e16 only
    double a = std::fabs(d);
    if (a == 0 || (a >= 1e-4 && a < 1e16)) {
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        out.append(buf, r.ptr);
        if (std::memchr(buf, '.', static_cast<std::size_t>(r.ptr - buf)) == nullptr) out += std::string_view(".0");
        return;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    out.append(buf, r.ptr);
}

void append_int_text(std::string& out, std::int64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

void append_standard_cell(std::string& out, const Value& v) {
    switch (v.kind()) {
    case ValueKind::Absent: return;
    case ValueKind::Text:
        if (v.as_text().size() <= HTML_CELL_TRUNCATE_LENGTH) {  // bytes >= characters: nothing to cut
            append_cell_text(out, v.as_text());
            return;
        }
        break;
    case ValueKind::Int: append_int_text(out, v.as_int()); return;
    case ValueKind::Float: append_float_text(out, v.as_float()); return;
    default: break;
    }
    append_cell_text(out, _normalize_cell_value(v));
}

// Any other column's cell. Unlike the table's extra columns, numbers keep every digit:
// an integer in decimal, a float as its plain text, a numeric text as it is. The report
// and its downloads are the only export of the command-line mode, so 18-digit
// identifiers and Julian dates must survive.
void append_raw_cell(std::string& out, const Value& v) {
    switch (v.kind()) {
    case ValueKind::Absent: return;
    case ValueKind::Bytes:
        out += "&lt;";
        append_int_text(out, static_cast<std::int64_t>(v.as_bytes().size()));
        out += " Bytes&gt;";
        return;
    case ValueKind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case ValueKind::Float:
        if (std::isfinite(v.as_float())) append_float_text(out, v.as_float());
        return;
    default: append_standard_cell(out, v); return;
    }
}

}  // namespace pelorn
