#include "model/raw_paths.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "model/json.h"
#include "model/text_match.h"
#include "model/value_format.h"

namespace pelorn {

namespace {

// Discovery walks untrusted nesting; deeper members are left out rather than risking the stack.
constexpr int kDiscoveryDepthLimit = 64;

// Cuts `text` to HTML_CELL_TRUNCATE_LENGTH code points, the last three of them "...".
std::string truncate_cell(std::string text) {
    std::size_t count = 0;
    std::size_t cut = std::string::npos;  // byte offset of code point number LENGTH - 3
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (count == HTML_CELL_TRUNCATE_LENGTH - 3) cut = i;
        if (++count > HTML_CELL_TRUNCATE_LENGTH) {
            text.resize(cut);
            text += "...";
            return text;
        }
    }
    return text;
}

}  // namespace

std::string _normalize_cell_value(const Value& v) {
    if (v.is_absent()) return {};
    std::string text = (v.is_map() || v.is_list()) ? to_cell_json(v) : plain_text(v);
    return truncate_cell(std::move(text));
}

bool _is_missing_value(const Value& v) { return v.is_absent() || (v.is_float() && std::isnan(v.as_float())); }

bool _is_present_value(const Value& v) {
    if (_is_missing_value(v)) return false;
    if (v.is_text()) return !trim_whitespace(v.as_text()).empty();
    // Numbers, booleans, date-times, blobs (b'...'), lists and mappings never have a
    // blank text form, so there is no need to write one.
    return true;
}

bool _is_display_non_empty(const Value& v) {
    if (_is_missing_value(v)) return false;
    std::string cell = _normalize_cell_value(v);
    std::string_view t = trim_whitespace(cell);
    return !(t.empty() || iequals_ascii(t, "nan") || iequals_ascii(t, "none") || iequals_ascii(t, "null"));
}

Value _first_present(std::initializer_list<Value> candidates) {
    for (const Value& v : candidates)
        if (_is_present_value(v)) return v;
    return Value::text("");
}

const Value& _nested_value(const Value& source, std::initializer_list<std::string_view> keys) {
    const Value* current = &source;
    for (std::string_view key : keys) {
        current = current->find(key);  // nullptr for a missing key or a value that is not a mapping
        if (!current) return Value::absent_ref();
    }
    return *current;
}

const Value& _value_at_raw_path(const Value& source, std::string_view raw_path) {
    const Value* current = &source;
    for (;;) {
        std::size_t dot = raw_path.find('.');
        current = current->find(raw_path.substr(0, dot));
        if (!current) return Value::absent_ref();
        if (dot == std::string_view::npos) return *current;
        raw_path.remove_prefix(dot + 1);
    }
}

std::string _format_significant_number(const Value& v, int digits) {
    std::optional<double> number = read_number(v);
    if (!number) return _normalize_cell_value(v);
    if (!std::isfinite(*number)) return {};
    if (*number == 0.0) return "0";
    // %g rounds to `digits` significant digits, picks fixed or scientific notation by
    // the rounded exponent and drops trailing zeros, which is the wanted form exactly;
    // to_chars gives %g's text without printf's locale and format parsing.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, *number, std::chars_format::general, digits < 1 ? 1 : digits);
    return std::string(buf, r.ptr);
}

bool is_own_significant_form(std::string_view t, int digits) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = t.starts_with('-') ? 1 : 0;
    const std::size_t whole_at = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    const std::size_t whole_digits = i - whole_at;
    if (whole_digits == 0 || (whole_digits > 1 && t[whole_at] == '0')) return false;
    std::size_t fraction_at = i, fraction_digits = 0;
    if (i < t.size() && t[i] == '.') {
        fraction_at = ++i;
        while (i < t.size() && is_digit(t[i])) ++i;
        fraction_digits = i - fraction_at;
        if (fraction_digits == 0 || t[i - 1] == '0') return false;
    }
    if (i != t.size()) return false;
    const auto most = static_cast<std::size_t>(std::max(digits, 1));
    if (t[whole_at] != '0') return whole_digits + fraction_digits <= most;  // exponent below `digits`
    if (fraction_digits == 0) return false;  // zero, which is written "0" whatever its sign
    std::size_t zeros = 0;  // after the point; the last digit is not one
    while (t[fraction_at + zeros] == '0') ++zeros;
    return zeros <= 3 && fraction_digits - zeros <= most;  // exponent -4 or above
}

bool _is_numeric_display_value(const Value& v) {
    if (v.is_text() && v.as_text().size() <= HTML_CELL_TRUNCATE_LENGTH) {
        // The common case without copies: a short text (no cut) with no decimal comma.
        const std::string_view t = trim_whitespace(v.as_text());
        if (t.find(',') == std::string_view::npos) {
            if (t.empty() || iequals_ascii(t, "nan") || iequals_ascii(t, "none") || iequals_ascii(t, "null"))
                return false;
            std::optional<double> number = read_number_text(t);
            return number && std::isfinite(*number);
        }
    }
    if (!_is_display_non_empty(v) || v.is_bool()) return false;
    std::string text(trim_whitespace(plain_text(v)));
    for (char& c : text)
        if (c == ',') c = '.';
    std::optional<double> number = read_number_text(text);
    return number && std::isfinite(*number);
}

