#include "report/report_cells.h"

#include <charconv>
#include <cmath>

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

bool has_non_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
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
    if (has_non_ascii(text) && !valid_utf8(text)) {
        append_html_escaped(out, sanitize_utf8(text));
        return;
    }
    append_html_escaped(out, text);
}

void append_float_text(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "nan";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    char buf[40];
    auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    std::size_t e = sci.find('e');
    char digits[24];
    std::size_t count = 0;
    for (char c : sci.substr(0, e))
        if (c != '.') digits[count++] = c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    bool exp_negative = exp_text.front() == '-';
    std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exponent);
    if (exp_negative) exponent = -exponent;
    if (negative) out += '-';
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, count);
        } else {
            std::size_t whole = static_cast<std::size_t>(exponent) + 1;
            if (count <= whole) {
                out.append(digits, count);
                out.append(whole - count, '0');
                out += ".0";
            } else {
                out.append(digits, whole);
                out += '.';
                out.append(digits + whole, count - whole);
            }
        }
        return;
    }
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits + 1, count - 1);
    }
    out += 'e';
    out += exp_negative ? '-' : '+';
    if (std::abs(exponent) < 10) out += '0';
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, std::abs(exponent));
    out.append(ebuf, er.ptr);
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
