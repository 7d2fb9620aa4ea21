/*
 * Turns report entries into the map form of the result file, and fetches entries by index from a
 * spool or from a loaded transfer folder.
 */
#include "app/cli_entries.h"

namespace pelorn {

namespace {

const ShapeRef& entry_shape() {
    static const ShapeRef shape = Shape::make({"row", "raw_alert", "survey"});
    return shape;
}

// The survey is left out because it is the same for the whole source; entry() adds it from
// survey_.
const ShapeRef& spooled_shape() {
    static const ShapeRef shape = Shape::make({"row", "raw_alert"});
    return shape;
}

const Value& empty_map() {
    static const Value map = MapBuilder().build();
    return map;
}

}  // namespace

Value cli_entry_value(const ReportEntry& entry) {
    MapBuilder map(entry_shape());
    // A row or alert that is not a map is written as an empty map, so a reader of the file finds a
    // map under both keys.
    map.set(0, entry.row.value().is_map() ? entry.row.value() : empty_map());
    map.set(1, entry.raw_alert.is_map() ? entry.raw_alert : empty_map());
    map.set(2, Value::text(entry.survey));
    return map.build();
}

void SpooledEntries::append(const AlertRow& row, const RawAlert& raw_alert) {
    if (!spool_) spool_ = std::make_unique<ValueSpool>();
    MapBuilder map(spooled_shape());
    map.set(0, row.value());
    map.set(1, raw_alert);
    spool_->append(map.build());
}

ReportEntry SpooledEntries::entry(std::size_t index) const {
    if (!spool_) throw std::out_of_range("entry index out of range");
    Value v = spool_->get(index);
    return {AlertRow(v.at(0)), v.at(1), survey_};
}

ReportEntry DataTransferEntries::entry(std::size_t index) const {
    return {folder_.rows.at(index), folder_.records.record(index, RecordDetail::full), "lsst"};
}

}  // namespace pelorn
