/*
 * Turns alert values and table texts into typed export cells, settles one type per column, and
 * drives file writers with the rows. Two walks over the same entries carry the work: the first
 * feeds a survey of the columns and the type flags, the second rebuilds the cells and passes them
 * to the sinks. The types must be known before the first row is written, so the calls run observe,
 * begin, write_row, finish. Cells keep their own text next to the parsed number, so a column that
 * ends up as text still writes what the alert held. Two columns with the position in degrees are
 * placed beside the table's own.
 */
#include "report/table_export.h"

#include <charconv>
#include <cmath>

#include "model/json.h"
#include "model/raw_paths.h"
#include "model/row_schema.h"
#include "model/text_match.h"
#include "model/value_format.h"
#include "report/report_columns.h"

namespace pelorn {

namespace {

// Integers beyond this magnitude do not survive a trip through a double.
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "-"? digits, without leading zeros: the only integer texts that read back the same.
bool is_canonical_integer(std::string_view t) {
    // Only one minus sign is taken off, so "--5" still has a '-' among its digits and fails below.
    std::string_view digits = t.starts_with('-') ? t.substr(1) : t;
    if (digits.empty() || digits.size() > 19) return false;
    for (char c : digits)
        if (!is_digit(c)) return false;
    // "0" passes; "007", "-07" and "-0" do not, because printing the parsed integer would give a
    // different text.
    return !(digits.size() > 1 && digits[0] == '0') && !(t.starts_with('-') && digits == "0");
}

// "-"? (digits ["." digits*] | "." digits) [e|E [+-] digits]: plain decimal numbers.
bool is_decimal_number(std::string_view t) {
    // One index walks the text from left to right and each part moves it on; the text is a number
    // only if the index ends exactly at its end. For "-1.5e3" it passes the sign, "1", ".5" and
    // "e3" and stops at 6, the length.
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    std::size_t before = 0, after = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++before;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++after;
    }
    // Digits on one side of the point are enough, so "5." and ".5" pass while "-", "." and ""
    // fail.
    if (before + after == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp;
        // An exponent mark needs at least one digit after it: "1e" and "1e+" are not numbers.
        if (!exp) return false;
    }
    return i == t.size();
}

// Blanks around the word and its letter case don't matter, so " NaN " counts as empty just like
// "".
bool is_display_empty_text(std::string_view text) {
    std::string_view t = trim_whitespace(text);
    return t.empty() || iequals_ascii(t, "nan") || iequals_ascii(t, "none") || iequals_ascii(t, "null");
}

ExportCell text_cell(std::string text) {
    ExportCell c;
    c.kind = ExportCell::Kind::text;
    c.text = std::move(text);
    return c;
}

// NaN and the infinities come back as the default null cell, so a real cell always holds a finite
// number together with its plain text.
ExportCell real_cell(double d) {
    ExportCell c;
    if (!std::isfinite(d)) return c;
    c.kind = ExportCell::Kind::real;
    c.real = d;
    c.text = float_plain_text(d);
    return c;
}

// Kinds other than number and text are refused before read_number is asked, so a boolean or a list
// never becomes a coordinate.
std::optional<double> finite_number(const Value& v) {
    if (!v.is_number() && !v.is_text()) return std::nullopt;
    std::optional<double> d = read_number(v);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

// Tries the places in a fixed order and stops at the first one that counts as holding a value. If
// that value turns out not to be a finite number the result is empty; the later places are not
// consulted.
std::optional<double> position_degrees(const Value& alert, std::string_view key, std::string_view dia_path) {
    if (!alert.is_map()) return std::nullopt;
    const Value& candidate = alert.get("candidate");
    if (candidate.is_map() && is_set_value(candidate.get(key))) return finite_number(candidate.get(key));
    if (is_set_value(alert.get(key))) return finite_number(alert.get(key));
    if (_is_present_value(alert.get(key))) return finite_number(alert.get(key));  // a zero counts here
    return finite_number(_value_at_raw_path(alert, dia_path));
}

}  // namespace

// The checks run from strict to loose: empty, canonical integer, decimal number, text. They read
// the original bytes, while the cell keeps a sanitized copy. "42" becomes an integer, "4.20" a
// real whose text stays "4.20", and "007" a text.
ExportCell export_cell_from_text(std::string_view text) {
    if (is_display_empty_text(text)) return {};
    ExportCell c;
    c.text = sanitize_utf8(text);
    if (is_canonical_integer(text)) {
        std::int64_t i = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
        // Both conditions matter: the parse must succeed and use up the whole text.
        // "9999999999999999999" has 19 digits and passes the canonical check, but exceeds 64 bits,
        // so it falls through to text.
        if (ec == std::errc() && end == text.data() + text.size()) {
            c.kind = ExportCell::Kind::integer;
            c.integer = i;
            return c;
        }
        // Too long for 64 bits: an identifier, kept as its digits.
        c.kind = ExportCell::Kind::text;
        return c;
    }
    // A leading zero before digits ("007") is an identifier's, not a number's.
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    // The second character has to be a digit, so "0.5" and "0" are still numbers while "007" and
    // "-007" are not.
    bool leading_zero = digits.size() > 1 && digits[0] == '0' && is_digit(digits[1]);
    if (!leading_zero && is_decimal_number(text)) {
        double d = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        // A well-formed number can still be out of range for a double, such as "1e999"; it then
        // fails here and is kept as text.
        if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(d)) {
            c.kind = ExportCell::Kind::real;
            c.real = d;
            return c;
        }
    }
    c.kind = ExportCell::Kind::text;
    return c;
}

