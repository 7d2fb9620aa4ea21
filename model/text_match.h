#pragma once
// Small text helpers of the row builders and keyword tests: ASCII case folding, white-space
// trimming and substring tests.

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorn {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

inline std::string to_upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

inline bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

inline bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// `s` without leading and trailing white space. White space is what Unicode calls so
// (ASCII blanks and controls \t..\r, \x1c..\x1f, NEL, no-break and the typographic
// spaces), so a cell of no-break spaces counts as blank too.
std::string_view trim_whitespace(std::string_view s);

// Characters a password needs before texts are searched for it: a shorter one would
// match inside ordinary words and garble them.
inline constexpr std::size_t MIN_MASKED_SECRET_CHARS = 4;

// `text` with every whole occurrence of `secret` replaced by "***". A secret shorter than
// MIN_MASKED_SECRET_CHARS (UTF-8 characters) leaves the text as it is.
std::string mask_secret(std::string text, std::string_view secret);

}  // namespace pelorn
