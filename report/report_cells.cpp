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

char* write_entity(char* p, char c) {
    switch (c) {
    case '&': std::memcpy(p, "&amp;", 5); return p + 5;
    case '<': std::memcpy(p, "&lt;", 4); return p + 4;
    case '>': std::memcpy(p, "&gt;", 4); return p + 4;
    case '"': std::memcpy(p, "&quot;", 6); return p + 6;
    default: std::memcpy(p, "&#39;", 5); return p + 5;
    }
}

// Escapes `text` into `out`; false (with `out` as it was) when the text is not valid UTF-8.
bool escape_valid(ReportBuffer& out, std::string_view text) {
    char* const start = out.claim(text.size() * 6);
    char* p = start;
    unsigned char seen = 0;
    for (char c : text) {
        unsigned char kind = kSpecial[static_cast<unsigned char>(c)];
        seen |= kind;
        if (kind == 1)
            p = write_entity(p, c);
        else
            *p++ = c;
    }
    if ((seen & 2) && !valid_utf8(text)) return false;
    out.commit(p);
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

void append_html_escaped(ReportBuffer& out, std::string_view text) {
    char* p = out.claim(text.size() * 6);
    for (char c : text) {
        if (kSpecial[static_cast<unsigned char>(c)] == 1)
            p = write_entity(p, c);
        else
            *p++ = c;
    }
    out.commit(p);
}

void append_cell_text(ReportBuffer& out, std::string_view text) {
    if (!escape_valid(out, text)) append_html_escaped(out, sanitize_utf8(text));
}

// Between 1e-4 and 1e16 the shortest fixed text is the plain text once it has a
// fractional digit; outside, the shortest scientific text already is (d.ddde+XX).
void append_float_text(ReportBuffer& out, double d) {
    if (std::isnan(d)) {
        out.append("nan");
        return;
    }
    if (std::isinf(d)) {
        out.append(d < 0 ? "-inf" : "inf");
        return;
    }
    // Fixed texts here have at most 17 significant digits after "-0.000": 26 bytes.
    constexpr std::size_t room = 48;
    char* p = out.claim(room);
    double a = std::fabs(d);
    if (a == 0 || (a >= 1e-4 && a < 1e16)) {
        char* end = std::to_chars(p, p + room, d, std::chars_format::fixed).ptr;
        if (d == std::trunc(d)) {  // whole numbers come without a fractional part
            std::memcpy(end, ".0", 2);
            end += 2;
        }
        out.commit(end);
        return;
    }
    out.commit(std::to_chars(p, p + room, d, std::chars_format::scientific).ptr);
}

void append_int_text(ReportBuffer& out, std::int64_t i) {
    char* p = out.claim(24);
    out.commit(std::to_chars(p, p + 24, i).ptr);
}

void append_standard_cell(ReportBuffer& out, const Value& v) {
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
void append_raw_cell(ReportBuffer& out, const Value& v) {
    switch (v.kind()) {
    case ValueKind::Absent: return;
    case ValueKind::Bytes:
        out.append("&lt;");
        append_int_text(out, static_cast<std::int64_t>(v.as_bytes().size()));
        out.append(" Bytes&gt;");
        return;
    case ValueKind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
    case ValueKind::Float:
        if (std::isfinite(v.as_float())) append_float_text(out, v.as_float());
        return;
    default: append_standard_cell(out, v); return;
    }
}

}  // namespace pelorn
