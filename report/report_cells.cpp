#include "report/report_cells.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "model/json.h"
#include "model/raw_paths.h"
#include "model/value_format.h"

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

// The data form's cells: bytes a JSON string cannot hold as they are (controls, the
// quote, the backslash), "<", and every non-ASCII byte (checked as UTF-8 once a text
// holds one).
constexpr std::array<unsigned char, 256> kJsonSpecial = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = t['\\'] = t['<'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
}();

// Whether any of the 8 bytes of `w` is one of kJsonSpecial's (exact for "any").
inline bool json_special_in_word(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & high; };
    std::uint64_t below_space = (w - ones * 0x20) & ~w & high;
    return ((w & high) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) |
            has_zero(w ^ (ones * '<'))) != 0;
}

// `text` as a quoted JSON string read as the page reads the markup cell; false (with
// `out` as it was) when the text is not valid UTF-8. Most cells hold no special byte,
// so they are checked a word at a time and copied whole.
bool json_text_valid(ReportBuffer& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t n = text.size();
    char* p = out.claim(n * 6 + 2);
    *p++ = '"';
    std::size_t plain = 0;
    while (plain + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + plain, 8);
        if (json_special_in_word(w)) break;
        plain += 8;
    }
    while (plain < n && !kJsonSpecial[static_cast<unsigned char>(text[plain])]) ++plain;
    if (plain) std::memcpy(p, text.data(), plain);
    p += plain;
    unsigned char seen = 0;
    for (std::size_t i = plain; i < n; ++i) {
        char c = text[i];
        unsigned char kind = kJsonSpecial[static_cast<unsigned char>(c)];
        seen |= kind;
        if (kind != 1) {
            *p++ = c;
            continue;
        }
        if (c == '\r') {
            if (i + 1 < n && text[i + 1] == '\n') continue;
            c = '\n';
        } else if (c == '\0') {
            continue;
        }
        if (c == '"' || c == '\\') {
            *p++ = '\\';
            *p++ = c;
        } else {
            unsigned char u = static_cast<unsigned char>(c);
            std::memcpy(p, "\\u00", 4);
            p[4] = kHex[u >> 4];
            p[5] = kHex[u & 15];
            p += 6;
        }
    }
    if ((seen & 2) && !valid_utf8(text)) return false;
    *p++ = '"';
    out.commit(p);
    return true;
}

void append_json_cell_text(ReportBuffer& out, std::string_view text) {
    if (!json_text_valid(out, text)) json_text_valid(out, sanitize_utf8(text));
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

void append_float_text(ReportBuffer& out, double d) {
    out.commit(write_float_plain_text(out.claim(FLOAT_PLAIN_TEXT_MAX), d));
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

void append_json_standard_cell(ReportBuffer& out, const Value& v) {
    switch (v.kind()) {
    case ValueKind::Absent: out.append("\"\""); return;
    case ValueKind::Text:
        if (v.as_text().size() <= HTML_CELL_TRUNCATE_LENGTH) {
            append_json_cell_text(out, v.as_text());
            return;
        }
        break;
    case ValueKind::Int:
        out.push('"');
        append_int_text(out, v.as_int());
        out.push('"');
        return;
    case ValueKind::Float:
        out.push('"');
        append_float_text(out, v.as_float());
        out.push('"');
        return;
    default: break;
    }
    append_json_cell_text(out, _normalize_cell_value(v));
}

void append_json_raw_cell(ReportBuffer& out, const Value& v) {
    switch (v.kind()) {
    case ValueKind::Absent: out.append("\"\""); return;
    case ValueKind::Bytes:
        out.append("\"\\u003c");
        append_int_text(out, static_cast<std::int64_t>(v.as_bytes().size()));
        out.append(" Bytes>\"");
        return;
    case ValueKind::Bool: out.append(v.as_bool() ? "\"true\"" : "\"false\""); return;
    case ValueKind::Float:
        out.push('"');
        if (std::isfinite(v.as_float())) append_float_text(out, v.as_float());
        out.push('"');
        return;
    default: append_json_standard_cell(out, v); return;
    }
}

}  // namespace pelorn
