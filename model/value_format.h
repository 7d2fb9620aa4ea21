#pragma once
// Reading numbers and times out of loosely typed alert values, and the texts the
// table shows for them. Every function accepts any value and answers with empty text
// or nullopt instead of failing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/value.h"

namespace pelorn {

// Exposure time assumed by the trail-rate conversion, in seconds.
inline constexpr double LSST_DEFAULT_EXPOSURE_SECONDS = 30.0;

// Number reading: numbers as themselves, booleans as 1/0, texts that hold a decimal
// number or nan/inf/infinity (any case, optional sign) after trimming blanks.
std::optional<double> read_number(const Value& v);
std::optional<double> read_number_text(std::string_view text);

// Plain text: texts as themselves, integers in decimal, floats as the shortest text
// that reads back (scientific below 1e-4 and from 1e16), nan/inf/-inf, True/False,
// "" for absent. Date-times as their cell text; blobs as their b'...' literal;
// lists and mappings as compact JSON.
std::string plain_text(const Value& v);
std::string float_plain_text(double d);
// The same text written at `out`, which has room for FLOAT_PLAIN_TEXT_MAX bytes (more than
// the longest text, 24 bytes: the writer copies in fixed-size pieces); returns its end.
inline constexpr std::size_t FLOAT_PLAIN_TEXT_MAX = 40;
char* write_float_plain_text(char* out, double d);

// Date-time cell text: "YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM]".
std::string datetime_text(const DateTime& t);
// Display form of a time: "%Y-%m-%d %H:%M:%S UTC" (seconds truncated).
std::string format_utc_display(const DateTime& t);
DateTime now_utc();

std::optional<double> _to_float(const Value& v);
std::string _format_mag(const Value& v);
std::string _format_motion_rate(const Value& trail_length);
std::string _format_ra(const Value& degrees);
std::string _format_dec(const Value& degrees);
std::optional<double> _ra_to_deg(const Value& text);
std::optional<double> _dec_to_deg(const Value& text);
// The next two give UTC instants marked as zoned in UTC (has_offset, offset 0), whatever
// zone the input named. Scales: "jd" (Julian Date, UTC), "tai", "tt", "utc" (MJD).
std::optional<DateTime> _to_datetime_utc(const Value& v);
std::optional<DateTime> _time_from_mjd(const Value& v, std::string_view scale = "tai");
// Reads exactly the display form back; the result carries no zone.
std::optional<DateTime> _to_time_for_sort(std::string_view display_text);
std::string _normalize_cds(const Value& v);
std::optional<std::int64_t> _parse_int(const Value& v);

// Fixed-point text with `decimals` digits, correctly rounded from the exact binary
// value with ties to even; nan, inf, -inf for the non-finite.
std::string format_fixed(double d, int decimals);

// Tests switch the time-scale converter off to see the fallbacks.
void set_time_scale_converter_available(bool available);

}  // namespace pelorn
