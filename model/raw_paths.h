#pragma once
// Naming values inside an alert by dotted paths, the three notions of emptiness, cell
// texts, and flattening an alert for the report.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/value.h"

namespace pelorn {

inline constexpr std::size_t HTML_CELL_TRUNCATE_LENGTH = 180;
inline const std::vector<std::string> HTML_RAW_PREFIXES{"candidate", "diaSource", "cdsxmatch", "sso_name",
                                                        "sso",       "ssnamenr",  "objectId"};
inline constexpr int FLATTEN_DEPTH_LIMIT = 8;
inline constexpr std::size_t DISCOVERY_LIMIT = 500;

std::string _normalize_cell_value(const Value& v);
bool _is_missing_value(const Value& v);
bool _is_present_value(const Value& v);  // the test of _first_present
bool _is_display_non_empty(const Value& v);
// The first present candidate, unchanged; empty text when none is.
Value _first_present(std::initializer_list<Value> candidates);
const Value& _nested_value(const Value& source, std::initializer_list<std::string_view> keys);
const Value& _value_at_raw_path(const Value& source, std::string_view raw_path);
std::string _format_significant_number(const Value& v, int digits = 5);
bool _is_numeric_display_value(const Value& v);
// Whether `text` is a number that both tests above pass and that
// _format_significant_number gives back unchanged: a plain decimal ('-' at most, no
// leading zeros, no trailing zeros after the point, not zero) of at most `digits`
// significant digits that %g writes without an exponent. Most number cells are.
bool is_own_significant_form(std::string_view text, int digits = 5);
std::string _format_extra_column_value(const Value& v);
bool _should_include_raw_path(std::string_view raw_path, const std::vector<std::string>& prefixes);
std::vector<std::pair<std::string, Value>> _flatten_raw_alert(const Value& alert);
std::vector<std::string> _discover_scalar_raw_paths(const Value& source, std::string_view prefix = "",
                                                    std::size_t limit = DISCOVERY_LIMIT);

}  // namespace pelorn
