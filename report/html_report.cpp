/*
 * Builds a single HTML page with a table of alert entries, in two passes over the same entries.
 * The first pass surveys which columns hold values; begin then fixes the column list and the page
 * form, writes the page head, and the row calls and finish follow in that order. Rows are either
 * table markup or a JSON array that the page's script reads. Both passes can be split over
 * threads, but output leaves from the calling thread alone, in entry order. Text gathers in the
 * caller's buffer and, when a sink is set, moves on to it in pieces.
 */
#include "report/html_report.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "model/alert_row.h"
#include "model/atomic_file.h"
#include "model/json.h"
#include "model/raw_paths.h"
#include "model/usable_cores.h"
#include "model/value_format.h"
#include "report/report_cells.h"
#include "report/report_columns.h"
#include "report/report_flattener.h"
#include "report/report_page.h"

namespace pelorn {

namespace {

using namespace report_columns;

// ---- The document ----------------------------------------------------------------

// One body row as markup: a <tr> of one <td> per visible column.
void append_markup_row(ReportBuffer& out, const EntryValues& values, const std::vector<Column>& visible) {
    out.append("<tr>");
    for (const Column& c : visible) {
        out.append(c.numeric ? std::string_view("<td class=\"numeric\">") : std::string_view("<td>"));
        if (const Value* v = values.row_first(c.id)) {
            if (c.standard)
                append_standard_cell(out, *v);
            else
                append_raw_cell(out, *v);
        }
        // Closed even when the entry has no value for the column: the empty cell keeps the later
        // ones under their headings.
        out.append("</td>");
    }
    out.append("</tr>");
}

// A row of the data form: the JSON array of its cell texts.
void append_data_row(ReportBuffer& out, const EntryValues& values, const std::vector<Column>& visible) {
    out.push('[');
    bool first = true;
    for (const Column& c : visible) {
        if (!first) out.push(',');
        first = false;
        // A missing value still takes its place as an empty string, so position in the array
        // always matches position in the visible columns.
        const Value* v = values.row_first(c.id);
        if (!v)
            out.append("\"\"");
        else if (c.standard)
            append_json_standard_cell(out, *v);
        else
            append_json_raw_cell(out, *v);
    }
    out.push(']');
}

// What a thread needs to write rows: entry values over its own flattener, which knows
// the same paths under the same ids as the writer's.
struct RowRenderer {
    explicit RowRenderer(const ReportFlattener& same_paths_as) : values(adopted(paths, same_paths_as)) {}
    static ReportFlattener& adopted(ReportFlattener& paths, const ReportFlattener& from) {
        paths.adopt_paths(from);
        return paths;
    }
    // Must stay declared above values: members are built in declaration order, and the initializer
    // of values first fills this flattener through adopted().
    ReportFlattener paths;
    EntryValues values;
};

// Rows per block of the parallel write pass (about half a megabyte of a typical report),
// and the fewest rows worth starting threads for.
constexpr std::size_t kBlockRows = 256;
// 512 rows: with 511 or fewer, both passes stay on the calling thread.
constexpr std::size_t kParallelMinRows = 2 * kBlockRows;
constexpr unsigned kMaxRowThreads = 8;

// How many threads walk `entries`: one for a short list or a source that is not to be
// asked from several threads at once.
unsigned walking_threads(const ReportEntrySource& entries) {
    const unsigned threads = std::min(usable_cores(), kMaxRowThreads);
    if (entries.size() < kParallelMinRows || threads < 2 || !entries.concurrent_entries()) return 1;
    return threads;
}

// Where the two forms differ around their rows: the markup form's rows stand between
// <tbody> and </tbody>, one a line; the data form's body stays empty and its rows follow
// as a JSON array, one a line.
constexpr std::string_view kBodyEnd = "\n</tbody>\n</table>\n</main>\n";
// Opens the outer array as well as the script element; kDataEnd closes both. In the data form
// kBodyEnd is written by begin, in the markup form by finish.
constexpr std::string_view kDataStart = "<script type=\"application/json\" id=\"report-data\">\n[";
constexpr std::string_view kDataEnd = "]\n</script>\n";

void append_line(std::string& out, std::string_view line) {
    out += line;
    out += '\n';
}

}  // namespace

std::vector<std::string> standard_column_keys() {
    std::vector<std::string> keys;
    keys.reserve(ALL_COLUMNS.size());
    for (const ColumnInfo& c : ALL_COLUMNS) keys.emplace_back(c.key);
    return keys;
}

std::string _html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_html_escaped(out, text);
    return out;
}