ExportCell export_cell_from_value(const Value& v) {
    switch (v.kind()) {
    case ValueKind::Absent: return {};
    // Texts go through the same parsing as table texts, so an alert's "12" and 12 both give an
    // integer cell and don't split the column's type.
    case ValueKind::Text: return export_cell_from_text(v.as_text());
    case ValueKind::Int: {
        ExportCell c;
        c.kind = ExportCell::Kind::integer;
        c.integer = v.as_int();
        c.text = std::to_string(c.integer);
        return c;
    }
    case ValueKind::Float: return real_cell(v.as_float());
    case ValueKind::Bool: return text_cell(v.as_bool() ? "true" : "false");
    case ValueKind::Bytes: return text_cell("<" + std::to_string(v.as_bytes().size()) + " Bytes>");
    case ValueKind::DateTime: {
        std::string t = datetime_text(v.as_datetime());
        // Position 10 is the gap between date and time in "2024-05-01 12:30:45"; the size check
        // keeps a bare date of ten characters unchanged.
        if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
        return text_cell(std::move(t));
    }
    case ValueKind::List:
    case ValueKind::Map: return text_cell(sanitize_utf8(to_cell_json(v)));
    }
    return {};
}

ExportCell export_time_cell(std::string_view display_text) {
    if (is_display_empty_text(display_text)) return {};
    if (_to_time_for_sort(display_text)) {
        // Once the text has parsed as a time, its first 19 characters are the date and time, and
        // the zone suffix is cut off: "2024-05-01 12:30:45 UTC" gives "2024-05-01T12:30:45".
        std::string iso(display_text.substr(0, 19));
        iso[10] = 'T';
        return text_cell(std::move(iso));
    }
    return text_cell(sanitize_utf8(display_text));
}

bool is_time_column(std::string_view key) { return key == "received" || key == "observed_utc"; }

std::optional<double> export_ra_degrees(const Value& alert) { return position_degrees(alert, "ra", "diaSource.ra"); }
std::optional<double> export_dec_degrees(const Value& alert) {
    return position_degrees(alert, "dec", "diaSource.dec");
}

// Other than for the two position columns the type is left at its default, text; it has to be
// filled in from the observed cells before a sink sees the column.
ExportColumn export_column(std::string_view key) {
    ExportColumn c;
    c.key = sanitize_utf8(key);
    if (key == EXPORT_RA_DEG_KEY) {
        c.description = "Right ascension in degrees, from the alert";
        c.type = ExportType::real;
        c.ucd = "pos.eq.ra;meta.main";
        c.unit = "deg";
        return c;
    }
    if (key == EXPORT_DEC_DEG_KEY) {
        c.description = "Declination in degrees, from the alert";
        c.type = ExportType::real;
        c.ucd = "pos.eq.dec;meta.main";
        c.unit = "deg";
        return c;
    }
    const char* heading = column_heading(key);
    // A raw path without a heading describes itself by its key.
    c.description = heading ? std::string(heading) : c.key;
    if (is_time_column(key)) {
        c.timestamp = true;
        if (key == "observed_utc") c.ucd = "time.epoch";
    } else if (key == "objectId") {
        c.ucd = "meta.id";
    }
    return c;
}

