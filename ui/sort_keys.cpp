/*
 * Turns cell text into keys and orders row ids by them. The column name selects the kind, each
 * row's text becomes a numeric or a text key, and the sort functions look keys up by row id while
 * walking the current order. Both end in sorted_then, which sorts only valid keys and appends the
 * other groups as they are, so changing direction never lifts rows without a key to the top.
 */
#include "ui/sort_keys.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <utility>

#include "model/value.h"
#include "model/value_format.h"

namespace pelorn {

SortKind sort_kind_of(std::string_view column) {
    if (column == "nr" || column == "mag" || column == "trailLength" || column == "trailRateArcsecMin")
        return SortKind::number;
    if (column == "ra") return SortKind::right_ascension;
    if (column == "dec") return SortKind::declination;
    if (column == "received" || column == "observed_utc") return SortKind::time;
    return SortKind::text;
}

NumericKey numeric_sort_key(SortKind kind, std::string_view text) {
    std::optional<double> d;
    switch (kind) {
    case SortKind::number: d = read_number_text(text); break;
    case SortKind::right_ascension: d = _ra_to_deg(Value::text(text)); break;
    case SortKind::declination: d = _dec_to_deg(Value::text(text)); break;
    case SortKind::time:
        // A double holds whole microseconds exactly up to 2^53, a span of about 285 years.
        if (auto t = _to_time_for_sort(text)) d = static_cast<double>(t->micros);
        break;
    case SortKind::text: break;
    }
    if (!d) return {};
    // NaN gets a state of its own because comparing it with < would break the ordering
    // std::stable_sort relies on.
    if (std::isnan(*d)) return {0, NumericKey::not_a_number};
    return {*d, NumericKey::valid};
}

std::string text_sort_key(std::string_view text) {
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            // A byte from 0x80 up belongs to a multi-byte UTF-8 character, so the whole text then
            // goes through QString.
            ascii = false;
            break;
        }
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    const QByteArray lower = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toUtf8();
    return std::string(lower.constData(), static_cast<std::size_t>(lower.size()));
}

namespace {

template <typename Key, typename Less>
std::vector<std::uint32_t> sorted_then(std::vector<std::pair<Key, std::uint32_t>>& valid,
                                       const std::vector<std::uint32_t>& rest_a,
                                       const std::vector<std::uint32_t>& rest_b, bool ascending, Less less) {
    // Descending swaps the arguments instead of reversing the result: ids 3 and 7 with equal keys
    // stay 3, 7 both ways.
    if (ascending)
        std::stable_sort(valid.begin(), valid.end(), [&](const auto& x, const auto& y) { return less(x.first, y.first); });
    else
        std::stable_sort(valid.begin(), valid.end(), [&](const auto& x, const auto& y) { return less(y.first, x.first); });
    std::vector<std::uint32_t> out;
    out.reserve(valid.size() + rest_a.size() + rest_b.size());
    for (const auto& v : valid) out.push_back(v.second);
    out.insert(out.end(), rest_a.begin(), rest_a.end());
    out.insert(out.end(), rest_b.begin(), rest_b.end());
    return out;
}

}  // namespace

std::vector<std::uint32_t> sort_by_numeric_keys(const std::vector<std::uint32_t>& order,
                                                const std::vector<NumericKey>& keys, bool ascending) {
    std::vector<std::pair<double, std::uint32_t>> valid;
    std::vector<std::uint32_t> nans, missing;
    valid.reserve(order.size());
    for (std::uint32_t id : order) {
        // Indexed by row id, not by position in the order, so keys needs an entry for every id
        // listed.
        const NumericKey& k = keys[id];
        if (k.state == NumericKey::valid) valid.emplace_back(k.value, id);
        else if (k.state == NumericKey::not_a_number) nans.push_back(id);
        else missing.push_back(id);
    }
    return sorted_then(valid, nans, missing, ascending, [](double a, double b) { return a < b; });
}

std::vector<std::uint32_t> sort_by_text_keys(const std::vector<std::uint32_t>& order,
                                             const std::vector<std::string>& keys, bool ascending) {
    // The views point into keys, so no string is copied. An empty text is a valid key here and
    // comes first when ascending.
    std::vector<std::pair<std::string_view, std::uint32_t>> valid;
    valid.reserve(order.size());
    for (std::uint32_t id : order) valid.emplace_back(keys[id], id);
    return sorted_then(valid, {}, {}, ascending, [](std::string_view a, std::string_view b) { return a < b; });
}

}  // namespace pelorn
