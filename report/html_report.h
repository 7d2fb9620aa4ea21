#pragma once
// The self-contained, interactive HTML report: one page with a sticky header, a search
// field, CSV and JSON downloads and a table that sorts by clicking a heading and moves
// columns by dragging one.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/atomic_file.h"
#include "model/value.h"
#include "report/report_buffer.h"
#include "report/report_entry.h"

namespace pelorn {

inline constexpr std::string_view REPORT_TITLE = "Pelorn Report";
inline constexpr std::string_view REPORT_HEADER_CELL_TITLE = "Click to sort. Drag to move this column.";
inline constexpr std::string_view REPORT_JSON_FILE_NAME = "pelorn_report.json";
inline constexpr std::string_view REPORT_CSV_FILE_NAME = "pelorn_report.csv";
inline constexpr std::string_view DEFAULT_REPORT_FILE_NAME = "pelorn_report.html";
// Entries examined to decide whether a column is right-aligned.
inline constexpr std::size_t REPORT_NUMERIC_SAMPLE = 800;

// How the page carries its rows. Up to a few hundred rows the table holds them as
// markup. From REPORT_DATA_FORM_MIN_ROWS on, a browser spends seconds laying out a
// table of every row (and gigabytes at a hundred thousand), so the page carries the
// cell texts as JSON and draws only the rows in view; it then holds no body rows for
// programs that read the HTML. Both forms sort, search and download alike.
enum class ReportPageForm { automatic, markup, data };
inline constexpr std::size_t REPORT_DATA_FORM_MIN_ROWS = 1000;
ReportPageForm report_page_form(std::size_t rows, ReportPageForm requested = ReportPageForm::automatic);

// The keys of ALL_COLUMNS, in order.
std::vector<std::string> standard_column_keys();

// How much of a document is gathered before it is passed on to the file.
inline constexpr std::size_t REPORT_PIECE_BYTES = 1u << 20;

// The report in steps, for callers that walk their entries themselves: every entry
// through observe(), in order (the column and numeric passes), then begin(), every entry
// again through write_row() in the same order, then finish(). Memory grows with the
// number of columns, not of entries, so a large table is never held decoded at once.
// The document goes into the buffer given to begin(); with a sink, each time the buffer
// holds REPORT_PIECE_BYTES or more (and at the end) its bytes are passed to the sink and
// the buffer emptied.
class HtmlReportWriter {
public:
    using Sink = std::function<void(std::string_view)>;

    explicit HtmlReportWriter(const std::vector<std::string>& columns = standard_column_keys());
    ~HtmlReportWriter();
    HtmlReportWriter(const HtmlReportWriter&) = delete;
    HtmlReportWriter& operator=(const HtmlReportWriter&) = delete;

    void observe(const ReportEntry& entry);
    // observe() for every entry of `entries`, in order. A long source with
    // concurrent_entries() is surveyed by several threads in parts; the outcome is the same.
    void observe_all(const ReportEntrySource& entries);
    // The document up to the first body row; its summary counts the entries observed.
    // The page form follows from the number of entries observed unless `form` names one.
    void begin(std::string_view generated_utc, ReportBuffer& out, Sink sink = {},
               ReportPageForm form = ReportPageForm::automatic);
    void write_row(const ReportEntry& entry);
    // Every entry of `entries` as write_row() would write it, in order. A long report from
    // a source with concurrent_entries() is written by several threads in blocks of rows
    // (each index asked for once, from one of them); the document comes out the same.
    void write_rows(const ReportEntrySource& entries);
    void finish();

private:
    void pass_on();
    void pass_on(std::string_view block);
    struct State;
    std::unique_ptr<State> state_;
};

// Writes the report of `entries` (in their order) to `output_path`, creating missing
// folders and replacing an existing file only once the new one is complete. `columns`
// are the columns to consider first; the flattened raw paths of the alerts follow, and
// columns empty in every row are left out. The entries are walked twice (columns, then
// rows) and the document streams to the file in pieces. Failures to create a folder or
// write the file throw std::filesystem::filesystem_error with the system's error (an
// existing file is then untouched); an entry that cannot be had throws what the source
// throws.
void export_alerts_to_html(const ReportEntrySource& entries, const std::filesystem::path& output_path,
                           const std::vector<std::string>& columns = standard_column_keys(),
                           ReportPageForm form = ReportPageForm::automatic);
void export_alerts_to_html(const std::vector<ReportEntry>& rows, const std::filesystem::path& output_path,
                           const std::vector<std::string>& columns = standard_column_keys(),
                           ReportPageForm form = ReportPageForm::automatic);

// Writes a piece of a report document with the platform's line ends.
void write_report_text(AtomicFileWriter& file, std::string_view piece);

// The document export_alerts_to_html writes, with lines joined by line feeds, stamped
// with `generated_utc` ("%Y-%m-%d %H:%M:%S UTC").
std::string render_html_report(const std::vector<ReportEntry>& rows, const std::vector<std::string>& columns,
                               std::string_view generated_utc, ReportPageForm form = ReportPageForm::automatic);
void render_html_report(const std::vector<ReportEntry>& rows, const std::vector<std::string>& columns,
                        std::string_view generated_utc, ReportBuffer& out,
                        ReportPageForm form = ReportPageForm::automatic);
void render_html_report(const ReportEntrySource& entries, const std::vector<std::string>& columns,
                        std::string_view generated_utc, ReportBuffer& out,
                        ReportPageForm form = ReportPageForm::automatic);
// The same, passing the document on to `sink` in pieces as it grows.
void render_html_report(const ReportEntrySource& entries, const std::vector<std::string>& columns,
                        std::string_view generated_utc, ReportBuffer& out, HtmlReportWriter::Sink sink,
                        ReportPageForm form = ReportPageForm::automatic);

// "pelorn_report.html" in the current folder, or `save_path` with its last extension
// replaced by ".html" (added when it has none).
std::filesystem::path _default_report_path(const std::optional<std::filesystem::path>& save_path = std::nullopt);

// & < > " ' as entities ("&" first).
std::string _html_escape(std::string_view text);
// Absent gives ""; anything else its plain text, escaped.
std::string _html_escape(const Value& v);

}  // namespace pelorn
