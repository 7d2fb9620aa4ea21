#include "model/value_format.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include <erfa.h>
#include <fmt/format.h>

#include "model/json.h"

namespace pelorn {

namespace {

using Micros = std::chrono::duration<std::int64_t, std::micro>;
constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;
// About 28,500 years, roughly a tenth of the int64 range, so an offset or a day's worth of
// microseconds can be added to a clamped value without overflow.
constexpr std::int64_t kMaxMicros = 900'000'000'000'000'000;

// Read with relaxed order in _time_from_mjd. That is enough because the flag guards no other data.
std::atomic<bool> g_time_scale_converter{true};

// ASCII blanks plus the four separator controls 0x1c to 0x1f. Bytes of multi-byte UTF-8 characters
// never match, whether char is signed or not.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// The result is a view into the caller's characters, so the string behind it must outlive it.
// Callers that trim a plain_text result keep that string in a named local for this reason.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes the last two decimal digits only: 7 gives "07", but 123 would give "23". Callers must
// pass values below 100.
void append_two(std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

void append_int(std::string& out, std::int64_t v) {
    // The longest int64 text is 20 characters, sign included. to_chars writes no terminating zero,
    // so the end pointer sets the length.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Year with at least four digits (and its sign when before year 1).
void append_year(std::string& out, int y) {
    // The sign goes out before the padding, so year -5 reads "-0005" and not "000-5".
    if (y < 0) {
        out.push_back('-');
        y = -y;
    }
    char buf[12];
    auto r = std::to_chars(buf, buf + sizeof buf, y);
    for (auto n = r.ptr - buf; n < 4; ++n) out.push_back('0');
    out.append(buf, r.ptr);
}

struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
    std::int64_t micro;
};

// Splits an instant into a calendar day and the time within it. Flooring to the day, rather than
// truncating toward zero, keeps the remainder non-negative before 1970: -1 becomes 1969-12-31
// 23:59:59.999999.
Civil civil_from_micros(std::int64_t micros) {
    using namespace std::chrono;
    // Keep within the years std::chrono can name (about ±28 000 years around 1970); only
    // corrupt inputs reach the limit.
    micros = std::clamp<std::int64_t>(micros, -kMaxMicros, kMaxMicros);
    sys_time<Micros> tp{Micros{micros}};
    auto day = floor<days>(tp);
    year_month_day ymd{day};
    std::int64_t rest = (tp - day).count();  // 0 .. one day
    return Civil{static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()),
                 static_cast<unsigned>(rest / (3600 * kMicrosPerSecond)),
                 static_cast<unsigned>(rest / (60 * kMicrosPerSecond) % 60),
                 static_cast<unsigned>(rest / kMicrosPerSecond % 60),
                 rest % kMicrosPerSecond};
}

// Microseconds since 1970 of a proleptic Gregorian date and time of day; nullopt for a
// date that does not exist.
std::optional<std::int64_t> micros_from_civil(int y, unsigned mo, unsigned d, std::int64_t micros_of_day) {
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{mo}, day{d}};
    // Catches what the digit readers let through, such as month 13, day 0 or 30 February.
    if (!ymd.ok()) return std::nullopt;
    return static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * kMicrosPerDay + micros_of_day;
}

void append_date_time(std::string& out, const Civil& c) {
    append_year(out, c.year);
    out.push_back('-');
    append_two(out, c.month);
    out.push_back('-');
    append_two(out, c.day);
    out.push_back(' ');
    append_two(out, c.hour);
    out.push_back(':');
    append_two(out, c.minute);
    out.push_back(':');
    append_two(out, c.second);
}

// A fixed number of digits, or nullopt.
std::optional<unsigned> read_digits(std::string_view s, std::size_t pos, std::size_t count) {
    // Callers also lean on this length check: once a read at the end of a field has succeeded,
    // they can index the separators before it without a test of their own.
    if (pos + count > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = s[pos + i];
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

// Decimal exponent of the first significant digit of a decimal number text (mantissa
// digits and an exponent), used to tell overflow from underflow.
long decimal_magnitude(std::string_view s) {
    // Positions count digits only and skip the point. For "123.4e5" the point is at 3, the first
    // nonzero digit at 0 and the exponent 5, giving 3 - 0 - 1 + 5 = 7, as in 1.234e7. For
    // "0.00123" it is 1 - 3 - 1 = -3.
    long point = -1, first = -1, pos = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
        char c = s[i];
        if (c == '.') {
            point = pos;
            continue;
        }
        if (first < 0 && c != '0') first = pos;
        ++pos;
    }
    if (point < 0) point = pos;
    long exponent = 0;
    if (i < s.size()) {
        ++i;
        bool neg = i < s.size() && s[i] == '-';
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        // The cap stops a long run of exponent digits from overflowing long. It is far beyond the
        // range of a double.
        for (; i < s.size(); ++i) exponent = std::min(exponent * 10 + (s[i] - '0'), 100000L);
        if (neg) exponent = -exponent;
    }
    return point - first - 1 + exponent;
}

// Round to the nearest integer, ties to even (the default rounding mode).
double round_even(double x) { return std::nearbyint(x); }

// Fixed-point digits of an integral double with at least two digits.
void append_whole_two(std::string& out, double whole) {
    if (whole < 10) out.push_back('0');
    // The cast to int64 is undefined for doubles beyond its range, so large values go through
    // format_fixed, which prints a double of any size.
    if (whole < 1e15) append_int(out, static_cast<std::int64_t>(whole));
    else out += format_fixed(whole, 0);
}

// Exactly three ":"-separated numbers.
bool split_three(std::string_view s, double (&out)[3]) {
    std::size_t c1 = s.find(':');
    if (c1 == std::string_view::npos) return false;
    std::size_t c2 = s.find(':', c1 + 1);
    // A third colon is refused here, so the last part cannot silently swallow extra fields.
    if (c2 == std::string_view::npos || s.find(':', c2 + 1) != std::string_view::npos) return false;
    std::string_view parts[3] = {s.substr(0, c1), s.substr(c1 + 1, c2 - c1 - 1), s.substr(c2 + 1)};
    for (int i = 0; i < 3; ++i) {
        // Each part follows the full number grammar, so blanks around it, fractions and exponents
        // are accepted. An empty part, as in "12::30", fails the whole split.
        auto v = read_number_text(parts[i]);
        if (!v) return false;
        out[i] = *v;
    }
    return true;
}

DateTime utc_instant(std::int64_t micros) { return DateTime{micros, true, 0}; }

}  // namespace

// ---- Number reading ----------------------------------------------------------

std::optional<double> read_number_text(std::string_view text) {
    // The grammar is checked by hand before from_chars runs, because from_chars takes no leading
    // plus and would stop quietly at trailing junk. The sign is peeled off once, so "+-5" leaves a
    // body starting with a minus and is refused.
    std::string_view s = trim(text);
    if (s.empty()) return std::nullopt;
    bool negative = s.front() == '-';
    std::string_view body = (s.front() == '-' || s.front() == '+') ? s.substr(1) : s;
    if (body.empty()) return std::nullopt;
    if (!is_digit(body.front()) && body.front() != '.') {
        if (iequals(body, "nan")) return negative ? -std::numeric_limits<double>::quiet_NaN()
                                                  : std::numeric_limits<double>::quiet_NaN();
        if (iequals(body, "inf") || iequals(body, "infinity"))
            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return std::nullopt;
    }
    // digits [. digits] or . digits, then an optional exponent
    std::size_t i = 0, n = body.size(), mantissa_digits = 0;
    while (i < n && is_digit(body[i])) ++i, ++mantissa_digits;
    if (i < n && body[i] == '.') {
        ++i;
        while (i < n && is_digit(body[i])) ++i, ++mantissa_digits;
    }
    // Accepts "5." and ".5" but not a lone ".".
    if (mantissa_digits == 0) return std::nullopt;
    if (i < n && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_start = i;
        while (i < n && is_digit(body[i])) ++i;
        // An exponent mark needs at least one digit, so "1e" and "1e+" are not numbers.
        if (i == exp_start) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    double value = 0;
    auto r = std::from_chars(body.data(), body.data() + n, value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars reports overflow and underflow with the same error and leaves value
        // untouched, so the size of the number decides: "1e999" has magnitude 999 and becomes
        // infinity, "1e-999" becomes zero.
        value = decimal_magnitude(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != body.data() + n) {
        return std::nullopt;
    }
    // Applying the sign last also covers the replaced values: "-1e999" gives minus infinity and
    // "-0" gives negative zero.
    return negative ? -value : value;
}

std::optional<double> read_number(const Value& v) {
    switch (v.kind()) {
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Bool: return v.as_float();
    case ValueKind::Text: return read_number_text(v.as_text());
    // Absent values, blobs, date-times, lists and maps are not numbers. Returning nullopt instead
    // of 0 lets the formatters show an empty text for them.
    default: return std::nullopt;
    }
}

// ---- Plain text --------------------------------------------------------------

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void put_pair(char* at, unsigned v) { std::memcpy(at, kDigitPairs + 2 * v, 2); }

// The decimal digits of v ending at `end`; returns where they start.
char* digits_before(char* end, std::uint32_t v) {
    for (; v >= 100; v /= 100) put_pair(end -= 2, v % 100);
    if (v >= 10) put_pair(end -= 2, v);
    else *--end = static_cast<char>('0' + v);
    return end;
}

// Exactly eight digits of v (< 10^8), zeros in front, ending at `end`.
char* eight_digits_before(char* end, std::uint32_t v) {
    const std::uint32_t high = v / 10000, low = v % 10000;
    put_pair(end - 2, low % 100);
    put_pair(end - 4, low / 100);
    put_pair(end - 6, high % 100);
    put_pair(end - 8, high / 100);
    return end - 8;
}

// In eight-digit parts, so that most of the division is in 32 bits.
char* digits_before(char* end, std::uint64_t v) {
    for (int part = 0; part < 2 && v >= 100000000; ++part) {
        end = eight_digits_before(end, static_cast<std::uint32_t>(v % 100000000));
        v /= 100000000;
    }
    return digits_before(end, static_cast<std::uint32_t>(v));
}

}  // namespace

char* write_float_plain_text(char* out, double d) {
    auto put = [&](std::string_view t) { return std::copy(t.begin(), t.end(), out); };
    if (std::isnan(d)) return put("nan");
    if (std::isinf(d)) return put(d < 0 ? "-inf" : "inf");
    char* o = out;
    if (std::signbit(d)) {
        *o++ = '-';
        d = -d;
    }
    if (d == 0) {
        std::memcpy(o, "0.0", 3);
        return o + 3;
    }
    // The shortest digits that read back (ties to the nearest, then even: what
    // std::to_chars gives), by Dragonbox, laid out the way the table shows floats. A report
    // writes a hundred floats a row, so the pieces are moved in fixed-size copies (the
    // room asked of the caller covers the overshoot) and the digits stand in a buffer
    // whose tail is zeros, which a whole number's padding is copied from.
    const auto decimal = fmt::detail::dragonbox::to_decimal(d);
    char digits[48];
    std::memset(digits + 24, '0', 24);
    const char* const end = digits + 24;
    const char* const first = digits_before(digits + 24, decimal.significand);
    const int n = static_cast<int>(end - first);    // at most 17
    const int exponent = decimal.exponent + n - 1;  // of the first digit
    if (exponent < -4 || exponent >= 16) {
        *o++ = first[0];
        if (n > 1) {
            *o++ = '.';
            std::memcpy(o, first + 1, 16);
            o += n - 1;
        }
        *o++ = 'e';
        int e = exponent;
        *o++ = e < 0 ? '-' : '+';
        if (e < 0) e = -e;
        if (e >= 100) {
            *o++ = static_cast<char>('0' + e / 100);
            e %= 100;
        }
        put_pair(o, static_cast<unsigned>(e));
        return o + 2;
    }
    if (exponent < 0) {  // 0.000ddd
        std::memcpy(o, "0.000000", 8);
        o += 1 - exponent;
        std::memcpy(o, first, 17);
        return o + n;
    }
    std::memcpy(o, first, 16);  // the digits before the point, with zeros after them
    o += exponent + 1;
    if (exponent + 1 >= n) {
        std::memcpy(o, ".0", 2);
        return o + 2;
    }
    *o++ = '.';
    std::memcpy(o, first + exponent + 1, 16);
    return o + (n - exponent - 1);
}

std::string float_plain_text(double d) {
    char text[FLOAT_PLAIN_TEXT_MAX];
    return std::string(text, write_float_plain_text(text, d));
}

std::string plain_text(const Value& v) {
    // _parse_int and the angle readers parse this text, so its layout matters beyond display. A
    // float 5.0 gives "5.0", for instance, which _parse_int refuses.
    switch (v.kind()) {
    case ValueKind::Absent: return {};
    case ValueKind::Bool: return v.as_bool() ? "True" : "False";
    case ValueKind::Int: {
        std::string out;
        append_int(out, v.as_int());
        return out;
    }
    case ValueKind::Float: return float_plain_text(v.as_float());
    case ValueKind::Text: return std::string(v.as_text());
    case ValueKind::Bytes: return bytes_literal(v.as_bytes());
    case ValueKind::DateTime: return datetime_text(v.as_datetime());
    case ValueKind::List:
    case ValueKind::Map: return to_cell_json(v);
    }
    return {};
}

namespace {

// `d` with `decimals` places as to_chars prints it, where that can be told without it:
// |d| scaled by 10^decimals is below 2^52, so every k + 1/2 there is a double, and the
// scaled value's fraction is not one half. Rounding is monotonic: the product as computed
// lies on the same side of k + 1/2 as the exact one, or on it (then to_chars decides, as
// it does for large values). A table row formats a few such numbers, and to_chars with a
// precision takes several times as long.
char* write_fixed_by_integer(char* out, double d, int decimals) {
    static constexpr double kScale[] = {1.0, 10.0, 100.0, 1e3, 1e4, 1e5, 1e6};
    if (decimals > 6) return nullptr;
    const double scaled = std::fabs(d) * kScale[decimals];
    if (!(scaled < 4.0e15)) return nullptr;
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;  // exact
    if (fraction == 0.5) return nullptr;
    auto n = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    auto count = static_cast<int>(end - digits);
    if (std::signbit(d)) *out++ = '-';  // to_chars keeps the sign of a value rounded to zero
    if (count <= decimals) {  // "0." and the zeros the digits do not fill
        *out++ = '0';
        *out++ = '.';
        for (int k = count; k < decimals; ++k) *out++ = '0';
        return std::copy(digits, end, out);
    }
    out = std::copy(digits, end - decimals, out);
    if (decimals == 0) return out;
    *out++ = '.';
    return std::copy(end - decimals, end, out);
}

}  // namespace

std::string format_fixed(double d, int decimals) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (decimals < 0) decimals = 0;
    char small[64];
    if (char* end = write_fixed_by_integer(small, d, decimals)) return std::string(small, end);
    // to_chars with a precision prints the exact binary value rounded half-to-even, as
    // printf("%.*f") does, but without the locale's decimal point.
    auto r = std::to_chars(small, small + sizeof small, d, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) return std::string(small, r.ptr);
    std::string big(static_cast<std::size_t>(decimals) + 330, '\0');  // up to 309 integer digits
    r = std::to_chars(big.data(), big.data() + big.size(), d, std::chars_format::fixed, decimals);
    big.resize(static_cast<std::size_t>(r.ptr - big.data()));
    big.shrink_to_fit();
    return big;
}

// ---- Times -------------------------------------------------------------------

std::string datetime_text(const DateTime& t) {
    // Clamped before the offset is added, since an extreme input plus an offset could overflow
    // int64.
    std::int64_t local = std::clamp<std::int64_t>(t.micros, -kMaxMicros, kMaxMicros);
    // The stored count is UTC and the text shows local time: midnight UTC with an offset of 120
    // minutes prints as 02:00:00+02:00.
    if (t.has_offset) local += static_cast<std::int64_t>(t.offset_minutes) * 60 * kMicrosPerSecond;
    Civil c = civil_from_micros(local);
    std::string out;
    out.reserve(32);
    append_date_time(out, c);
    if (c.micro != 0) {
        char buf[8];
        std::int64_t us = c.micro;
        // Filled from the right so that leading zeros survive: 5000 microseconds gives ".005000".
        for (int i = 5; i >= 0; --i, us /= 10) buf[i] = static_cast<char>('0' + us % 10);
        out.push_back('.');
        out.append(buf, 6);
    }
    if (t.has_offset) {
        int off = t.offset_minutes;
        // The sign is written from the total before it is split, so -90 minutes gives "-01:30" and
        // the minute part never carries a sign of its own.
        out.push_back(off < 0 ? '-' : '+');
        off = std::abs(off);
        append_two(out, static_cast<unsigned>(off / 60));
        out.push_back(':');
        append_two(out, static_cast<unsigned>(off % 60));
    }
    return out;
}

std::string format_utc_display(const DateTime& t) {
    std::string out;
    out.reserve(24);
    // Any offset in the value is ignored because the count is already UTC. For years 1 to 9999 the
    // result is exactly 23 characters, the length _to_time_for_sort insists on.
    append_date_time(out, civil_from_micros(t.micros));
    out += " UTC";
    return out;
}

DateTime now_utc() {
    auto now = std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now());
    return utc_instant(now.time_since_epoch().count());
}

