#pragma once
// The window's settings file: what it holds, how it is read (leniently, key by key: a
// value of the wrong type falls back to that key's default and the rest still applies)
// and how it is written (fixed key order, indent 2, non-ASCII as \uXXXX, no final line
// end). Also the last-query snapshot the "Load last query" button restores. Plain C++,
// so reading hostile files can be tested and fuzzed without a window.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/value.h"
#include "ui/table_settings.h"

namespace pelorn {

// A text per survey.
struct SurveyTexts {
    std::string ztf;
    std::string lsst;
    std::string& operator[](std::string_view survey) { return survey == "ztf" ? ztf : lsst; }
    const std::string& operator[](std::string_view survey) const { return survey == "ztf" ? ztf : lsst; }
};

// The values of the query controls. They live outside the widgets: the settings fill
// them before any widget exists, and the widgets edit them.
struct QueryControls {
    SurveyTexts topics;   // as typed
    SurveyTexts servers;  // as typed
    std::string limit = "20";
    std::string days_back;
    bool only_asteroid = true;  // not shown; kept with the settings and snapshots
    std::vector<std::pair<std::string, bool>> object_filters;  // OBJECT_FILTERS ids in order
    std::string mag_limit;
    std::string mag_column = "mag";

    QueryControls();  // the defaults: broker topics and servers, only "sso" ticked
};

// Parameters of the next Data Transfer job; no control shows them.
struct DataTransferParams {
    std::string start_date = "2026-06-30";
    std::string stop_date = "2026-07-01";
    std::string block = "b_is_solar_system";
    std::string fields = "Light SSO packet";
    std::string extra_cond;
};

// A window's outer size and place in screen pixels.
struct WindowGeometry {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// Everything the file holds, as the window uses it.
struct GuiSettings {
    QueryControls controls;
    DataTransferParams transfer;
    TableSettings table;
    std::optional<std::int64_t> log_sash_y;     // divider position from the top of the split
    std::optional<WindowGeometry> geometry;
    Value last_query;                           // the last query snapshot (a mapping, maybe empty)
    bool last_query_saved = false;              // the file's "last_query" is a mapping
};

// The settings file as a mapping; an empty mapping when it is missing, unreadable, not
// JSON or not an object. Never throws.
Value _load_gui_settings(const std::filesystem::path& file);

// Writes `document` in the file's format through a temporary file, so a crash or a full
// disk mid-write keeps the old file. Failures are ignored: the next save tries again.
void _save_gui_settings(const std::filesystem::path& file, const Value& document);

// The settings of a parsed file (any value), every key read leniently. A loaded last
// query gets "triggered" = "both" and "saved_at_utc" = "unknown" where they are missing.
GuiSettings read_gui_settings(const Value& document);

// The file's document from the current state, keys in the file's order.
Value gui_settings_document(const GuiSettings& settings);

// The file's exact text for `document`.
std::string gui_settings_text(const Value& document);

// The stored visible columns, taken in order and without repeats where they name a column;
// all columns when the value is not an array or names none.
std::vector<std::string> _coerce_visible_columns(const Value& stored, const std::vector<std::string>& all_columns);

// The snapshot of the query controls: topics and servers as typed, limit, days back, the
// asteroid flag and the filters.
Value _query_snapshot(const QueryControls& controls);

// Applies a snapshot's topics (LSST ones cleaned), servers, limit, days back and asteroid
// flag to `controls`; its filters stay unapplied. False when it is not a mapping.
bool _load_query_snapshot(const Value& snapshot, QueryControls& controls);

// `map` with `key` set to `value`: replaced in place when present, else appended.
Value with_member(const Value& map, std::string_view key, Value value);

// The LSST topic entry cleaned for the file: split at ",", blank pieces dropped, each made
// an LSST topic, joined by ",".
std::string clean_lsst_topic_text(std::string_view text);

// The window geometry as "WxH+X+Y", and back (nullopt for any other text).
std::string geometry_text(const WindowGeometry& g);
std::optional<WindowGeometry> parse_geometry_text(std::string_view text);

// A stored number as an integer the way the file's readers take it: integers as they are,
// fractions truncated, booleans 0/1, texts holding a whole decimal number.
std::optional<std::int64_t> settings_integer(const Value& v);

}  // namespace pelorn
