#pragma once
// What happens to a candidate row before it enters the results table: its object class
// and magnitude source, its display texts, the filter test and its duplicate key.
// No widgets here, so the model tests can run every rule without a window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/alert_row.h"
#include "model/object_class.h"
#include "model/value.h"

namespace pelorn {

struct RowFilterState;

// Class ids of a row (OBJECT_FILTERS order). The row's `reason` takes no part: it is the
// row builder's own explanation ("no clear asteroid hint" names the very word the
// asteroid test looks for). A set `pred.is_sso` of the alert makes the row "sso", as the
// same record loaded from a Data Transfer is.
// With `alert_text` (the alert's half of the class blob, made by a reader from its
// columns), `alert` needs to hold only object_class_fields() and "pred.is_sso".
std::vector<std::string> row_object_class_ids(const AlertRow& row, const Value& alert,
                                              const ObjectClassText* alert_text = nullptr);
std::string row_object_class_label(const AlertRow& row, const Value& alert);
// The labels of class ids, in OBJECT_FILTERS order, joined by ", ".
std::string object_class_label_of(const std::vector<std::string>& ids);

// A copy of the row with `objectClass` set and an empty `magSource` filled with "mag".
AlertRow _apply_row_metadata(const AlertRow& row, const Value& alert);

// The display row: metadata applied, numeric-looking texts to five significant digits,
// except RA/DEC, the times and the identifiers (objectId, sso), which keep their text.
AlertRow _prepare_row_for_tree(const AlertRow& row, const Value& alert);
// The same with the class label already known (the pipeline computes the classes once).
// With `number_cell`, the row ends with an empty "nr" cell for the table to fill in place.
AlertRow prepare_row_with_class(const AlertRow& row, std::string_view class_label, bool number_cell = false);

// The cell text of an extra raw-path column. Integers, integer texts and numbers of
// magnitude 100 000 or more (identifiers, Julian dates) keep their exact text; other
// numbers take five significant digits.
std::string extra_column_cell_text(const Value& v);

// The duplicate key: "diaSourceId" + identifier, or the eight-element fallback form,
// encoded as one text (each element length-prefixed, so distinct lists never collide).
std::string _result_duplicate_key(const AlertRow& row, const Value& alert);

// The magnitude limit of an entry text ("20,5" reads 20.5); nullopt for none, for text
// that does not read and for nan/inf, which bound nothing.
std::optional<double> parse_mag_limit(std::string_view text);

// Whether a row's observed time lies within `days_back_text` days before `now_micros`.
bool row_in_time_window(const AlertRow& row, std::string_view days_back_text, std::int64_t now_micros);

// The filter test; the reason is empty when the row is kept.
// `class_ids`, when given, are the row's classes already computed.
std::pair<bool, std::string> row_matches_filters(const AlertRow& row, const Value& alert,
                                                 const RowFilterState& filters, std::int64_t now_micros,
                                                 const std::vector<std::string>* class_ids = nullptr);

// A candidate row made ready for the table: its display row (class and magnitude source
// set, texts formatted) and its duplicate key; nullopt when the filters reject it. No
// widgets, so loading threads run it too.
struct PreparedRow {
    AlertRow row;
    std::string key;
};
// With `alert_text` (see row_object_class_ids), `alert` needs to hold only
// candidate_row_fields(filters).
std::optional<PreparedRow> prepare_candidate_row(const AlertRow& row, const Value& alert, const RowFilterState& filters,
                                                 std::int64_t now_micros, const ObjectClassText* alert_text = nullptr);
// The dotted fields of an alert that prepare_candidate_row reads besides the class blob:
// the class fields, the duplicate key's, and the magnitude limit's raw path.
std::vector<std::string> candidate_row_fields(const RowFilterState& filters);

// "Classes: all", "Classes: Asteroids/SSO, Comets +1", ...
std::string object_filter_button_text(const std::vector<std::pair<std::string, bool>>& flags);

}  // namespace pelorn