void set_time_scale_converter_available(bool available) { g_time_scale_converter.store(available); }

// ---- Alert field helpers -------------------------------------------------------

std::optional<double> _to_float(const Value& v) { return read_number(v); }

std::string _format_mag(const Value& v) {
    auto d = read_number(v);
    if (!d) return {};
    return format_fixed(*d, 1);
}

std::string _format_motion_rate(const Value& trail_length) {
    auto d = read_number(trail_length);
    if (!d || *d < 0) return {};
    // Length per exposure becomes length per minute: 0.5 over 30 seconds gives "1.00".
    return format_fixed(*d / LSST_DEFAULT_EXPOSURE_SECONDS * 60.0, 2);
}

// Maps degrees onto a 24-hour clock, 15 degrees to the hour, with tenths of a second. 83.633 gives
// 20071.92 seconds: 5 hours leave 2071.92, 34 minutes leave 31.92, and the text is "05:34:31.9".
std::string _format_ra(const Value& degrees) {
    auto d = read_number(degrees);
    if (!d || !std::isfinite(*d)) return {};
    double value = std::fmod(*d, 360.0);
    // fmod keeps the sign of its input, so -15 must be lifted to 345, which prints as 23:00:00.0.
    if (value < 0) value += 360.0;
    if (value >= 360.0) value = 0.0;  // a tiny negative input wraps to 360 itself
    double total = value / 15 * 3600;
    // rem from the hour count before it wraps, so a total that rounds up to a whole
    // day gives 00:00:00.0 and not 1440 minutes
    double hour_count = std::floor(total / 3600);
    double rem = total - hour_count * 3600;
    int hours = static_cast<int>(std::fmod(hour_count, 24.0));
    double minutes_d = std::floor(rem / 60);
    double seconds = rem - minutes_d * 60;
    int minutes = static_cast<int>(minutes_d);
    // Wraps from 23:59 to 00:00, so a carry never shows hour 24.
    auto carry_minute = [&] {
        minutes += 1;
        if (minutes >= 60) {
            minutes = 0;
            hours = (hours + 1) % 24;
        }
    };
    // Floating-point steps can leave a field at its upper limit, so seconds and minutes are
    // brought below 60 before the tenths are rounded.
    if (seconds >= 60) {
        seconds = 0;
        carry_minute();
    }
    if (minutes >= 60) {
        minutes = 0;
        hours = (hours + 1) % 24;
    }
    double whole_d = std::trunc(seconds);
    int tenth = static_cast<int>(round_even((seconds - whole_d) * 10));
    int whole = static_cast<int>(whole_d);
    // Rounding can produce ten tenths, which would not fit the single digit written below. 59.97
    // seconds rounds to 60.0 and carries through the minute, possibly into the hour.
    if (tenth >= 10) {
        tenth = 0;
        whole += 1;
        if (whole >= 60) {
            whole = 0;
            carry_minute();
        }
    }
    std::string out;
    out.reserve(10);
    append_two(out, static_cast<unsigned>(hours));
    out.push_back(':');
    append_two(out, static_cast<unsigned>(minutes));
    out.push_back(':');
    append_two(out, static_cast<unsigned>(whole));
    out.push_back('.');
    out.push_back(static_cast<char>('0' + tenth));
    return out;
}