std::string _format_extra_column_value(const Value& v) {
    if (_is_missing_value(v)) return {};
    switch (v.kind()) {
    case ValueKind::Bytes: return "<" + std::to_string(v.as_bytes().size()) + " Bytes>";
    case ValueKind::Bool: return v.as_bool() ? "true" : "false";
    case ValueKind::Int:
    case ValueKind::Float: return _format_significant_number(v, 5);
    case ValueKind::Map:
    case ValueKind::List: return _normalize_cell_value(v);
    default: break;
    }
    std::string text = _normalize_cell_value(v);
    Value as_text = Value::text(text);
    if (_is_numeric_display_value(as_text)) return _format_significant_number(as_text, 5);
    return text;
}

bool _should_include_raw_path(std::string_view raw_path, const std::vector<std::string>& prefixes) {
    if (prefixes.empty()) return true;
    for (const std::string& p : prefixes) {
        if (raw_path.size() < p.size() || raw_path.compare(0, p.size(), p) != 0) continue;
        if (raw_path.size() == p.size()) return true;
        char next = raw_path[p.size()];
        if (next == '.' || next == '[') return true;
    }
    return false;
}

// ---- Flattening ----------------------------------------------------------------

namespace {

// Whether `path` or a path below it ("path." or "path[" continued) can pass the prefix test.
bool may_hold_admitted_path(std::string_view path) {
    if (_should_include_raw_path(path, HTML_RAW_PREFIXES)) return true;
    for (const std::string& p : HTML_RAW_PREFIXES)
        if (p.size() > path.size() && p.compare(0, path.size(), path) == 0 &&
            (p[path.size()] == '.' || p[path.size()] == '['))
            return true;
    return false;
}

class Flattener {
public:
    void walk(const Value& v, std::string& path, int depth) {
        if (depth <= 0) {
            if (!path.empty()) enter(path, v);
            return;
        }
        std::size_t base = path.size();
        if (v.is_map()) {
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (base) path.push_back('.');
                path += v.key_at(i);
                walk(v.at(i), path, depth - 1);
                path.resize(base);
            }
        } else if (v.is_list()) {
            // A deferred list (an alert's history) is only decoded when something in it
            // could be entered: a path under a prefix, or a value at the depth limit.
            if (v.is_deferred() && !path.empty() && !may_hold_admitted_path(path) &&
                v.deferred_nesting_bound() < depth)
                return;
            const Value items = v.decoded_for_walk();
            for (std::size_t i = 0; i < items.size(); ++i) {
                path += '[' + std::to_string(i) + ']';
                walk(items.at(i), path, depth - 1);
                path.resize(base);
            }
        } else if (!path.empty() && _should_include_raw_path(path, HTML_RAW_PREFIXES)) {
            enter(path, v);
        }
    }

    std::vector<std::pair<std::string, Value>> take() { return std::move(pairs_); }

private:
    // A later pair under the same path replaces the earlier one in its place.
    void enter(const std::string& path, const Value& v) {
        auto [it, added] = index_.try_emplace(path, pairs_.size());
        if (added)
            pairs_.emplace_back(path, v);
        else
            pairs_[it->second].second = v;
    }

    std::vector<std::pair<std::string, Value>> pairs_;
    std::unordered_map<std::string, std::size_t> index_;
};

void discover(const Value& v, std::string& path, int depth, std::size_t limit, std::vector<std::string>& out) {
    if (out.size() >= limit) return;
    if (v.is_map()) {
        if (depth >= kDiscoveryDepthLimit) return;
        std::size_t base = path.size();
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (base) path.push_back('.');
            path += v.key_at(i);
            discover(v.at(i), path, depth + 1, limit, out);
            path.resize(base);
            if (out.size() >= limit) return;
        }
    } else if (v.is_list()) {
        return;  // lists are offered whole by nothing; their elements have no dotted path
    } else if (!path.empty()) {
        out.push_back(path);
    }
}

}  // namespace

std::vector<std::pair<std::string, Value>> _flatten_raw_alert(const Value& alert) {
    Flattener f;
    std::string path;
    f.walk(alert, path, FLATTEN_DEPTH_LIMIT);
    return f.take();
}

std::vector<std::string> _discover_scalar_raw_paths(const Value& source, std::string_view prefix, std::size_t limit) {
    std::vector<std::string> out;
    std::string path(prefix);
    discover(source, path, 0, limit, out);
    return out;
}

}  // namespace pelorn
