#include "report/html_report.h"

#include <algorithm>
#include <array>

#include "model/alert_row.h"
#include "model/atomic_file.h"
#include "model/json.h"
#include "model/raw_paths.h"
#include "model/value_format.h"
#include "report/report_cells.h"
#include "report/report_flattener.h"
#include "report/report_page.h"

namespace pelorn {

namespace {

using Id = ReportFlattener::Id;

constexpr std::array<std::string_view, 4> kAlwaysNumeric{"nr", "mag", "trailLength", "trailRateArcsecMin"};

// ---- Choosing columns ------------------------------------------------------------

// One entry's values by path id: its row values (with the ra/dec/mag fill-ins) and its
// flattened alert. The slots are reset between entries through the touched list.
class EntryValues {
public:
    explicit EntryValues(ReportFlattener& paths)
        : paths_(paths),
          ra_(paths.intern("ra")),
          dec_(paths.intern("dec")),
          mag_(paths.intern("mag")),
          candidate_ra_(paths.intern("candidate.ra")),
          candidate_dec_(paths.intern("candidate.dec")),
          candidate_mag_(paths.intern("candidate.magpsf")) {}

    void load(const ReportEntry& entry) {
        for (Id id : touched_) row_[id] = flat_[id] = nullptr;
        touched_.clear();
        flat_pairs_.clear();
        paths_.flatten(entry.raw_alert, flat_pairs_);
        const Value& row = entry.row.value();
        if (row.is_map()) {
            const std::vector<Id>& ids = paths_.member_ids(row);
            grow();
            for (std::size_t i = 0; i < ids.size(); ++i) {
                row_[ids[i]] = &row.at(i);
                touched_.push_back(ids[i]);
            }
        }
        grow();
        for (const auto& [id, value] : flat_pairs_) {
            flat_[id] = value;
            touched_.push_back(id);
        }
        fill_in(ra_, candidate_ra_);
        fill_in(dec_, candidate_dec_);
        fill_in(mag_, candidate_mag_);
    }

    const std::vector<ReportFlattener::Pair>& flattened() const { return flat_pairs_; }
    const std::vector<Id>& touched() const { return touched_; }
    // For the content and alignment tests the alert's value wins ...
    const Value* alert_first(Id id) const { return flat_[id] ? flat_[id] : row_[id]; }
    // ... for the cells the row's.
    const Value* row_first(Id id) const { return row_[id] ? row_[id] : flat_[id]; }

private:
    void grow() {
        if (row_.size() < paths_.size()) {
            row_.resize(paths_.size(), nullptr);
            flat_.resize(paths_.size(), nullptr);
        }
    }

    // A row without a value for `target` takes the alert's, when that is set.
    void fill_in(Id target, Id source) {
        const Value* current = row_[target];
        if (current && !(current->is_text() && current->as_text().empty())) return;
        const Value* raw = flat_[source];
        if (!raw || !is_set_value(*raw)) return;
        row_[target] = raw;
        touched_.push_back(target);
    }