std::string _format_dec(const Value& degrees) {
    auto d = read_number(degrees);
    if (!d || !std::isfinite(*d)) return {};
    // Taken from the input, not from the whole degrees, so -0.5 keeps its minus and prints
    // "-00:30:00".
    char sign = *d < 0 ? '-' : '+';
    double a = std::fabs(*d);
    double deg = std::trunc(a);
    // The fraction of a degree in arcseconds: 5.3911 leaves 1407.96, which is 23 minutes and 27.96
    // seconds, shown as 05:23:28.
    double x = (a - deg) * 3600;
    double minutes_d = std::floor(x / 60);
    double seconds_d = round_even(x - minutes_d * 60);
    int minutes = static_cast<int>(minutes_d);
    int seconds = static_cast<int>(seconds_d);
    // Rounded seconds can reach 60, and the carry can run on into the degrees: 10.99999 gives 59
    // minutes and 59.964 seconds, so the text is "+11:00:00".
    if (seconds >= 60) {
        seconds = 0;
        minutes += 1;
    }
    if (minutes >= 60) {
        minutes = 0;
        deg += 1;
        if (deg > 90) deg = 90;
    }
    std::string out;
    out.reserve(10);
    out.push_back(sign);
    append_whole_two(out, deg);
    out.push_back(':');
    append_two(out, static_cast<unsigned>(minutes));
    out.push_back(':');
    append_two(out, static_cast<unsigned>(seconds));
    return out;
}

