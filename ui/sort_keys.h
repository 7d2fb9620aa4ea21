#pragma once
// Sort keys of the results table. Each column sorts by one kind of key computed once
// from the cell's display text; rows whose key is missing always go last.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelorn {

enum class SortKind : std::uint8_t { number, right_ascension, declination, time, text };

// The kind of key of a column; extra raw-path columns always sort as text.
SortKind sort_kind_of(std::string_view column);

// A numeric key (number, degrees, microseconds) of a display text.
struct NumericKey {
    enum State : std::uint8_t { valid, not_a_number, missing };
    double value = 0;
    State state = missing;
};
NumericKey numeric_sort_key(SortKind kind, std::string_view text);

// The text in lower case (Unicode case mapping), as UTF-8: byte order is code point order.
std::string text_sort_key(std::string_view text);

// Stable sort of `order` (row ids) by keys indexed by row id. Rows with valid keys are
// sorted (equal keys keep their current order in both directions), then come rows whose
// number is not a number, then rows without a key, each group in its current order.
std::vector<std::uint32_t> sort_by_numeric_keys(const std::vector<std::uint32_t>& order,
                                                const std::vector<NumericKey>& keys, bool ascending);
std::vector<std::uint32_t> sort_by_text_keys(const std::vector<std::uint32_t>& order,
                                             const std::vector<std::string>& keys, bool ascending);

}  // namespace pelorn