    ReportFlattener& paths_;
    Id ra_, dec_, mag_, candidate_ra_, candidate_dec_, candidate_mag_;
    std::vector<ReportFlattener::Pair> flat_pairs_;
    std::vector<const Value*> row_, flat_;
    std::vector<Id> touched_;
};

struct Column {
    Id id;
    bool standard;
    bool numeric;
};

struct Layout {
    std::vector<Column> visible;
};

Layout choose_columns(ReportFlattener& paths, EntryValues& values, const std::vector<ReportEntry>& rows,
                      const std::vector<std::string>& columns) {
    std::vector<Id> report;
    report.reserve(columns.size());
    for (const std::string& key : columns) report.push_back(paths.intern(key));

    enum : unsigned char { kUnseen, kNumeric, kText };
    std::vector<char> is_column, has_content;
    std::vector<unsigned char> alignment;
    auto grow = [&] {
        if (is_column.size() < paths.size()) {
            is_column.resize(paths.size(), 0);
            has_content.resize(paths.size(), 0);
            alignment.resize(paths.size(), kUnseen);
        }
    };
    grow();
    for (Id id : report) is_column[id] = 1;

    for (std::size_t n = 0; n < rows.size(); ++n) {
        values.load(rows[n]);
        grow();
        for (const auto& pair : values.flattened()) {
            if (!is_column[pair.first]) {
                is_column[pair.first] = 1;
                report.push_back(pair.first);
            }
        }
        bool sampled = n < REPORT_NUMERIC_SAMPLE;
        for (Id id : values.touched()) {
            if (has_content[id] && (!sampled || alignment[id] == kText)) continue;
            const Value& v = *values.alert_first(id);
            if (!_is_display_non_empty(v)) continue;
            has_content[id] = 1;
            if (sampled && alignment[id] != kText) alignment[id] = _is_numeric_display_value(v) ? kNumeric : kText;
        }
    }

    Layout layout;
    auto add = [&](Id id) {
        std::string_view key = paths.path(id);
        bool always = std::find(kAlwaysNumeric.begin(), kAlwaysNumeric.end(), key) != kAlwaysNumeric.end();
        layout.visible.push_back({id, column_heading(key) != nullptr, always || alignment[id] == kNumeric});
    };
    for (Id id : report)
        if (paths.path(id) == "nr" || has_content[id]) add(id);
    if (layout.visible.empty())
        for (Id id : report) add(id);
    return layout;
}

// ---- The document ----------------------------------------------------------------

void append_row(ReportBuffer& out, const EntryValues& values, const Layout& layout) {
    out.append("<tr>");
    for (const Column& c : layout.visible) {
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

std::string render_html_report(const std::vector<ReportEntry>& rows, const std::vector<std::string>& columns,
                               std::string_view generated_utc) {
    ReportBuffer out;
    render_html_report(rows, columns, generated_utc, out);
    return out.str();
}

void render_html_report(const std::vector<ReportEntry>& rows, const std::vector<std::string>& columns,
                        std::string_view generated_utc, ReportBuffer& out) {
    ReportFlattener paths;
    EntryValues values(paths);
    Layout layout = choose_columns(paths, values, rows, columns);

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
    head += " | " + std::to_string(rows.size()) + " rows | " + std::to_string(layout.visible.size()) +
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
    for (const Column& c : layout.visible) {
        head += c.numeric ? "<th class=\"numeric\" draggable=\"true\" title=\"" : "<th draggable=\"true\" title=\"";
        head += REPORT_HEADER_CELL_TITLE;
        head += "\">";
        std::string_view key = paths.path(c.id);
        const char* heading = column_heading(key);
        append_html_escaped(head, heading ? std::string(heading) : sanitize_utf8(key));
        head += "<span class=\"sort-indicator\"></span></th>";
    }
    head += "</tr></thead>\n";
    append_line(head, "<tbody>");

    std::string tail = "\n</tbody>\n</table>\n</main>\n<script>\n";
    tail += report_script();
    tail += "\n</script>\n</body>\n</html>";

    // Size the document from a spread of sample rows, so it seldom has to grow.
    std::size_t sample_count = std::min<std::size_t>(rows.size(), 256);
    if (sample_count) {
        ReportBuffer sample;
        std::size_t step = rows.size() / sample_count;
        for (std::size_t k = 0; k < sample_count; ++k) {
            values.load(rows[k * step]);
            append_row(sample, values, layout);
        }
        double per_row = static_cast<double>(sample.size()) / static_cast<double>(sample_count) + 1;
        out.reserve(out.size() + head.size() + tail.size() +
                    static_cast<std::size_t>(per_row * 1.03 * static_cast<double>(rows.size())) + 4096);
    }
    out.append(head);
    for (std::size_t n = 0; n < rows.size(); ++n) {
        if (n) out.push('\n');
        values.load(rows[n]);
        append_row(out, values, layout);
    }
    out.append(tail);
}

void export_alerts_to_html(const std::vector<ReportEntry>& rows, const std::filesystem::path& output_path,
                           const std::vector<std::string>& columns) {
    ReportBuffer out;
    render_html_report(rows, columns, format_utc_display(now_utc()), out);
#ifdef _WIN32
    ReportBuffer crlf;
    crlf.reserve(out.size() + out.size() / 64);
    for (char c : out.view()) {
        if (c == '\n') crlf.push('\r');
        crlf.push(c);
    }
    std::string_view document = crlf.view();
#else
    std::string_view document = out.view();
#endif
    write_file_atomically(output_path, document);
}

std::filesystem::path _default_report_path(const std::optional<std::filesystem::path>& save_path) {
    if (!save_path || save_path->empty()) return std::filesystem::current_path() / DEFAULT_REPORT_FILE_NAME;
    std::filesystem::path report = *save_path;
    report.replace_extension(".html");
    return report;
}

}  // namespace pelorn