std::optional<double> _ra_to_deg(const Value& text) {
    std::string s = plain_text(text);
    if (s.empty()) return std::nullopt;
    double p[3];
    if (!split_three(trim(s), p)) return std::nullopt;
    // "05:34:32" is 5.57556 hours, or about 83.6333 degrees. A plain number has no colons and so
    // never gets this far.
    return (p[0] + p[1] / 60 + p[2] / 3600) * 15;
}

std::optional<double> _dec_to_deg(const Value& text) {
    std::string s = plain_text(text);
    if (s.empty()) return std::nullopt;
    std::string_view t = trim(s);
    // The sign is held apart and applied to the whole sum. Read as part of the first field, the
    // minus of "-00:30:00" would be lost on a zero and the answer would be +0.5.
    double sign = (!t.empty() && t.front() == '-') ? -1.0 : 1.0;
    while (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    double p[3];
    if (!split_three(t, p)) return std::nullopt;
    return sign * (p[0] + p[1] / 60 + p[2] / 3600);
}

// ISO 8601: YYYY-MM-DD, optionally [T or blank]HH:MM[:SS[.f...]] and a zone (Z or
// ±HH:MM / ±HHMM / ±HH) after the time. The answer is the UTC instant, marked as
// carrying the UTC zone (offset 0), whatever zone the text named.
std::optional<DateTime> _to_datetime_utc(const Value& v) {
    if (v.is_absent()) return std::nullopt;
    if (v.is_datetime()) return utc_instant(v.as_datetime().micros);
    std::string text = plain_text(v);
    std::string_view s = trim(text);
    auto y = read_digits(s, 0, 4);
    auto mo = read_digits(s, 5, 2);
    auto d = read_digits(s, 8, 2);
    // The missing-field tests must come first: a successful day read proves at least ten
    // characters, which makes s[4] and s[7] valid.
    if (!y || !mo || !d || s[4] != '-' || s[7] != '-' || *y < 1) return std::nullopt;
    // A date alone ends here and stands for midnight. Without a zone, the text is taken as UTC.
    std::size_t i = 10;
    std::int64_t micros_of_day = 0, offset_minutes = 0;
    if (i < s.size()) {
        if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return std::nullopt;
        ++i;
        auto hh = read_digits(s, i, 2);
        auto mm = read_digits(s, i + 3, 2);
        if (!hh || !mm || s[i + 2] != ':' || *hh > 23 || *mm > 59) return std::nullopt;
        i += 5;
        unsigned ss = 0;
        std::int64_t frac = 0;
        if (i < s.size() && s[i] == ':') {
            auto sec = read_digits(s, i + 1, 2);
            if (!sec || *sec > 59) return std::nullopt;
            ss = *sec;
            i += 3;
            if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
                ++i;
                std::size_t start = i;
                std::int64_t scale = 100000;
                // The scale falls to zero after six digits, so digits seven to nine are accepted
                // but dropped: ".1234567" gives 123456 microseconds and ".5" gives 500000.
                for (; i < s.size() && is_digit(s[i]); ++i, scale /= 10) frac += (s[i] - '0') * scale;
                if (i == start || i - start > 9) return std::nullopt;
            }
        }
        micros_of_day = ((*hh * 60 + *mm) * 60 + ss) * kMicrosPerSecond + frac;
        if (i < s.size()) {
            char z = s[i];
            if ((z == 'Z' || z == 'z') && i + 1 == s.size()) {
                i += 1;
            } else if (z == '+' || z == '-') {
                std::string_view zone = s.substr(i + 1);
                auto oh = read_digits(zone, 0, 2);
                std::optional<unsigned> om = 0u;
                // The length selects the form: five characters with a colon, four digits, or two
                // digits for hours alone.
                if (zone.size() == 5 && zone[2] == ':') om = read_digits(zone, 3, 2);
                else if (zone.size() == 4) om = read_digits(zone, 2, 2);
                else if (zone.size() != 2) return std::nullopt;
                if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
                offset_minutes = (z == '-' ? -1 : 1) * static_cast<std::int64_t>(*oh * 60 + *om);
                i = s.size();
            }
            // Whatever is left after the time or zone makes the text invalid. The display form
            // with its " UTC" suffix is therefore refused here and is read by _to_time_for_sort.
            if (i != s.size()) return std::nullopt;
        }
    }
    auto local = micros_from_civil(static_cast<int>(*y), *mo, *d, micros_of_day);
    if (!local) return std::nullopt;
    // Local time minus its offset is UTC: 2024-03-01T01:30+02:00 becomes 2024-02-29 23:30.
    return utc_instant(*local - offset_minutes * 60 * kMicrosPerSecond);
}