// Keeps the order of `keys` and adds the pair as neighbours, right ascension first.
std::vector<ExportColumn> export_columns_with_position(const std::vector<std::string>& keys) {
    std::vector<ExportColumn> out;
    out.reserve(keys.size() + 2);
    std::optional<std::size_t> after;
    for (const std::string& key : keys) {
        out.push_back(export_column(key));
        // The size after the push is the index just behind this column. "dec" always sets it, "ra"
        // only while nothing else has, so their order in `keys` doesn't matter: objectId, ra, dec,
        // magpsf gives 2 at "ra", then 3 at "dec", and the pair goes in before magpsf.
        if (key == "dec" || (key == "ra" && !after)) after = out.size();
    }
    std::size_t at = after.value_or(out.size());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at),
               {export_column(EXPORT_RA_DEG_KEY), export_column(EXPORT_DEC_DEG_KEY)});
    return out;
}

// Flags are only ever switched on, so the result doesn't depend on the order of the rows. The
// storage grows on demand, since with path ids as indexes the number of columns isn't known in
// advance.
void TableExportTypes::observe(std::size_t column, const ExportCell& cell) {
    // A null says nothing about the type, so gaps in a column of integers leave it an integer
    // column.
    if (cell.kind == ExportCell::Kind::null) return;
    if (column >= seen_.size()) seen_.resize(column + 1);
    Seen& s = seen_[column];
    switch (cell.kind) {
    case ExportCell::Kind::null: break;
    case ExportCell::Kind::integer:
        s.integer = true;
        // 2^53 is 9007199254740992; the next integer up, 9007199254740993, has no double of its
        // own and would be rounded in a real column.
        if (cell.integer > kExactInDouble || cell.integer < -kExactInDouble) s.beyond_double = true;
        break;
    case ExportCell::Kind::real: s.real = true; break;
    case ExportCell::Kind::text: s.text = true; break;
    }
    if (!s.non_ascii)
        for (char ch : cell.text)
            if (static_cast<unsigned char>(ch) >= 0x80) {
                s.non_ascii = true;
                break;
            }
}

void TableExportTypes::observe(const std::vector<ExportCell>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) observe(i, row[i]);
}

// One text makes the whole column text. Integers with reals give real, unless one of the integers
// is beyond 2^53: 9007199254740993 beside 0.5 gives text, while the same integer among integers
// alone stays an integer column.
ExportType TableExportTypes::type_of(std::size_t column) const {
    if (column >= seen_.size()) return ExportType::text;
    const Seen& s = seen_[column];
    if (s.text || (s.real && s.beyond_double) || !(s.integer || s.real)) return ExportType::text;
    return s.real ? ExportType::real : ExportType::integer;
}

bool TableExportTypes::ascii(std::size_t column) const {
    return column >= seen_.size() || !seen_[column].non_ascii;
}

// Matches by position, so `columns` must have the order the cells were observed in. The position
// columns stay real even when no row had a value for them.
void TableExportTypes::apply(std::vector<ExportColumn>& columns) const {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        ExportColumn& c = columns[i];
        bool position = c.key == EXPORT_RA_DEG_KEY || c.key == EXPORT_DEC_DEG_KEY;
        c.type = position ? ExportType::real : type_of(i);
        c.ascii = ascii(i);
    }
}

// ---- Report entries -------------------------------------------------------------

using report_columns::Column;
using report_columns::ColumnSurvey;
using report_columns::EntryValues;

struct ReportTableExport::State {
    // `values` and `survey` are built from `paths`, and members are initialized in the order they
    // are declared, so `paths` has to stay declared before both.
    explicit State(const std::vector<std::string>& columns) : values(paths), survey(paths, columns) {}

    // The cell of a report column: standard columns hold the table's texts (a fill-in
    // from the alert may hold a number), the raw paths the alert's values.
    static ExportCell cell_of(const Value* v, std::string_view key) {
        if (!v) return {};
        if (is_time_column(key) && v->is_text()) return export_time_cell(v->as_text());
        return export_cell_from_value(*v);
    }

