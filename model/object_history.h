#pragma once
// One asteroid or comet across the table: which rows belong to it, each detection's time,
// band, magnitude and position, and the earlier detections its alerts carry with them
// (ZTF `prv_candidates`, LSST `prvDiaSources` and `prvDiaForcedSources`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/alert_row.h"
#include "model/value.h"

namespace pelorn {

// The object a row belongs to: its SSO designation when it has one, else its object id;
// empty text when it has neither (such a row has no history).
std::string object_history_key(const AlertRow& row);

enum class DetectionKind : std::uint8_t {
    table,   // a row of the results table
    alert,   // an earlier detection listed in a row's alert
    forced,  // forced photometry listed in a row's alert
};

struct Detection {
    DetectionKind kind = DetectionKind::table;
    double mjd = 0;             // observation time, MJD in UTC
    std::string survey;         // "ZTF" or "LSST"
    std::string band;           // "g", "r", ...; empty when unknown
    double mag = 0, mag_err = 0;  // NaN when unknown
    double ra = 0, dec = 0;     // degrees; NaN when unknown
    std::uint32_t row = 0;      // the table row (for table detections)
    std::int64_t source_id = 0; // candid / diaSourceId, 0 when none
};

// The band of an alert: ZTF `fid` 1, 2, 3 as g, r, i; LSST `band`; empty when unknown.
std::string detection_band(const Value& alert, std::string_view survey);

// A table row as a detection: time from its observed time, position from its RA/Dec
// texts, band and magnitude error from its alert (a magnitude more precise than the cell
// when the alert has one). Nothing when the row has no observed time.
std::optional<Detection> table_detection(const AlertRow& row, const Value& alert, std::uint32_t row_id);

// The flux rule of the rows: AB magnitude of a flux in nanojansky, absent for a flux that
// does not read as a number or is 0 or less.
std::optional<double> flux_to_magnitude(const Value& flux);
// The magnitude error of a flux error: 2.5 / ln 10 * error / flux.
std::optional<double> flux_error_to_magnitude_error(const Value& flux, const Value& error);

// The detections an alert lists of its own past, when they are of the object `key` (the
// row's history key): a ZTF alert's previous candidates, an LSST alert's previous sources
// and forced sources. Entries without a time or magnitude are left out, and so are those
// whose source id is in `known_ids` (already in the table). A history that is present but
// cannot be read leaves `error` with a text saying which and gives what was read before.
struct AlertHistory {
    std::vector<Detection> detections;
    std::string error;
};
AlertHistory alert_history(const Value& alert, std::string_view survey, const AlertRow& row,
                           const std::vector<std::int64_t>& known_ids = {});

// The source id a detection carries in its alert (`candid`, `diaSourceId`), 0 when none.
std::int64_t alert_source_id(const Value& alert);

// Great-circle distance in arcseconds between two positions in degrees.
double separation_arcsec(double ra1, double dec1, double ra2, double dec2);
// "Motion since the previous detection": the distance and its rate, such as
// "12.4″ in 35 min (0.35″/min)"; empty text without a previous detection or positions.
std::string motion_text(const Detection& previous, const Detection& current);

// MJD (UTC) of a display time "YYYY-MM-DD HH:MM:SS UTC" and back.
std::optional<double> mjd_from_display_time(std::string_view text);
std::string display_time_from_mjd(double mjd);

// Sorts detections by time; ties keep their order.
void sort_by_time(std::vector<Detection>& detections);

}  // namespace pelorn