namespace {

// UTC days of 86 400 seconds, with TAI - UTC the same whole number of seconds from start to
// end (no leap second at either end, no pre-1972 drift), as ERFA's leap-second table gives
// them. On such a day the conversion is a subtraction and the calendar is plain arithmetic;
// ERFA's general path costs some fifty of its functions' calls per time, and a folder
// load converts a million. Every other time takes ERFA's path.
constexpr double kMjdUnixEpoch = 40587.0;

// TAI - UTC in microseconds through the UTC day `day` (days since 1970) when the day is
// regular; ERFA's table gives it.
std::optional<std::int64_t> regular_day(std::int64_t day) {
    using namespace std::chrono;
    const year_month_day date{sys_days{days{day}}}, next{sys_days{days{day + 1}}};
    const int iy = static_cast<int>(date.year()), jy = static_cast<int>(next.year());
    if (iy < 1 || jy > 9999) return std::nullopt;  // no such calendar time here
    const auto im = static_cast<int>(static_cast<unsigned>(date.month())), id = static_cast<int>(static_cast<unsigned>(date.day()));
    const auto jm = static_cast<int>(static_cast<unsigned>(next.month())), jd = static_cast<int>(static_cast<unsigned>(next.day()));
    double dat0, dat12, dat24;
    if (eraDat(iy, im, id, 0.0, &dat0) < 0 || eraDat(iy, im, id, 0.5, &dat12) < 0 || eraDat(jy, jm, jd, 0.0, &dat24) < 0)
        return std::nullopt;
    if (dat0 != dat12 || dat0 != dat24 || dat0 != std::floor(dat0)) return std::nullopt;
    return static_cast<std::int64_t>(dat0) * kMicrosPerSecond;
}

// regular_day(day) from the few kept per thread (rows come day by day).
std::optional<std::int64_t> kept_regular_day(std::int64_t day) {
    struct Kept {
        std::int64_t day;
        std::optional<std::int64_t> dat;
    };
    thread_local std::array<Kept, 8> kept{};
    thread_local std::size_t next = 0, used = 0;
    for (std::size_t i = 0; i < used; ++i)
        if (kept[i].day == day) return kept[i].dat;
    Kept k{day, regular_day(day)};
    kept[next] = k;
    next = (next + 1) % kept.size();
    used = std::min(used + 1, kept.size());
    return k.dat;
}

// `mjd` days (UTC, or TAI when `tai`) as a UTC instant when it falls on a regular day,
// away from the day's ends by a margin larger than any rounding of the day's bounds.
std::optional<DateTime> regular_day_instant(double mjd, bool tai) {
    if (!(std::fabs(mjd) < 1.0e7)) return std::nullopt;
    const auto micros = static_cast<std::int64_t>(std::llround((mjd - kMjdUnixEpoch) * static_cast<double>(kMicrosPerDay)));
    // The day is taken as if TAI ran 37 s ahead (it has since 2017): a day found from a
    // wrong guess fails the check below and leaves the time to ERFA.
    const std::int64_t guess = tai ? micros - 37 * kMicrosPerSecond : micros;
    using namespace std::chrono;
    const std::int64_t day = floor<days>(sys_time<Micros>{Micros{guess}}).time_since_epoch().count();
    const std::optional<std::int64_t> dat = kept_regular_day(day);
    if (!dat) return std::nullopt;
    const std::int64_t utc = micros - (tai ? *dat : 0);
    constexpr std::int64_t kMargin = 2 * kMicrosPerSecond;
    if (utc < day * kMicrosPerDay + kMargin || utc >= (day + 1) * kMicrosPerDay - kMargin) return std::nullopt;
    return utc_instant(utc);
}

}  // namespace

