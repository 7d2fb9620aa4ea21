#pragma once
// Object classes of result rows (keyword tests over a row and its alert) and the
// magnitude that the magnitude limit is compared with.

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/alert_row.h"
#include "model/value.h"

namespace pelorn {

struct ObjectFilter {
    const char* id;
    const char* label;
};

// The classes in the order of the filter menu and of the labels in a class text.
inline constexpr std::array<ObjectFilter, 6> OBJECT_FILTERS{{
    {"sso", "Asteroids/SSO"},
    {"comet", "Comets"},
    {"stellar", "Stars/Variables"},
    {"supernova", "Supernovae"},
    {"galaxy", "Galaxies/AGN"},
    {"unknown", "Unclassified"},
}};
inline const std::vector<std::string> OBJECT_FILTER_IDS{"sso", "comet", "stellar", "supernova", "galaxy", "unknown"};
inline const std::map<std::string, std::string, std::less<>> OBJECT_FILTER_LABELS{
    {"sso", "Asteroids/SSO"},  {"comet", "Comets"},        {"stellar", "Stars/Variables"},
    {"supernova", "Supernovae"}, {"galaxy", "Galaxies/AGN"}, {"unknown", "Unclassified"}};

// The columns a magnitude limit can be measured in; "mag" is the default.
inline const std::vector<std::string> MAG_LIMIT_COLUMNS{"mag",           "scienceFlux",      "diaSource.psfFlux",
                                                        "diaSource.mag", "diaSource.psfMag", "ssSource.ephVmag"};

// Lower-case text of every scalar value of the row, then of the alert (and of the
// scalars one mapping deep), joined by blanks. Either may be absent (nullptr / absent).
std::string _alert_text_blob(const AlertRow* row, const Value& alert);

// The class ids the row and alert pass, in OBJECT_FILTERS order; {"unknown"} when none.
std::vector<std::string> _object_class_ids(const AlertRow* row, const Value& alert);

// The labels of the class ids joined by ", " ("Unclassified" for unknown).
std::string _object_class_label(const AlertRow* row, const Value& alert);

// The value of `column` (one of MAG_LIMIT_COLUMNS, or any raw path) as a magnitude;
// fluxes are converted with the AB zero point of nanojansky. NaN stays NaN.
std::optional<double> _mag_value_from_column(const AlertRow& row, const Value& alert, std::string_view column);

inline std::string _alert_text_blob(const AlertRow& row, const Value& alert) { return _alert_text_blob(&row, alert); }
inline std::vector<std::string> _object_class_ids(const AlertRow& row, const Value& alert) {
    return _object_class_ids(&row, alert);
}
inline std::string _object_class_label(const AlertRow& row, const Value& alert) {
    return _object_class_label(&row, alert);
}

// AB magnitude of a flux in nanojansky: 31.4 - 2.5 log10(flux).
inline constexpr double FLUX_AB_ZERO_POINT = 31.4;
// The callers decide which fluxes have a magnitude (all require a positive one).
inline double flux_ab_magnitude(double flux_njy) { return FLUX_AB_ZERO_POINT - 2.5 * std::log10(flux_njy); }

}  // namespace pelorn
