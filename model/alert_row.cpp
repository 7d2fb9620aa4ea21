#include "model/alert_row.h"

#include <limits>
#include <map>
#include <mutex>

#include "model/data_transfer_row.h"
#include "model/text_match.h"
#include "model/value_format.h"

namespace pelorn {

// ---- Columns -----------------------------------------------------------------

// ---- AlertRow ----------------------------------------------------------------

namespace {

// Rows grow by the same few columns (asteroid, reason, objectClass, nr) one after the
// other, so the shape with a key appended is remembered per (shape, key): a million rows
// then share a handful of shapes instead of each owning its key list. Entries hold the
// old shape too, so its address cannot be reused by another shape while it is a key.
class AppendedShapeCache {
public:
    ShapeRef appended(const ShapeRef& old, std::string_view key) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(Key{old.get(), std::string(key)});
        if (it != entries_.end()) return it->second.appended;
        // Raw-data columns add many distinct keys; start over rather than grow without end.
        if (entries_.size() >= kMaxEntries) entries_.clear();
        std::vector<std::string> keys = old ? old->keys() : std::vector<std::string>{};
        keys.emplace_back(key);
        ShapeRef made = Shape::make(std::move(keys));
        entries_.emplace(Key{old.get(), std::string(key)}, Entry{old, made});
        return made;
    }

private:
    static constexpr std::size_t kMaxEntries = 512;
    using Key = std::pair<const Shape*, std::string>;
    struct Entry {
        ShapeRef old;
        ShapeRef appended;
    };
    std::mutex mutex_;
    std::map<Key, Entry> entries_;
};

AppendedShapeCache& appended_shapes() {
    static AppendedShapeCache cache;
    return cache;
}

}  // namespace

ShapeRef AlertRow::shape_with(const ShapeRef& shape, std::string_view key) {
    return appended_shapes().appended(shape, key);
}

void AlertRow::set(std::string_view key, std::string_view text) {
    const ShapeRef& shape = map_.shape();
    std::ptrdiff_t index = shape ? shape->find(key) : -1;
    std::size_t n = map_.size();
    if (index >= 0) {
        // A row that no other holds (one just built) changes in place.
        if (map_.replace_sole_member(static_cast<std::size_t>(index), column_text(key, text))) return;
        MapBuilder b(shape);
        for (std::size_t i = 0; i < n; ++i) b.set(i, map_.at(i));
        b.set(static_cast<std::size_t>(index), column_text(key, text));
        map_ = b.build();
        return;
    }
    // The same few keys go on the same shape row after row: the last answer is at hand
    // without the shared cache's lock (the memo holds the old shape, so it is that shape).
    struct LastAppended {
        ShapeRef old;
        std::string key;
        ShapeRef appended;
    };
    thread_local LastAppended last;
    if (!last.appended || last.old != shape || last.key != key)
        last = {shape, std::string(key), appended_shapes().appended(shape, key)};
    MapBuilder b(last.appended);
    for (std::size_t i = 0; i < n; ++i) b.set(i, map_.at(i));
    b.set(n, column_text(key, text));
    map_ = b.build();
}

// ---- Value tests ---------------------------------------------------------------

bool is_set_value(const Value& v) {
    switch (v.kind()) {
    case ValueKind::Absent: return false;
    case ValueKind::Bool: return v.as_bool();
    case ValueKind::Int: return v.as_int() != 0;
    case ValueKind::Float: return v.as_float() != 0.0;  // NaN is set
    case ValueKind::Text:
    case ValueKind::Bytes: return !v.as_text().empty();
    case ValueKind::DateTime: return true;
    case ValueKind::List:
    case ValueKind::Map: return v.size() > 0;
    }
    return false;
}

Value column_text(std::string_view column, std::string_view text) {
    if (text.size() <= 14) return Value::text(text);  // stored inline anyway
    // Consecutive rows often repeat a column's text (topic, observation time of one
    // exposure, reason, class label): hand out the previous row's text block again.
    struct Slot {
        std::string column;
        Value text;
    };
    thread_local std::vector<Slot> slots;
    thread_local std::size_t next_victim = 0;
    for (Slot& slot : slots) {
        if (slot.column != column) continue;
        if (slot.text.as_text() != text) slot.text = Value::text(text);
        return slot.text;
    }
    constexpr std::size_t kMaxSlots = 32;
    Value made = Value::text(text);
    if (slots.size() < kMaxSlots) {
        slots.push_back({std::string(column), made});
    } else {
        slots[next_victim] = {std::string(column), made};
        next_victim = (next_victim + 1) % kMaxSlots;
    }
    return made;
}