std::optional<DateTime> _time_from_mjd(const Value& v, std::string_view scale) {
    auto x = read_number(v);
    if (!x || !std::isfinite(*x) || !g_time_scale_converter.load(std::memory_order_relaxed)) return std::nullopt;
    if (scale == "tai" || scale == "utc")
        if (auto t = regular_day_instant(*x, scale == "tai")) return t;
    if (scale == "jd")
        if (auto t = regular_day_instant(*x - 2400000.5, false)) return t;
    // Two-part dates keep the precision: 2400000.5 + MJD. ERFA's status +1 is its
    // "dubious year" warning (dates past its leap-second horizon): the result stands.
    double u1, u2;
    if (scale == "jd") {
        u1 = 2400000.5;
        u2 = *x - 2400000.5;
    } else if (scale == "utc") {
        u1 = 2400000.5;
        u2 = *x;
    } else if (scale == "tai") {
        if (eraTaiutc(2400000.5, *x, &u1, &u2) < 0) return std::nullopt;
    } else if (scale == "tt") {
        double t1, t2;
        if (eraTttai(2400000.5, *x, &t1, &t2) < 0 || eraTaiutc(t1, t2, &u1, &u2) < 0) return std::nullopt;
    } else {
        return std::nullopt;
    }
    int iy, im, id, ihmsf[4];
    if (eraD2dtf("UTC", 6, u1, u2, &iy, &im, &id, ihmsf) < 0) return std::nullopt;
    if (iy < 1 || iy > 9999 || ihmsf[2] >= 60) return std::nullopt;  // leap second: no such UTC time
    std::int64_t of_day = ((static_cast<std::int64_t>(ihmsf[0]) * 60 + ihmsf[1]) * 60 + ihmsf[2]) * kMicrosPerSecond +
                          ihmsf[3];
    auto micros = micros_from_civil(iy, static_cast<unsigned>(im), static_cast<unsigned>(id), of_day);
    if (!micros) return std::nullopt;
    return utc_instant(*micros);
}

