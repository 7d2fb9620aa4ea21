#pragma once
// The row schema: every standard column of the results table with its heading and
// tooltip, and which columns each row builder fills, in its order. The table's columns,
// the report, the stream and Data Transfer row builders and the fields a Data Transfer
// folder decodes all read it here, so they cannot drift apart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/value.h"

namespace pelorn {

// The standard columns in their default display order (the order of ALL_COLUMNS).
enum class RowColumn : std::uint8_t {
    nr,
    received,
    observed_utc,
    survey,
    topic,
    objectId,
    sso,
    cds,
    mag,
    magSource,
    ra,
    dec,
    objectClass,
    asteroid,
    reason,
    trailLength,
    trailRateArcsecMin,
};

struct ColumnInfo {
    const char* key;
    const char* heading;
    const char* tooltip;
};

// Constant data without destructors: safe to read from a worker while the program ends.
inline constexpr std::array<ColumnInfo, 17> ALL_COLUMNS{{
    {"nr", "No.", "Stable running number assigned when the result entered the table. It moves with the row when sorting."},
    {"received", "Received", "UTC time when this app received or loaded the alert. Click to sort."},
    {"observed_utc", "Observed UTC", "Observation time in UTC. Click to sort."},
    {"survey", "Survey", "Source survey, for example ZTF or LSST. Click to sort."},
    {"topic", "Topic", "Kafka or Data Transfer topic. Click to sort."},
    {"objectId", "Object ID", "Object identifier from the alert payload. Click to sort."},
    {"sso", "SSO", "Solar-system object designation if present. Click to sort."},
    {"cds", "CDS", "CDS/SIMBAD or classification hint. Click to sort."},
    {"mag", "Mag", "Magnitude rounded to one decimal place. Click to sort numerically."},
    {"magSource", "Mag source", "Field used to derive the magnitude. Click to sort."},
    {"ra", "RA", "Right ascension in sexagesimal format. Click to sort by sky position."},
    {"dec", "DEC", "Declination in sexagesimal format. Click to sort by sky position."},
    {"objectClass", "Object class", "Additive object class inferred from raw alert fields. Click to sort."},
    {"asteroid", "Asteroid", "Whether the row matched asteroid/SSO indicators. Click to sort."},
    {"reason", "Reason", "Why the row matched or how it was loaded. Click to sort."},
    {"trailLength", "Trail length", "Trail length from the alert, when available. Click to sort numerically."},
    {"trailRateArcsecMin", "Trail rate",
     "Trail length converted to arcsec/min using exposure time when available. Click to sort numerically."},
}};

constexpr const ColumnInfo& column_info(RowColumn c) { return ALL_COLUMNS[static_cast<std::size_t>(c)]; }
constexpr std::string_view column_key(RowColumn c) { return column_info(c).key; }

const char* column_heading(std::string_view key);   // nullptr for a non-standard column
const char* column_tooltip(std::string_view key);   // nullptr for a non-standard column

// The columns a stream alert row is built with, in their order (the rest are added by
// the worker and the table).
inline constexpr std::array<RowColumn, 13> STREAM_ROW_COLUMNS{
    RowColumn::received, RowColumn::observed_utc, RowColumn::survey,    RowColumn::topic,
    RowColumn::objectId, RowColumn::sso,          RowColumn::cds,       RowColumn::magSource,
    RowColumn::ra,       RowColumn::dec,          RowColumn::mag,       RowColumn::trailLength,
    RowColumn::trailRateArcsecMin};

// The columns a Data Transfer row is built with, in their order.
inline constexpr std::array<RowColumn, 15> DATA_TRANSFER_ROW_COLUMNS{
    RowColumn::received,  RowColumn::observed_utc, RowColumn::survey,   RowColumn::topic,
    RowColumn::objectId,  RowColumn::sso,          RowColumn::cds,      RowColumn::mag,
    RowColumn::magSource, RowColumn::ra,           RowColumn::dec,      RowColumn::asteroid,
    RowColumn::reason,    RowColumn::trailLength,  RowColumn::trailRateArcsecMin};

// Where `column` sits in a row built with `columns`; a column the shape lacks fails to
// compile where the position is a constant.
template <std::size_t N>
constexpr std::size_t slot_of(const std::array<RowColumn, N>& columns, RowColumn column) {
    for (std::size_t i = 0; i < N; ++i)
        if (columns[i] == column) return i;
    throw "column not in this row shape";
}

// The shared key list of rows built with `columns`.
template <std::size_t N>
ShapeRef make_row_shape(const std::array<RowColumn, N>& columns) {
    std::vector<std::string> keys;
    keys.reserve(N);
    for (RowColumn c : columns) keys.emplace_back(column_key(c));
    return Shape::make(std::move(keys));
}

// The record fields the row builders read, each as "top" or "top.member", in order of
// preference. A Data Transfer folder is loaded by decoding only these.
namespace row_fields {
using Fields = std::span<const std::string_view>;
// Observation time: Julian Dates (ZTF), TAI Modified Julian Dates (LSST), then texts.
inline constexpr auto ZTF_TIME_JD = std::to_array<std::string_view>({"candidate.jd", "jd"});
inline constexpr auto LSST_TIME_MJD = std::to_array<std::string_view>({
    "diaSource.midpointMjdTai", "midpointMjdTai", "time", "obstime"});
inline constexpr auto TIME_TEXT = std::to_array<std::string_view>({"timestamp", "ts", "time", "date"});
// Data Transfer cells.
inline constexpr auto DESIGNATION = std::to_array<std::string_view>({
    "unpacked_primary_provisional_designation", "packed_primary_provisional_designation", "ssSource.designation",
    "mpc_orbits.designation", "mpc_orbits.unpacked_primary_provisional_designation"});
inline constexpr auto SS_OBJECT_ID = std::to_array<std::string_view>({
    "ssObjectId", "ssSource.ssObjectId", "mpc_orbits.ssObjectId"});
inline constexpr auto DIA_SOURCE_ID = std::to_array<std::string_view>({"diaSourceId", "diaSource.diaSourceId"});
inline constexpr auto CDS = std::to_array<std::string_view>({
    "xm.simbad_otype", "xm.tns_type", "pred.main_label_crossmatch", "tns_type_recomputed"});
inline constexpr auto RA = std::to_array<std::string_view>({"ra", "diaSource.ra"});
inline constexpr auto DEC = std::to_array<std::string_view>({"dec", "diaSource.dec"});
inline constexpr auto MAGNITUDE = std::to_array<std::string_view>({
    "ssSource.ephVmag", "diaSource.mag", "diaSource.psfMag"});
// Fluxes in nanojansky, read after MAGNITUDE as AB magnitudes.
inline constexpr auto FLUX = std::to_array<std::string_view>({"scienceFlux", "diaSource.psfFlux"});
inline constexpr auto TRAIL_LENGTH = std::to_array<std::string_view>({
    "trailLength", "trail_length", "diaSource.trailLength", "diaSource.trail_length", "candidate.trailLength"});
inline constexpr auto EXPOSURE_TIME = std::to_array<std::string_view>({
    "exposureTime", "visitInfo.exposureTime", "diaSource.exposureTime"});
inline constexpr auto SSO_FLAG = std::to_array<std::string_view>({"pred.is_sso"});
}  // namespace row_fields

// The value at a field path of `record`; nullptr when a level is missing or not a mapping.
const Value* find_field(const Value& record, std::string_view path);
// The value at a field path, absent when missing.
const Value& field_value(const Value& record, std::string_view path);

// Every field a Data Transfer row (with its observation time) reads: the fields a
// folder decodes for its rows.
const std::vector<std::string>& data_transfer_row_fields();

// find_field for the row builders' own field paths (the row_fields constants), by the
// places the paths had in the last key lists (shapes) seen. The records of a Data Transfer
// file share their shapes, and a row reads some forty fields, most of them absent: each
// is looked for once per shape, not once per row. The shapes are held, so a place stays
// right for as long as it is kept. One per thread.
class FieldPlaces {
public:
    // The same as find_field(record, path). `path` must be one of the row_fields
    // constants: they are told apart by where their text lies.
    const Value* find(const Value& record, std::string_view path);

private:
    struct Slot {
        const char* path = nullptr;  // the constant's text; null for a free slot
        std::size_t size = 0;
        std::size_t dot = 0;         // where the member's name starts after the dot, or 0
        ShapeRef top_shape;          // the record shape `top_at` is the place in
        std::ptrdiff_t top_at = -1;
        ShapeRef member_shape;       // the struct shape `member_at` is the place in
        std::ptrdiff_t member_at = -1;
    };
    static constexpr std::size_t kSlots = 128;  // a power of two, well above the paths there are
    std::array<Slot, kSlots> slots_{};
};

}  // namespace pelorn