Value received_text_now() {
    // Rows loaded in one go are received within the same second: share that text.
    thread_local std::int64_t last_second = std::numeric_limits<std::int64_t>::min();
    thread_local Value last_text;
    DateTime now = now_utc();
    std::int64_t second = now.micros >= 0 ? now.micros / 1000000 : -((-now.micros + 999999) / 1000000);
    if (second != last_second || !last_text.is_text()) {
        last_text = Value::text(format_utc_display(now));
        last_second = second;
    }
    return last_text;
}

// ---- Observation time ----------------------------------------------------------

std::optional<DateTime> _extract_alert_utc(const Value& alert, std::string_view survey, FieldPlaces* places) {
    if (!alert.is_map()) return std::nullopt;
    auto find = [&](std::string_view field) { return places ? places->find(alert, field) : find_field(alert, field); };
    // A member that is not a mapping counts as an empty one: nothing is found in it.
    auto from_days = [&](row_fields::Fields fields, std::string_view scale) -> std::optional<DateTime> {
        for (std::string_view field : fields)
            if (const Value* v = find(field))
                if (auto t = _time_from_mjd(*v, scale)) return t;
        return std::nullopt;
    };
    if (survey == "ztf") {
        if (auto t = from_days(row_fields::ZTF_TIME_JD, "jd")) return t;
    } else if (survey == "lsst") {
        if (auto t = from_days(row_fields::LSST_TIME_MJD, "tai")) return t;
    }
    for (std::string_view field : row_fields::TIME_TEXT)
        if (const Value* v = find(field))
            if (auto t = _to_datetime_utc(*v)) return t;
    return std::nullopt;
}

// ---- Row builder ---------------------------------------------------------------

namespace {

// Positions of the stream row's cells.
constexpr std::size_t slot(RowColumn c) { return slot_of(STREAM_ROW_COLUMNS, c); }
constexpr std::size_t kReceived = slot(RowColumn::received), kObservedUtc = slot(RowColumn::observed_utc),
                      kSurvey = slot(RowColumn::survey), kTopic = slot(RowColumn::topic),
                      kObjectId = slot(RowColumn::objectId), kSso = slot(RowColumn::sso), kCds = slot(RowColumn::cds),
                      kMagSource = slot(RowColumn::magSource), kRa = slot(RowColumn::ra), kDec = slot(RowColumn::dec),
                      kMag = slot(RowColumn::mag), kTrailLength = slot(RowColumn::trailLength),
                      kTrailRate = slot(RowColumn::trailRateArcsecMin);

const ShapeRef& stream_row_shape() {
    static const ShapeRef shape = make_row_shape(STREAM_ROW_COLUMNS);
    return shape;
}

// The first of `values` that is set, or nullptr.
const Value* first_set(std::initializer_list<const Value*> values) {
    for (const Value* v : values)
        if (v && is_set_value(*v)) return v;
    return nullptr;
}

}  // namespace