std::optional<DateTime> _to_time_for_sort(std::string_view s) {
    // exactly "YYYY-MM-DD HH:MM:SS UTC"
    if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':' ||
        s.substr(19) != " UTC")
        return std::nullopt;
    auto y = read_digits(s, 0, 4), mo = read_digits(s, 5, 2), d = read_digits(s, 8, 2);
    auto hh = read_digits(s, 11, 2), mm = read_digits(s, 14, 2), ss = read_digits(s, 17, 2);
    // The fixed length was checked before these reads, so a failure here means a non-digit or a
    // field out of range.
    if (!y || !mo || !d || !hh || !mm || !ss || *y < 1 || *hh > 23 || *mm > 59 || *ss > 59) return std::nullopt;
    auto micros = micros_from_civil(static_cast<int>(*y), *mo, *d, ((*hh * 60 + *mm) * 60 + *ss) * kMicrosPerSecond);
    if (!micros) return std::nullopt;
    return DateTime{*micros, false, 0};
}

std::string _normalize_cds(const Value& v) {
    if (!v.is_text()) return plain_text(v);
    std::string_view s = trim(v.as_text());
    // Any text starting with "fail", in any case, counts as no value, so "Failed" and "FAILURE"
    // both come back empty.
    if (s.empty() || (s.size() >= 4 && iequals(s.substr(0, 4), "fail"))) return {};
    return std::string(s);
}

// Integers pass straight through, and the rest is judged by its plain text: " +42 " gives 42,
// while "4.0", "1e3" and the boolean text "True" are refused.
std::optional<std::int64_t> _parse_int(const Value& v) {
    if (v.is_int()) return v.as_int();
    std::string text = plain_text(v);
    std::string_view s = trim(text);
    std::string_view digits = (!s.empty() && (s.front() == '+' || s.front() == '-')) ? s.substr(1) : s;
    // Also covers empty input, which makes the s.front() below valid.
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (!is_digit(c)) return std::nullopt;
    std::int64_t out = 0;
    // from_chars takes "-" but not "+"
    std::string_view body = s.front() == '+' ? digits : s;
    auto r = std::from_chars(body.data(), body.data() + body.size(), out);
    // A number beyond the int64 range gives nullopt rather than a clamped value.
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
    return out;
}

}  // namespace pelorn