std::string _html_escape(const Value& v) { return v.is_absent() ? std::string() : _html_escape(plain_text(v)); }

// An explicit request wins whatever the row count. The automatic choice turns to the data form at
// exactly REPORT_DATA_FORM_MIN_ROWS rows, and the result is never automatic itself.
ReportPageForm report_page_form(std::size_t rows, ReportPageForm requested) {
    if (requested != ReportPageForm::automatic) return requested;
    return rows >= REPORT_DATA_FORM_MIN_ROWS ? ReportPageForm::data : ReportPageForm::markup;
}

// What the writer carries from one call to the next. The values and the survey are both built over
// paths, so paths has to be declared before them.
struct HtmlReportWriter::State {
    explicit State(const std::vector<std::string>& columns)
        : columns(columns), values(paths), survey(paths, columns) {}
    std::vector<std::string> columns;
    ReportFlattener paths;
    EntryValues values;
    ColumnSurvey survey;
    std::vector<Column> visible;
    // Borrowed from the caller by begin, null until then; it has to outlive finish. Rows cannot be
    // written before begin has set it.
    ReportBuffer* out = nullptr;
    Sink sink;
    bool data = false;
    // Counts over write_row and write_rows together, since only the very first row of the page
    // goes without a separator.
    std::size_t rows_written = 0;
};

HtmlReportWriter::HtmlReportWriter(const std::vector<std::string>& columns)
    : state_(std::make_unique<State>(columns)) {}

HtmlReportWriter::~HtmlReportWriter() = default;

// Counts the entry and notes its columns for begin. Columns are settled there, so an entry
// observed later no longer changes the page.
void HtmlReportWriter::observe(const ReportEntry& entry) {
    state_->values.load(entry);
    state_->survey.observe(state_->values);
}

void HtmlReportWriter::observe_all(const ReportEntrySource& entries) {
    State& st = *state_;
    const std::size_t n = entries.size();
    const unsigned threads = walking_threads(entries);
    if (threads == 1) {
        for (std::size_t i = 0; i < n; ++i) observe(entries.entry(i));
        return;
    }
    // Each thread surveys one run of entries with paths of its own; the surveys are merged
    // in order by path text.
    struct Part {
        Part(const std::vector<std::string>& columns, std::size_t first)
            : values(paths), survey(paths, columns, first) {}
        ReportFlattener paths;
        EntryValues values;
        ColumnSurvey survey;
    };
    std::vector<std::unique_ptr<Part>> parts;
    // One place per thread, sized before any thread starts, so a thread can store its error
    // without a lock.
    std::vector<std::exception_ptr> errors(threads);
    std::vector<std::thread> pool;
    // All parts exist before the first thread starts, because the threads index this vector
    // without a lock. Runs are cut at n * t / threads: 1000 entries on 3 threads give 0-332,
    // 333-665 and 666-999, with no gap or overlap.
    for (unsigned t = 0; t < threads; ++t) parts.push_back(std::make_unique<Part>(st.columns, n * t / threads));
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            try {
                Part& part = *parts[t];
                for (std::size_t i = n * t / threads, end = n * (t + 1) / threads; i < end; ++i) {
                    const ReportEntry entry = entries.entry(i);  // the values point into it
                    part.values.load(entry);
                    part.survey.observe(part.values);
                }
            } catch (...) {
                errors[t] = std::current_exception();
            }
        });
    for (std::thread& t : pool) t.join();
    // Checked before any merge: when a thread failed, the error of the earliest run is thrown and
    // the writer's own survey stays as it was.
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    for (const auto& part : parts) st.survey.merge(part->survey);
}