AlertRow extract_alert_row(const Value& alert, std::string_view topic, std::string_view survey) {
    const Value& candidate = alert.get("candidate");  // absent when missing or not a mapping
    const Value* cand = candidate.is_map() ? &candidate : nullptr;
    auto cand_member = [&](std::string_view key) { return cand ? cand->find(key) : nullptr; };

    MapBuilder b(stream_row_shape());
    b.set(kReceived, received_text_now());
    auto observed = _extract_alert_utc(alert, survey);
    b.set(kObservedUtc, column_text("observed_utc", observed ? format_utc_display(*observed) : std::string()));
    b.set(kSurvey, Value::text(to_upper_ascii(survey)));
    b.set(kTopic, column_text("topic", topic));

    const Value* object_id = first_set({alert.find("objectId")});
    std::string object_id_text = plain_text(object_id ? *object_id : alert.get("objectid"));

    std::string sso;
    for (std::string_view key : {"sso_name", "ssnamenr", "ssoCandidate", "sso"}) {
        const Value& v = alert.get(key);
        if ((v.is_text() || v.is_number() || v.is_bool()) && is_set_value(v)) {
            sso = plain_text(v);
            break;
        }
    }
    std::string cds = _normalize_cds(alert.get("cdsxmatch"));
    std::string mag_source = "mag";

    const Value* ra = first_set({cand_member("ra"), alert.find("ra")});
    std::string ra_text = ra ? _format_ra(*ra) : std::string();
    const Value* dec = first_set({cand_member("dec"), alert.find("dec")});
    std::string dec_text = dec ? _format_dec(*dec) : std::string();
    const Value* mag = first_set({cand_member("magpsf"), cand_member("mag"), alert.find("magpsf"), alert.find("mag")});
    std::string mag_text = mag ? _format_mag(*mag) : std::string();

    const Value* trail = first_set({cand_member("trailLength")});
    const Value& trail_value = trail ? *trail : alert.get("trailLength");
    std::string trail_text = _format_mag(trail_value);
    std::string trail_rate = _format_motion_rate(trail_value);

    // LSST alerts keep their ids, position and brightness under diaSource, ssSource and
    // friends, as Data Transfer records do: what the fields above leave empty is read the
    // Data Transfer way.
    if (to_lower_ascii(survey) == "lsst" &&
        (object_id_text.empty() || sso.empty() || cds.empty() || ra_text.empty() || dec_text.empty() ||
         mag_text.empty() || trail_text.empty())) {
        const AlertRow lsst = extract_data_transfer_row(alert, topic);
        auto fill = [&](std::string& text, std::string_view key) {
            if (text.empty()) text = lsst.get(key);
        };
        fill(object_id_text, "objectId");
        fill(sso, "sso");
        fill(cds, "cds");
        fill(ra_text, "ra");
        fill(dec_text, "dec");
        if (mag_text.empty()) {
            mag_text = lsst.get("mag");
            mag_source = lsst.get("magSource");
        }
        if (trail_text.empty()) {
            trail_text = lsst.get("trailLength");
            trail_rate = lsst.get("trailRateArcsecMin");
        }
    }

    b.set(kObjectId, Value::text(object_id_text));
    b.set(kSso, Value::text(sso));
    b.set(kCds, column_text("cds", cds));
    b.set(kMagSource, mag_source == "mag" ? Value::text("mag") : column_text("magSource", mag_source));
    b.set(kRa, Value::text(ra_text));
    b.set(kDec, Value::text(dec_text));
    b.set(kMag, Value::text(mag_text));
    b.set(kTrailLength, Value::text(trail_text));
    b.set(kTrailRate, Value::text(trail_rate));
    return AlertRow(b.build());
}

// ---- Asteroid test -------------------------------------------------------------

std::pair<bool, std::string> is_asteroid_like(const Value& alert, std::string_view topic) {
    if (contains(to_lower_ascii(topic), "sso")) return {true, "SSO-Topic"};

    // Fields joined by single blanks, so a two-word hint can span two of them.
    std::string haystack = to_lower_ascii(plain_text(alert.get("cdsxmatch")));
    auto add = [&](const Value& v) {
        haystack.push_back(' ');
        haystack += to_lower_ascii(plain_text(v));
    };
    for (std::string_view key : {"objectId", "sso_name", "ssnamenr"}) add(alert.get(key));
    const Value& candidate = alert.get("candidate");
    if (candidate.is_map()) {
        add(candidate.get("cdsxmatch"));
        add(candidate.get("ssnamenr"));
    }
    for (const std::string& hint : ASTEROID_HINTS)
        if (contains(haystack, hint)) return {true, "matched '" + hint + "'"};
    // The broker's own solar-system marks of LSST alerts (ZTF alerts carry none of them).
    switch (data_transfer_sso_mark(alert)) {
        case DataTransferSsoMark::pred_is_sso: return {true, "matched 'pred.is_sso'"};
        case DataTransferSsoMark::designation: return {true, "matched 'SSO designation'"};
        case DataTransferSsoMark::ss_object_id: return {true, "matched 'ssObjectId'"};
        case DataTransferSsoMark::none: break;
    }
    return {false, "no clear asteroid hint"};
}

}  // namespace pelorn
