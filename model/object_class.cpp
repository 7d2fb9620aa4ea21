#include "model/object_class.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "model/raw_paths.h"
#include "model/text_match.h"
#include "model/value_format.h"

namespace pelorn {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> tokens) {
    for (std::string_view t : tokens)
        if (contains(text, t)) return true;
    return false;
}

// The keywords looked for in the blob, by class (OBJECT_FILTERS order, "unknown" aside).
constexpr std::size_t kKeywordClasses = 5;
const std::array<std::vector<std::string_view>, kKeywordClasses> kBlobKeywords{{
    {"asteroid", "solar_system", "ssobject", "minor planet", "mpc"},
    {"comet"},
    {"star", "stellar", "rrlyr", "cepheid", "variable", "microlens"},
    {"supernova", "snia", "sn ia", "sn_", "tns"},
    {"galaxy", "agn", "qso", "quasar", "extragalactic"},
}};

// Which classes have a keyword in `text`: the same answers as looking for each keyword
// in turn, in one pass (a blob has hundreds of characters and there are 22 keywords).
std::array<bool, kKeywordClasses> blob_keyword_classes(std::string_view text) {
    struct Starting {
        std::string_view keyword;  // two characters or more
        std::size_t klass;
    };
    struct ByFirstChar {
        std::array<std::uint8_t, 256> count{};
        std::array<std::array<Starting, 8>, 256> keywords{};
        std::array<std::array<std::uint64_t, 4>, 256> second{};  // second characters, as bits
    };
    static const ByFirstChar table = [] {
        ByFirstChar t;
        for (std::size_t k = 0; k < kKeywordClasses; ++k)
            for (std::string_view keyword : kBlobKeywords[k]) {
                const auto c = static_cast<unsigned char>(keyword[0]);
                const auto c2 = static_cast<unsigned char>(keyword[1]);
                t.keywords[c].at(t.count[c]++) = {keyword, k};
                t.second[c][c2 / 64] |= std::uint64_t{1} << (c2 % 64);
            }
        return t;
    }();
    std::array<bool, kKeywordClasses> found{};
    std::size_t missing = kKeywordClasses;
    const std::size_t size = text.size();
    for (std::size_t i = 0; i + 1 < size && missing > 0; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto c2 = static_cast<unsigned char>(text[i + 1]);
        if (!(table.second[c][c2 / 64] >> (c2 % 64) & 1)) continue;  // no keyword starts here
        const std::size_t n = table.count[c];
        for (std::size_t k = 0; k < n; ++k) {
            const Starting& s = table.keywords[c][k];
            if (text[i + 1] != s.keyword[1] || found[s.klass] || size - i < s.keyword.size()) continue;
            if (text.compare(i + 2, s.keyword.size() - 2, s.keyword.substr(2)) == 0) {
                found[s.klass] = true;
                --missing;
            }
        }
    }
    return found;
}

// Lower-cased text of the row's `row_key` if the row has it, else of the alert's `alert_key`.
std::string row_or_alert_text(const AlertRow* row, const Value& alert, std::string_view row_key,
                              std::string_view alert_key) {
    if (row && row->contains(row_key)) return to_lower_ascii(row->get(row_key));
    return to_lower_ascii(plain_text(alert.get(alert_key)));
}

}  // namespace

std::string _alert_text_blob(const AlertRow* row, const Value& alert) {
    ObjectClassText blob(ObjectClassText::numbers_as_text);
    if (row && row->value().is_map())
        for (std::size_t i = 0; i < row->value().size(); ++i) blob.add_member(row->value().at(i));
    if (alert.is_map())
        for (std::size_t i = 0; i < alert.size(); ++i) blob.add_member(alert.at(i));
    return blob.text();
}

void ObjectClassText::add_piece(std::string_view piece) {
    if (any_) text_.push_back(' ');
    any_ = true;
    after_number_ = false;
    text_ += piece;
}

void ObjectClassText::add_number() {
    if (after_number_) return;
    add_piece("0");
    after_number_ = true;
}

void ObjectClassText::add_text(std::string_view text) {
    if (any_) text_.push_back(' ');
    any_ = true;
    after_number_ = false;
    const std::size_t at = text_.size();
    text_ += text;
    for (std::size_t i = at; i < text_.size(); ++i) text_[i] = ascii_lower(text_[i]);
}

void ObjectClassText::add_inner(const Value& v) {
    if (v.is_bool())
        add_bool(v.as_bool());
    else if (v.is_text())
        add_text(v.as_text());
    else if (v.is_number())
        numbers_as_text_ ? add_text(plain_text(v)) : add_number();
}

void ObjectClassText::add_member(const Value& v) {
    if (v.is_map()) {
        for (std::size_t j = 0; j < v.size(); ++j) add_inner(v.at(j));
    } else {
        add_inner(v);
    }
}

void ObjectClassText::append(const ObjectClassText& other) {
    if (!other.any_) return;
    // A run of numbers across the seam stays two digits: the same answers either way.
    if (any_) text_.push_back(' ');
    any_ = true;
    text_ += other.text_;
    after_number_ = other.after_number_;
}

const std::vector<std::string>& object_class_fields() {
    static const std::vector<std::string> fields{"ssObjectId", "unpacked_primary_provisional_designation",
                                                 "packed_primary_provisional_designation", "topic", "cdsxmatch"};
    return fields;
}

std::vector<std::string> _object_class_ids(const AlertRow* row, const Value& alert, const ObjectClassText* alert_text,
                                           std::string_view row_member_left_out) {
    // The keyword tests see the blob with each number as one digit (the same answers,
    // without formatting a hundred numbers per alert).
    ObjectClassText blob;
    blob.reserve(alert_text ? alert_text->text().size() + 256 : 1024);
    if (row && row->value().is_map())
        for (std::size_t i = 0; i < row->value().size(); ++i)
            if (row_member_left_out.empty() || row->key_at(i) != row_member_left_out)
                blob.add_member(row->value().at(i));
    if (alert_text) {
        blob.append(*alert_text);
    } else if (alert.is_map()) {
        for (std::size_t i = 0; i < alert.size(); ++i) blob.add_member(alert.at(i));
    }
    const std::string& text = blob.text();
    const std::string topic = row_or_alert_text(row, alert, "topic", "topic");
    const std::string cds = row_or_alert_text(row, alert, "cds", "cdsxmatch");

    const std::array<bool, kKeywordClasses> in_text = blob_keyword_classes(text);
    const bool sso = (row && row->get("asteroid") == "ja") || (row && !row->get("sso").empty()) ||
                     is_set_value(alert.get("ssObjectId")) ||
                     is_set_value(alert.get("unpacked_primary_provisional_designation")) ||
                     is_set_value(alert.get("packed_primary_provisional_designation")) || contains(topic, "sso") ||
                     in_text[0];
    const bool comet = in_text[1] || contains(cds, "comet");
    const bool stellar = in_text[2] || contains_any(cds, {"star", "var", "rr", "cepheid"});
    const bool supernova = in_text[3] || contains(cds, "sn");
    const bool galaxy = in_text[4] || contains_any(cds, {"gal", "agn", "qso", "quasar"});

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