void HtmlReportWriter::begin(std::string_view generated_utc, ReportBuffer& out, Sink sink, ReportPageForm form) {
    State& st = *state_;
    st.visible = st.survey.visible();
    // The form depends on the number of entries surveyed, as no row has been written yet. The row
    // count in the head comes from the same survey, so the write pass must be given the same
    // entries.
    st.data = report_page_form(st.survey.entries(), form) == ReportPageForm::data;
    st.out = &out;
    st.sink = std::move(sink);

    std::string head;  // small: built as a string, with escaping for texts
    append_line(head, "<!doctype html>");
    append_line(head, "<html lang=\"en\">");
    append_line(head, "<head>");
    append_line(head, "<meta charset=\"utf-8\">");
    append_line(head, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
    append_line(head, "<title>Pelorn Report</title>");
    append_line(head, "<style>");
    append_line(head, report_style_sheet());
    append_line(head, "</style>");
    append_line(head, "</head>");
    append_line(head, "<body>");
    append_line(head, "<header>");
    append_line(head, "<h1>Pelorn Report</h1>");
    head += "<div class=\"meta\">Generated ";
    append_html_escaped(head, generated_utc);
    head += " | " + std::to_string(st.survey.entries()) + " rows | " + std::to_string(st.visible.size()) +
            " non-empty columns</div>\n";
    append_line(head, "<div class=\"toolbar\">");
    append_line(head, "<input id=\"table-search\" type=\"search\" placeholder=\"Filter visible rows...\">");
    append_line(head, "<button id=\"download-csv\" type=\"button\">Download CSV</button>");
    append_line(head, "<button id=\"download-json\" type=\"button\">Download JSON</button>");
    append_line(head,
                "<span class=\"meta\">Click headers to sort. Drag headers to move columns. Header stays sticky.</span>");
    append_line(head, "</div>");
    append_line(head, "</header>");
    append_line(head, "<main class=\"table-shell\">");
    append_line(head, "<table id=\"result-table\">");
    head += "<thead><tr>";
    for (const Column& c : st.visible) {
        head += c.numeric ? "<th class=\"numeric\" draggable=\"true\" title=\"" : "<th draggable=\"true\" title=\"";
        head += REPORT_HEADER_CELL_TITLE;
        head += "\">";
        std::string_view key = st.paths.path(c.id);
        // A key without a heading of its own shows its path text, cleaned to valid UTF-8. Either
        // text is escaped before it goes into the markup.
        const char* heading = column_heading(key);
        append_html_escaped(head, heading ? std::string(heading) : sanitize_utf8(key));
        head += "<span class=\"sort-indicator\"></span></th>";
    }
    head += "</tr></thead>\n";
    append_line(head, "<tbody>");
    out.append(head);
    // The data form closes its empty table here and opens the array, so the rows that follow land
    // inside the script element.
    if (st.data) {
        out.append(kBodyEnd);
        out.append(kDataStart);
    }
    pass_on();
}

namespace {

// One body row with the separator before it (none before the first row of the document).
void append_row(ReportBuffer& out, bool data, bool first, const EntryValues& values,
                const std::vector<Column>& visible) {
    // Writing the separator ahead of the row means nobody needs to know which row is last: three
    // rows come out as r0, comma, r1, comma, r2, with no trailing comma to break the JSON.
    if (!first) out.append(data ? ",\n" : "\n");
    if (data)
        append_data_row(out, values, visible);
    else
        append_markup_row(out, values, visible);
}

}  // namespace

// For use between begin and finish. Only the columns fixed by begin are written; a path met here
// for the first time gets no column.
void HtmlReportWriter::write_row(const ReportEntry& entry) {
    State& st = *state_;
    st.values.load(entry);
    append_row(*st.out, st.data, st.rows_written++ == 0, st.values, st.visible);
    pass_on();
}

// Threads take blocks of rows in order and write each into a slot of a ring; this thread
// passes the slots on in block order as they fill. A block is only started once the
// block as many places back in the ring has been passed on, so memory stays a few blocks.
void HtmlReportWriter::write_rows(const ReportEntrySource& entries) {
    State& st = *state_;
    const std::size_t n = entries.size();
    const unsigned threads = walking_threads(entries);
    if (threads == 1) {
        for (std::size_t i = 0; i < n; ++i) write_row(entries.entry(i));
        return;
    }

    // Rounded up so a short last block counts: 600 rows make 3 blocks, the last with 88 rows. Four
    // threads would share a ring of 8 slots.
    const std::size_t blocks = (n + kBlockRows - 1) / kBlockRows, ring = 2 * std::size_t{threads};
    const std::size_t first_row = st.rows_written;
    struct Slot {
        ReportBuffer rows;
        std::size_t block = SIZE_MAX;  // the block the slot holds, once written
    };
    // Never resized, so slot references held by the threads stay valid while they run.
    std::vector<Slot> slots(ring);
    std::mutex mutex;
    std::condition_variable changed;
    // The next block to hand out, and the number of blocks already passed on. Both are guarded by
    // the mutex, and next never exceeds passed + ring.
    std::size_t next = 0, passed = 0;
    bool failed = false;
    std::exception_ptr error;

    auto work = [&] {
        try {
            // Several threads may copy from st.paths at once here; that works because the calling
            // thread leaves it alone while the pool runs. Built inside the try so that a failure
            // is reported like any other.
            RowRenderer renderer(st.paths);
            for (;;) {
                std::size_t k;
                {
                    std::unique_lock lock(mutex);
                    // With a ring of 8 and nothing passed on, blocks 0 to 7 may start. Block 8
                    // shares slot 0 with block 0 and waits until passed is 1.
                    changed.wait(lock, [&] { return failed || next == blocks || next < passed + ring; });
                    if (failed || next == blocks) return;
                    k = next++;
                }
                // Filled without the lock: block k belongs to this thread alone, and the wait
                // above made sure the slot's previous block is gone. Setting slot.block under the
                // mutex then hands the rows to the calling thread.
                Slot& slot = slots[k % ring];
                const std::size_t end = std::min(n, (k + 1) * kBlockRows);
                for (std::size_t i = k * kBlockRows; i < end; ++i) {
                    const ReportEntry entry = entries.entry(i);  // the values point into it
                    renderer.values.load(entry);
                    append_row(slot.rows, st.data, first_row + i == 0, renderer.values, st.visible);
                }
                {
                    std::lock_guard lock(mutex);
                    slot.block = k;
                }
                // Threads and the calling thread wait on the same condition variable, so waking
                // just one could pick a waiter that cannot go on and leave the right one asleep.
                changed.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!error) error = std::current_exception();
            failed = true;
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    // Also run after success, where setting failed does no harm: the outcome is judged by error.
    // If starting a thread threw, the pool holds just the ones that did start, and those are
    // joined.
    auto stop = [&] {
        {
            std::lock_guard lock(mutex);
            failed = true;
        }
        changed.notify_all();
        for (std::thread& t : pool) t.join();
    };
    try {
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
        for (std::size_t k = 0; k < blocks; ++k) {
            Slot& slot = slots[k % ring];
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return failed || slot.block == k; });
                // A block that was finished before the failure is still passed on. The loop ends
                // at the first one not ready, so what went out is an unbroken run of rows from the
                // start.
                if (slot.block != k) break;  // a thread failed
            }
            // Done outside the lock, so a slow sink does not hold up the threads. The sink is
            // called from this thread only and needs no locking of its own.
            pass_on(slot.rows.view());
            // Must come before passed moves on, as another thread may start appending to this slot
            // right after that.
            slot.rows.truncate(0);
            {
                std::lock_guard lock(mutex);
                slot.block = SIZE_MAX;
                passed = k + 1;
            }
            changed.notify_all();
        }
    } catch (...) {
        // Reached when the sink throws or a thread cannot be started. The threads use this
        // function's locals, and destroying a std::thread that is still joinable ends the process,
        // so they are joined before the exception leaves.
        stop();
        throw;
    }
    stop();
    // Read without the lock, which is fine once every thread has been joined. The row count below
    // is raised only when all rows went out.
    if (error) std::rethrow_exception(error);
    st.rows_written += n;
}

