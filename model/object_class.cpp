#include "model/object_class.h"

#include <cmath>
#include <initializer_list>

#include "model/raw_paths.h"
#include "model/text_match.h"
#include "model/value_format.h"

namespace pelorn {

namespace {

bool is_blob_scalar(const Value& v) { return v.is_text() || v.is_number() || v.is_bool(); }

// How a number enters the text: as its own text, or as one digit. No class keyword holds a
// digit, a sign, a point or the letters of "nan" and "inf" in a place a number could fill,
// so a number neither holds nor completes a keyword; one digit keeps the values on each
// side of it apart just as its text would, and costs no formatting.
enum class Numbers { as_text, as_digit };

void append_scalar(std::string& out, bool& first, const Value& v, Numbers numbers) {
    if (!first) out.push_back(' ');
    first = false;
    if (v.is_bool())
        out += v.as_bool() ? "true" : "false";
    else if (v.is_text())
        out += v.as_text();
    else if (numbers == Numbers::as_digit)
        out.push_back('0');
    else
        out += plain_text(v);
}

// Members of `source`: scalars as text, mappings one level deep; keys never take part.
void append_members(std::string& out, bool& first, const Value& source, Numbers numbers) {
    for (std::size_t i = 0; i < source.size(); ++i) {
        const Value& v = source.at(i);
        if (is_blob_scalar(v)) {
            append_scalar(out, first, v, numbers);
        } else if (v.is_map()) {
            for (std::size_t j = 0; j < v.size(); ++j)
                if (is_blob_scalar(v.at(j))) append_scalar(out, first, v.at(j), numbers);
        }
    }
}

std::string text_blob(const AlertRow* row, const Value& alert, Numbers numbers) {
    std::string out;
    bool first = true;
    if (row && row->value().is_map()) append_members(out, first, row->value(), numbers);
    if (alert.is_map()) append_members(out, first, alert, numbers);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> tokens) {
    for (std::string_view t : tokens)
        if (contains(text, t)) return true;
    return false;
}

// Lower-cased text of the row's `row_key` if the row has it, else of the alert's `alert_key`.
std::string row_or_alert_text(const AlertRow* row, const Value& alert, std::string_view row_key,
                              std::string_view alert_key) {
    if (row && row->contains(row_key)) return to_lower_ascii(row->get(row_key));
    return to_lower_ascii(plain_text(alert.get(alert_key)));
}

}  // namespace

std::string _alert_text_blob(const AlertRow* row, const Value& alert) {
    return text_blob(row, alert, Numbers::as_text);
}

std::vector<std::string> _object_class_ids(const AlertRow* row, const Value& alert) {
    // The keyword tests see the blob with each number as one digit (the same answers,
    // without formatting a hundred numbers per alert).
    const std::string text = text_blob(row, alert, Numbers::as_digit);
    const std::string topic = row_or_alert_text(row, alert, "topic", "topic");
    const std::string cds = row_or_alert_text(row, alert, "cds", "cdsxmatch");

    const bool sso = (row && row->get("asteroid") == "ja") || (row && !row->get("sso").empty()) ||
                     is_set_value(alert.get("ssObjectId")) ||
                     is_set_value(alert.get("unpacked_primary_provisional_designation")) ||
                     is_set_value(alert.get("packed_primary_provisional_designation")) || contains(topic, "sso") ||
                     contains_any(text, {"asteroid", "solar_system", "ssobject", "minor planet", "mpc"});
    const bool comet = contains(text, "comet") || contains(cds, "comet");
    const bool stellar = contains_any(text, {"star", "stellar", "rrlyr", "cepheid", "variable", "microlens"}) ||
                         contains_any(cds, {"star", "var", "rr", "cepheid"});
    const bool supernova = contains_any(text, {"supernova", "snia", "sn ia", "sn_", "tns"}) || contains(cds, "sn");
    const bool galaxy = contains_any(text, {"galaxy", "agn", "qso", "quasar", "extragalactic"}) ||
                        contains_any(cds, {"gal", "agn", "qso", "quasar"});

    std::vector<std::string> ids;
    const bool passed[] = {sso, comet, stellar, supernova, galaxy};
    for (std::size_t i = 0; i < std::size(passed); ++i)
        if (passed[i]) ids.emplace_back(OBJECT_FILTERS[i].id);
    if (ids.empty()) ids.emplace_back("unknown");
    return ids;
}

std::string _object_class_label(const AlertRow* row, const Value& alert) {
    std::vector<std::string> ids = _object_class_ids(row, alert);
    std::string label;
    for (const ObjectFilter& f : OBJECT_FILTERS) {
        for (const std::string& id : ids) {
            if (id != f.id) continue;
            if (!label.empty()) label += ", ";
            label += f.label;
        }
    }
    return label;
}

std::optional<double> _mag_value_from_column(const AlertRow& row, const Value& alert, std::string_view column) {
    if (column == "mag") {
        if (!row.contains("mag")) return std::nullopt;
        return _to_float(Value::text(row.get("mag")));
    }
    const Value& v = _value_at_raw_path(alert, column);
    if (column == "scienceFlux" || column == "diaSource.psfFlux") {
        std::optional<double> flux = _to_float(v);
        if (!flux || *flux <= 0.0) return std::nullopt;  // NaN passes and gives NaN
        return flux_ab_magnitude(*flux);
    }
    return _to_float(v);
}

}  // namespace pelorn
