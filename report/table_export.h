#pragma once
// Table exports for the tools astronomers already use (VOTable, Parquet): typed columns
// named by their column keys, one row of cells per table row.
//
// A column's type follows from all its values, so an export takes two walks over the
// rows: the first settles the types (TableExportTypes), the second hands the rows to a
// TableExportSink (a file format's writer), which has the columns before the first row.
// Identifiers stay exact: an integer text is an integer only in its canonical form
// (no sign but "-", no leading zeros), a column mixing integers beyond 2^53 with reals
// becomes text, and text columns carry each value's own text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/value.h"
#include "report/report_entry.h"

namespace pelorn {

enum class ExportType : std::uint8_t {
    integer,  // VOTable long, Parquet int64
    real,     // VOTable double, Parquet double
    text,     // VOTable char (UTF-8), Parquet string
};

struct ExportColumn {
    std::string key;          // the field's name
    std::string description;  // the heading
    ExportType type = ExportType::text;
    std::string ucd;
    std::string unit;
    bool timestamp = false;   // ISO 8601 UTC texts
    bool ascii = true;        // a text column whose every text is ASCII
};

// One cell: null, an integer, a real or a text. `text` is the value's own text for every
// kind but null (what a text column writes).
struct ExportCell {
    enum class Kind : std::uint8_t { null, integer, real, text };
    Kind kind = Kind::null;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
};

// The added position columns: degrees from the alert's own values.
inline constexpr std::string_view EXPORT_RA_DEG_KEY = "ra_deg";
inline constexpr std::string_view EXPORT_DEC_DEG_KEY = "dec_deg";

// A cell from a table text: display-empty texts ("", blanks, nan, none, null) are null;
// canonical integers within 64 bits are integers; other finite decimal numbers reals;
// the rest text.
ExportCell export_cell_from_text(std::string_view text);
// A cell from any value: texts as above, numbers as themselves (NaN and the infinities
// null), booleans "true"/"false", byte blobs "<{n} Bytes>", mappings and lists their JSON
// text, date-times their ISO text.
ExportCell export_cell_from_value(const Value& v);
// A time column's cell: "%Y-%m-%d %H:%M:%S UTC" becomes "YYYY-MM-DDTHH:MM:SS"; other
// non-empty texts stay as they are.
ExportCell export_time_cell(std::string_view display_text);
// Whether a column holds the table's UTC time texts.
bool is_time_column(std::string_view key);

// The position in degrees from the alert's own values (not from the sexagesimal cells):
// "candidate.ra" when set, else the top-level "ra" when set, else "diaSource.ra"; the
// same for dec. Absent when the value is missing or not a finite number.
std::optional<double> export_ra_degrees(const Value& alert);
std::optional<double> export_dec_degrees(const Value& alert);

// A column for `key`: its heading as description, and for the added position columns
// their type, UCD and unit.
ExportColumn export_column(std::string_view key);
// `keys` as export columns with the two position columns after "dec" (or "ra", or at
// the end when neither is there).
std::vector<ExportColumn> export_columns_with_position(const std::vector<std::string>& keys);

// The first walk: every row's cells, in column order, settle the column types. A column
// with no value at all is text; the position columns are always real.
class TableExportTypes {
public:
    explicit TableExportTypes(std::size_t columns = 0) : seen_(columns) {}
    void observe(std::size_t column, const ExportCell& cell);
    void observe(const std::vector<ExportCell>& row);
    // The type what was observed in the column gives.
    ExportType type_of(std::size_t column) const;
    // Whether every text observed in the column is ASCII.
    bool ascii(std::size_t column) const;
    // Sets the type of each column from what was observed.
    void apply(std::vector<ExportColumn>& columns) const;

private:
    struct Seen {
        bool integer = false, real = false, text = false, beyond_double = false, non_ascii = false;
    };
    std::vector<Seen> seen_;
};

// A file format's writer: begin() with the typed columns, row() per row (cells in column
// order, each fitting its column's type: integers also fit real and text columns, reals
// also text columns; text columns write each cell's text), finish() to put the file in
// place. Without finish() the target is untouched. Failures throw std::runtime_error.
class TableExportSink {
public:
    virtual ~TableExportSink() = default;
    virtual void begin(const std::vector<ExportColumn>& columns, std::size_t rows) = 0;
    virtual void row(const std::vector<ExportCell>& cells) = 0;
    virtual void finish() = 0;
};

// Makes the writer of one file.
using TableExportSinkFactory = std::unique_ptr<TableExportSink> (*)(const std::filesystem::path& target);

// Exports of report entries with the report's columns: the standard columns and the
// flattened raw paths, those empty in every entry left out, with the position columns
// added. Every entry through observe(), in order, then begin(), every entry again through
// write_row() in the same order, then finish(). Memory grows with the columns, not the
// entries. Several sinks may share one walk.
class ReportTableExport {
public:
    explicit ReportTableExport(const std::vector<std::string>& columns);
    ~ReportTableExport();
    ReportTableExport(const ReportTableExport&) = delete;
    ReportTableExport& operator=(const ReportTableExport&) = delete;

    void observe(const ReportEntry& entry);
    // The columns settled by the walk so far.
    std::vector<ExportColumn> columns() const;
    void begin(const std::vector<TableExportSink*>& sinks);
    void write_row(const ReportEntry& entry);
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Writes `entries` (in their order) through a sink made by `make` for `target`.
void export_report_table(const ReportEntrySource& entries, const std::filesystem::path& target,
                         TableExportSinkFactory make,
                         const std::vector<std::string>& columns);

}  // namespace pelorn