void HtmlReportWriter::finish() {
    State& st = *state_;
    st.out->append(st.data ? kDataEnd : kBodyEnd);
    // The script stands last in the body, so the table and the data element are already parsed
    // when it runs.
    st.out->append("<script>\n");
    st.out->append(report_script());
    st.out->append("\n</script>\n</body>\n</html>");
    // With a sink the remainder goes out whatever its size and the buffer ends empty; without one
    // the whole page stays in the buffer.
    if (st.sink) {
        st.sink(st.out->view());
        st.out->truncate(0);
    }
}

// A block of rows after what the buffer holds: straight to the sink when there is one.
void HtmlReportWriter::pass_on(std::string_view block) {
    State& st = *state_;
    if (!st.sink) {
        st.out->append(block);
        return;
    }
    // Anything still buffered is older than the block, such as a page head too short to have been
    // sent yet, so it has to go first.
    if (st.out->size()) {
        st.sink(st.out->view());
        st.out->truncate(0);
    }
    st.sink(block);
}

void HtmlReportWriter::pass_on() {
    State& st = *state_;
    // Sends only once enough has gathered, so single rows do not each cost a sink call. Without a
    // sink the buffer simply grows.
    if (st.sink && st.out->size() >= REPORT_PIECE_BYTES) {
        st.sink(st.out->view());
        st.out->truncate(0);
    }
}

