/*
 * Turns a survey's YAML registration file into a mapping of typed values. Loading checks the
 * survey name, reads the whole file into memory and passes the text to the parser, which walks the
 * yaml-cpp tree recursively. Plain scalars go through the small matchers, which choose between
 * null, boolean, integer, float and text; other scalars stay text. One counter object follows the
 * whole walk and bounds what aliases can expand to. Failures leave as FinkClientError, with the
 * file's path added to those met while reading or parsing.
 */
#include "stream/fink_credentials.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "stream/fink_client.h"

namespace pelorn {

namespace {

// The shapes of YAML 1.1's plain scalars, matched by a scanner that walks each text
// once: a registration can hold numbers of any length, and a backtracking regex engine
// recurses per character on them.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_(char c) { return is_digit(c) || c == '_'; }
bool is_octal_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool is_hex_(char c) { return is_digit_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view without_sign(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return s;
}

// Skips the leading characters that satisfy `pred`.
template <class Pred>
std::string_view skip(std::string_view s, Pred pred) {
    std::size_t i = 0;
    while (i < s.size() && pred(s[i])) ++i;
    return s.substr(i);
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
        if (s == w) return true;
    return false;
}

// [-+]?(0|[1-9][0-9_]*)
bool is_decimal(std::string_view s) {
    s = without_sign(s);
    if (s == "0") return true;
    // A leading zero is accepted only for "0" itself, so "010" falls through to the octal form and
    // becomes 8.
    return !s.empty() && s[0] >= '1' && s[0] <= '9' && skip(s.substr(1), is_digit_).empty();
}

// [-+]?0[0-7_]+
bool is_octal(std::string_view s) {
    s = without_sign(s);
    // The minimum of two characters leaves a lone "0" to the decimal form. "08" matches neither
    // form and ends as text.
    return s.size() >= 2 && s[0] == '0' && skip(s.substr(1), is_octal_).empty();
}

// [-+]?0x[0-9a-fA-F_]+
bool is_hexadecimal(std::string_view s) {
    s = without_sign(s);
    // Only a lower-case "0x" counts, and at least one character must follow it; "0X1F" stays text.
    return s.size() >= 3 && s.substr(0, 2) == "0x" && skip(s.substr(2), is_hex_).empty();
}

// [eE][-+][0-9]+ to the end
bool is_exponent(std::string_view s) {
    // The exponent's sign is required, so the shortest match has three characters: "1e+5" is a
    // float, while "1e5" stays text.
    if (s.size() < 3 || (s[0] != 'e' && s[0] != 'E') || (s[1] != '-' && s[1] != '+')) return false;
    return skip(s.substr(2), is_digit).empty();
}

// [-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)?  or  [-+]?[0-9][0-9_]*[eE][-+][0-9]+
bool is_float(std::string_view s) {
    s = without_sign(s);
    bool leading = !s.empty() && is_digit(s[0]);
    // With "1.5e+3" the leading digits are skipped, leaving ".5e+3"; the fraction is skipped next,
    // and "e+3" must then match as the exponent. Without a leading digit the text has to start at
    // the point, as ".5" does.
    std::string_view rest = leading ? skip(s.substr(1), is_digit_) : s;
    if (!rest.empty() && rest[0] == '.') {
        rest = skip(rest.substr(1), is_digit_);
        return rest.empty() || is_exponent(rest);
    }
    return leading && is_exponent(rest);
}

// Plain scalars resolve as the broker's client (PyYAML's safe loader, YAML 1.1) reads them.
Value resolve_plain_scalar(const std::string& s) {
    if (one_of(s, {"~", "null", "Null", "NULL", ""})) return Value();
    if (one_of(s, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return Value::boolean(true);
    if (one_of(s, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return Value::boolean(false);
    // strtoll and strtod stop at an underscore, so it is taken out first: "1_000" gives 1000, not
    // 1.
    std::string digits;
    for (char c : s)
        if (c != '_') digits += c;
    auto as_integer = [&](int base) {
        // strtoll sets errno only on failure, so an ERANGE left by an earlier call would otherwise
        // be taken for an overflow.
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(digits.c_str(), &end, base);
        // Beyond 64 bits the number survives as a float, as large as it was.
        if (errno == ERANGE) return Value::real(std::strtod(digits.c_str(), nullptr));
        return Value::integer(v);
    };
    if (is_decimal(s)) return as_integer(10);
    if (is_hexadecimal(s)) return as_integer(16);
    if (is_octal(s)) return as_integer(8);
    // A lone "." fits the float pattern but holds no digit, so it is kept as text.
    if (s != "." && is_float(s)) return Value::real(std::strtod(digits.c_str(), nullptr));
    if (one_of(without_sign(s), {".inf", ".Inf", ".INF"}))
        return Value::real(s[0] == '-' ? -std::numeric_limits<double>::infinity()
                                       : std::numeric_limits<double>::infinity());
    if (one_of(s, {".nan", ".NaN", ".NAN"})) return Value::real(std::numeric_limits<double>::quiet_NaN());
    return Value::text(s);
}

// Aliases let a short file name the same list again and again; read out, a chain of them
// doubles at every link, so the values and the scalar text read out are counted.
constexpr std::size_t kMaxRegistrationValues = 100000;
constexpr std::size_t kMaxRegistrationText = std::size_t{4} << 20;

// Running totals of one parse, passed by reference through the recursion so that all branches
// count against the same limits.
struct ReadOut {
    std::size_t values = 0;
    std::size_t text = 0;
};

// Converts a node and everything below it. The depth limit bounds the recursion, and the value
// count bounds the width: if each list names the next one twice, 16 links already make 131071
// values, far below the depth limit but above the allowed 100000.
Value to_value(const YAML::Node& node, int depth, ReadOut& read) {
    if (depth > 64) throw FinkClientError("nested too deeply");
    if (++read.values > kMaxRegistrationValues)
        throw FinkClientError("it holds more than " + std::to_string(kMaxRegistrationValues) + " values");
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            MapBuilder m;
            for (const auto& kv : node) {
                // Keys are not resolved like values: a key written as yes stays the text "yes". A
                // key that is itself a list or mapping gets an empty name.
                std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
                m.add(key, to_value(kv.second, depth + 1, read));
            }
            return m.build();
        }
        case YAML::NodeType::Sequence: {
            ListBuilder l(node.size());
            for (const auto& item : node) l.push(to_value(item, depth + 1, read));
            return l.build();
        }
        case YAML::NodeType::Scalar: {
            read.text += node.Scalar().size();
            if (read.text > kMaxRegistrationText) throw FinkClientError("it holds more than 4 MB of text");
            const std::string& tag = node.Tag();
            // yaml-cpp tags an untagged plain scalar "?" and a quoted one "!". So 1234 becomes an
            // integer, while "1234" in quotes stays text.
            if (tag == "?") return resolve_plain_scalar(node.Scalar());
            return Value::text(node.Scalar());  // quoted, block or explicitly tagged
        }
        default:
            // A null node, such as a key with nothing after it, becomes an absent value.
            return Value();
    }
}

}  // namespace

std::filesystem::path fink_credentials_path(std::string_view survey, const std::filesystem::path& home) {
    return home / ".finkclient" / (std::string(survey) + "_credentials.yml");
}

Value load_fink_credentials(std::string_view survey, const std::filesystem::path& home) {
    // Checked before the path is built, because the survey becomes part of the file name.
    if (survey != "ztf" && survey != "lsst")
        throw FinkClientError("Unknown survey '" + std::string(survey) + "': use ztf or lsst.");
    std::filesystem::path path = fink_credentials_path(survey, home);
    std::error_code ec;
    // The error_code form does not throw; a lookup that fails gives false and ends in the same
    // message.
    if (!std::filesystem::exists(path, ec)) {
        std::string s(survey);
        throw FinkClientError(
            "No credentials found for survey " + s + ", did you register? Register once with the broker's "
            "registration command: fink_client_register -survey " + s +
            " -username <name> -group_id <group> -servers <host:port> (fink-client 11), or finkctl auth register "
            "-survey " + s + " -username <name> -groupid <group> -servers <host:port> (fink-client 12). "
            "It writes " + path.string() + ".");
    }
    std::string content;
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        // errno is saved at once, before a later library call can change it.
        int err = f ? 0 : errno;
        char buf[8192];
        while (f) {
            std::size_t n = std::fread(buf, 1, sizeof buf, f);
            content.append(buf, n);
            // A short read means either end of file or an error, and ferror tells them apart. A
            // file of exactly 8192 bytes takes a second read, which returns 0.
            if (n < sizeof buf) {
                if (std::ferror(f)) err = errno ? errno : EIO;
                break;
            }
        }
        if (f) std::fclose(f);
        // Tested after the file is closed, so a failed read neither leaks the handle nor lets
        // partial content reach the parser.
        if (err)
            throw FinkClientError("Cannot read the registration file " + path.string() + ": " +
                                  std::strerror(err) + ".");
    }
    return parse_fink_credentials(content, path);
}

Value parse_fink_credentials(const std::string& text, const std::filesystem::path& path) {
    Value creds;
    try {
        ReadOut read;
        creds = to_value(YAML::Load(text), 0, read);
    } catch (const YAML::Exception& e) {
        // yaml-cpp's message names the position, never the content.
        throw FinkClientError("Cannot read the registration file " + path.string() + ": not valid YAML (line " +
                              std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
                              ").");
    } catch (const FinkClientError& e) {
        // The limits in to_value throw only a bare reason, since it does not know the file; the
        // path is added here.
        throw FinkClientError("Cannot read the registration file " + path.string() + ": " + e.what() + ".");
    }
    // An empty file parses as null and is refused here, as is a top-level list or single scalar.
    if (!creds.is_map())
        throw FinkClientError("Cannot read the registration file " + path.string() + ": it holds no settings.");
    return creds;
}

}  // namespace pelorn