    ReportFlattener paths;
    EntryValues values;
    ColumnSurvey survey;
    // Indexed by path id rather than by column, because which columns are visible is known only
    // after the first walk.
    TableExportTypes types;  // by path id
    std::vector<Column> visible;
    std::vector<ExportColumn> columns;
    std::vector<int> source;  // per export column: index into `visible`, -1 for ra_deg, -2 for dec_deg
    std::vector<TableExportSink*> sinks;
    // Reused for each row, so its storage is not allocated anew every time.
    std::vector<ExportCell> row;
};

ReportTableExport::ReportTableExport(const std::vector<std::string>& columns)
    : state_(std::make_unique<State>(columns)) {}

ReportTableExport::~ReportTableExport() = default;

// `values` holds one entry at a time, so it has to be loaded before the survey and the types read
// from it. Ids the entry didn't touch need no call, as a null cell would change nothing.
void ReportTableExport::observe(const ReportEntry& entry) {
    State& st = *state_;
    st.values.load(entry);
    st.survey.observe(st.values);
    for (ReportFlattener::Id id : st.values.touched())
        st.types.observe(id, State::cell_of(st.values.row_first(id), st.paths.path(id)));
}

std::vector<ExportColumn> ReportTableExport::columns() const {
    State& st = *state_;
    std::vector<Column> visible = st.survey.visible();
    std::vector<std::string> keys;
    keys.reserve(visible.size());
    for (const Column& c : visible) keys.emplace_back(st.paths.path(c.id));
    std::vector<ExportColumn> out = export_columns_with_position(keys);
    // Walks `visible` in step with `out`: both have the same order except for the two inserted
    // columns, which are skipped without moving `k`.
    std::size_t k = 0;
    for (ExportColumn& c : out) {
        if (c.key == EXPORT_RA_DEG_KEY || c.key == EXPORT_DEC_DEG_KEY) continue;
        c.type = st.types.type_of(visible[k].id);
        c.ascii = st.types.ascii(visible[k].id);
        ++k;
    }
    return out;
}

// Freezes the columns for the second walk, so entries observed later have no effect on the rows.
// The sinks are borrowed and must live until finish() has returned.
void ReportTableExport::begin(const std::vector<TableExportSink*>& sinks) {
    State& st = *state_;
    st.visible = st.survey.visible();
    st.columns = columns();
    st.source.clear();
    int k = 0;
    for (const ExportColumn& c : st.columns)
        st.source.push_back(c.key == EXPORT_RA_DEG_KEY ? -1 : c.key == EXPORT_DEC_DEG_KEY ? -2 : k++);
    st.sinks = sinks;
    // The row count given to the sinks is the number of entries surveyed, which is why the second
    // walk has to bring exactly the same entries.
    for (TableExportSink* sink : st.sinks) sink->begin(st.columns, st.survey.entries());
}

void ReportTableExport::write_row(const ReportEntry& entry) {
    State& st = *state_;
    st.values.load(entry);
    // Resets each cell to null, so nothing from the previous row remains where this entry has no
    // value.
    st.row.assign(st.columns.size(), ExportCell{});
    for (std::size_t i = 0; i < st.columns.size(); ++i) {
        int from = st.source[i];
        if (from >= 0) {
            ReportFlattener::Id id = st.visible[static_cast<std::size_t>(from)].id;
            st.row[i] = State::cell_of(st.values.row_first(id), st.paths.path(id));
        } else {
            std::optional<double> d = from == -1 ? export_ra_degrees(entry.raw_alert) : export_dec_degrees(entry.raw_alert);
            if (d) st.row[i] = real_cell(*d);
        }
    }
    for (TableExportSink* sink : st.sinks) sink->row(st.row);
}

void ReportTableExport::finish() {
    for (TableExportSink* sink : state_->sinks) sink->finish();
}

// The sink is made only after the first walk, so a failure while reading the entries there happens
// before any writer exists. An exception in the second walk skips finish(), and the target stays
// as it was.
void export_report_table(const ReportEntrySource& entries, const std::filesystem::path& target,
                         TableExportSinkFactory make, const std::vector<std::string>& columns) {
    ReportTableExport table(columns);
    const std::size_t n = entries.size();
    for (std::size_t i = 0; i < n; ++i) table.observe(entries.entry(i));
    std::unique_ptr<TableExportSink> sink = make(target);
    table.begin({sink.get()});
    for (std::size_t i = 0; i < n; ++i) table.write_row(entries.entry(i));
    table.finish();
}

}  // namespace pelorn
