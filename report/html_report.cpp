#include "report/html_report.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "model/alert_row.h"
#include "model/atomic_file.h"
#include "model/json.h"
#include "model/raw_paths.h"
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
        out.append("</td>");
    }
    out.append("</tr>");
}

// A cell of the data form: the text the markup form's cell holds once the browser has
// read it (entities decoded; CR LF and a lone CR read as LF; NUL dropped), as a JSON
// string. "<" is written as \u003c so no cell can end the script element it sits in.
constexpr std::array<bool, 256> kJsonCellSpecial = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['&'] = t['"'] = t['\\'] = t['<'] = true;
    return t;
}();

void append_json_cell(ReportBuffer& out, std::string_view escaped) {
    static constexpr char kHex[] = "0123456789abcdef";
    char* p = out.claim(escaped.size() * 6 + 2);
    *p++ = '"';
    std::size_t plain = 0;  // most cells need no escaping at all
    while (plain < escaped.size() && !kJsonCellSpecial[static_cast<unsigned char>(escaped[plain])]) ++plain;
    if (plain) std::memcpy(p, escaped.data(), plain);  // an empty cell's data() may be null
    p += plain;
    for (std::size_t i = plain; i < escaped.size(); ++i) {
        char c = escaped[i];
        if (c == '&') {
            std::size_t end = escaped.find(';', i);
            std::string_view entity = escaped.substr(i, end - i + 1);
            c = entity == "&amp;" ? '&' : entity == "&lt;" ? '<' : entity == "&gt;" ? '>' : entity == "&quot;" ? '"' : '\'';
            i = end;
        } else if (c == '\r') {
            if (i + 1 < escaped.size() && escaped[i + 1] == '\n') continue;
            c = '\n';
        } else if (c == '\0') {
            continue;
        }
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            *p++ = '\\';
            *p++ = c;
        } else if (u < 0x20 || c == '<') {
            std::memcpy(p, "\\u00", 4);
            p[4] = kHex[u >> 4];
            p[5] = kHex[u & 15];
            p += 6;
        } else {
            *p++ = c;
        }
    }
    *p++ = '"';
    out.commit(p);
}

// A row of the data form: the JSON array of its cell texts. `cell` is scratch room.
void append_data_row(ReportBuffer& out, ReportBuffer& cell, const EntryValues& values,
                     const std::vector<Column>& visible) {
    out.push('[');
    bool first = true;
    for (const Column& c : visible) {
        if (!first) out.push(',');
        first = false;
        cell.truncate(0);
        if (const Value* v = values.row_first(c.id)) {
            if (c.standard)
                append_standard_cell(cell, *v);
            else
                append_raw_cell(cell, *v);
        }
        append_json_cell(out, cell.view());
    }
    out.push(']');
}

// Where the two forms differ around their rows: the markup form's rows stand between
// <tbody> and </tbody>, one a line; the data form's body stays empty and its rows follow
// as a JSON array, one a line.
constexpr std::string_view kBodyEnd = "\n</tbody>\n</table>\n</main>\n";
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

ReportPageForm report_page_form(std::size_t rows, ReportPageForm requested) {
    if (requested != ReportPageForm::automatic) return requested;
    return rows >= REPORT_DATA_FORM_MIN_ROWS ? ReportPageForm::data : ReportPageForm::markup;
}

struct HtmlReportWriter::State {
    explicit State(const std::vector<std::string>& columns) : values(paths), survey(paths, columns) {}
    ReportFlattener paths;
    EntryValues values;
    ColumnSurvey survey;
    std::vector<Column> visible;
    ReportBuffer* out = nullptr;
    ReportBuffer cell;  // scratch room of the data form
    Sink sink;
    bool data = false;
    std::size_t rows_written = 0;
};

HtmlReportWriter::HtmlReportWriter(const std::vector<std::string>& columns)
    : state_(std::make_unique<State>(columns)) {}

HtmlReportWriter::~HtmlReportWriter() = default;

void HtmlReportWriter::observe(const ReportEntry& entry) {
    state_->values.load(entry);
    state_->survey.observe(state_->values);
}

void HtmlReportWriter::begin(std::string_view generated_utc, ReportBuffer& out, Sink sink, ReportPageForm form) {
    State& st = *state_;
    st.visible = st.survey.visible();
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
        const char* heading = column_heading(key);
        append_html_escaped(head, heading ? std::string(heading) : sanitize_utf8(key));
        head += "<span class=\"sort-indicator\"></span></th>";
    }
    head += "</tr></thead>\n";
    append_line(head, "<tbody>");
    out.append(head);
    if (st.data) {
        out.append(kBodyEnd);
        out.append(kDataStart);
    }
    pass_on();
}

void HtmlReportWriter::write_row(const ReportEntry& entry) {
    State& st = *state_;
    if (st.rows_written++) st.out->append(st.data ? ",\n" : "\n");
    st.values.load(entry);
    if (st.data)
        append_data_row(*st.out, st.cell, st.values, st.visible);
    else
        append_markup_row(*st.out, st.values, st.visible);
    pass_on();
}

void HtmlReportWriter::finish() {
    State& st = *state_;
    st.out->append(st.data ? kDataEnd : kBodyEnd);
    st.out->append("<script>\n");
    st.out->append(report_script());
    st.out->append("\n</script>\n</body>\n</html>");
    if (st.sink) {
        st.sink(st.out->view());
        st.out->truncate(0);
    }
}

void HtmlReportWriter::pass_on() {
    State& st = *state_;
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
    HtmlReportWriter writer(columns);
    const std::size_t n = entries.size();
    for (std::size_t i = 0; i < n; ++i) writer.observe(entries.entry(i));
    writer.begin(generated_utc, out, std::move(sink), form);
    for (std::size_t i = 0; i < n; ++i) writer.write_row(entries.entry(i));
    writer.finish();
}

void write_report_text(AtomicFileWriter& file, std::string_view piece) {
#ifdef _WIN32
    std::string crlf;
    crlf.reserve(piece.size() + piece.size() / 64);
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
    const std::size_t n = entries.size();
    for (std::size_t i = 0; i < n; ++i) writer.observe(entries.entry(i));
    AtomicFileWriter file(output_path);
    ReportBuffer out;
    writer.begin(
        format_utc_display(now_utc()), out, [&](std::string_view piece) { write_report_text(file, piece); }, form);
    for (std::size_t i = 0; i < n; ++i) writer.write_row(entries.entry(i));
    writer.finish();
    file.commit();
}

std::filesystem::path _default_report_path(const std::optional<std::filesystem::path>& save_path) {
    if (!save_path || save_path->empty()) return std::filesystem::current_path() / DEFAULT_REPORT_FILE_NAME;
    std::filesystem::path report = *save_path;
    report.replace_extension(".html");
    return report;
}

}  // namespace pelorn
