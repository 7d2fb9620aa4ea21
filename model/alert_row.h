#pragma once
// Result-table rows: the row type, the stream-alert row builder and the asteroid test.
// The standard columns are in model/row_schema.h.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/row_schema.h"
#include "model/value.h"

namespace pelorn {

// One results-table row: column key -> display text, in column order. Stored as a
// mapping of texts, so rows built by one builder share their key list and short
// texts live inline.
class AlertRow {
public:
    AlertRow() = default;
    explicit AlertRow(Value map) : map_(std::move(map)) {}

    std::size_t size() const { return map_.size(); }
    std::string_view key_at(std::size_t i) const { return map_.key_at(i); }
    std::string_view text_at(std::size_t i) const { return map_.at(i).as_text(); }
    bool contains(std::string_view key) const { return map_.contains(key); }
    // The text under `key`, empty when missing.
    std::string_view get(std::string_view key) const { return map_.get(key).as_text(); }
    // Sets a column, keeping its place, or appends it.
    void set(std::string_view key, std::string_view text);
    // `shape` with `key` appended, shared by every row that grows the same way.
    static ShapeRef shape_with(const ShapeRef& shape, std::string_view key);
    // The row as a mapping of texts.
    const Value& value() const { return map_; }

private:
    Value map_;
};

inline const std::vector<std::string> ASTEROID_HINTS{"asteroid", "solar system", "sso",   "minor planet",
                                                     "near-earth", "near earth", "nasa near earth", "mba",
                                                     "neo",        "comet"};

// Truth test of the row builders: absent, false, numeric zero and empty text, list or
// mapping are not set.
bool is_set_value(const Value& v);

// A row value for `text` in `column`; repeats of the previous text in that column (per
// thread) share one text block instead of each row owning a copy.
Value column_text(std::string_view column, std::string_view text);
// The current time in display form as a row value; rows built within the same second
// share one text.
Value received_text_now();

// With `places`, the fields are found through it (the same answers).
std::optional<DateTime> _extract_alert_utc(const Value& alert, std::string_view survey, FieldPlaces* places = nullptr);
AlertRow extract_alert_row(const Value& alert, std::string_view topic, std::string_view survey);
std::pair<bool, std::string> is_asteroid_like(const Value& alert, std::string_view topic);

}  // namespace pelorn