std::string render_html_report(const std::vector<ReportEntry>& rows, const std::vector<std::string>& columns,
                               std::string_view generated_utc, ReportPageForm form) {
    ReportBuffer out;
    render_html_report(ReportEntryList(rows), columns, generated_utc, out, form);
    return out.str();
}

void render_html_report(const std::vector<ReportEntry>& rows, const std::vector<std::string>& columns,
                        std::string_view generated_utc, ReportBuffer& out, ReportPageForm form) {
    render_html_report(ReportEntryList(rows), columns, generated_utc, out, form);
}

void render_html_report(const ReportEntrySource& entries, const std::vector<std::string>& columns,
                        std::string_view generated_utc, ReportBuffer& out, ReportPageForm form) {
    render_html_report(entries, columns, generated_utc, out, HtmlReportWriter::Sink{}, form);
}

void render_html_report(const ReportEntrySource& entries, const std::vector<std::string>& columns,
                        std::string_view generated_utc, ReportBuffer& out, HtmlReportWriter::Sink sink,
                        ReportPageForm form) {
    // The source is walked twice, so it must give the same entries in the same order both times.
    HtmlReportWriter writer(columns);
    writer.observe_all(entries);
    writer.begin(generated_utc, out, std::move(sink), form);
    writer.write_rows(entries);
    writer.finish();
}

void write_report_text(AtomicFileWriter& file, std::string_view piece) {
#ifdef _WIN32
    std::string crlf;
    crlf.reserve(piece.size() + piece.size() / 64);
    // Works character by character with nothing carried over, so a page may be cut into pieces
    // anywhere. The reserve above is just a guess at the number of line ends.
    for (char c : piece) {
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(c);
    }
    file.write(crlf);
#else
    file.write(piece);
#endif
}

void export_alerts_to_html(const std::vector<ReportEntry>& rows, const std::filesystem::path& output_path,
                           const std::vector<std::string>& columns, ReportPageForm form) {
    export_alerts_to_html(ReportEntryList(rows), output_path, columns, form);
}

void export_alerts_to_html(const ReportEntrySource& entries, const std::filesystem::path& output_path,
                           const std::vector<std::string>& columns, ReportPageForm form) {
    HtmlReportWriter writer(columns);
    writer.observe_all(entries);
    // Created after the survey, so an entry that cannot be read in the first pass ends the export
    // before the output file is involved.
    AtomicFileWriter file(output_path);
    ReportBuffer out;
    writer.begin(
        format_utc_display(now_utc()), out, [&](std::string_view piece) { write_report_text(file, piece); }, form);
    writer.write_rows(entries);
    writer.finish();
    // Comes after finish, which sends the last piece. An exception on the way leaves the function
    // without a commit.
    file.commit();
}

// The report goes next to the saved results under the same name: runs/night.json gives
// runs/night.html, and a name without an extension gains one. A missing or empty path means the
// default name in the current folder.
std::filesystem::path _default_report_path(const std::optional<std::filesystem::path>& save_path) {
    if (!save_path || save_path->empty()) return std::filesystem::current_path() / DEFAULT_REPORT_FILE_NAME;
    std::filesystem::path report = *save_path;
    report.replace_extension(".html");
    return report;
}

}  // namespace pelorn
