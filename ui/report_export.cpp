/*
 * Writes the table's rows to an HTML file on a separate thread, and reads or copies the finished
 * file. _collect_rows_for_html gathers the rows on the GUI thread into a TableReportEntries, and a
 * ReportWriteJob passes that to export_alerts_to_html on its thread. Both sides then communicate
 * through the atomics handed_out, cancel and finished, plus an error text that may be read once
 * finished is true. Job and thread each hold the shared state, so either may end first.
 */
#include "ui/report_export.h"

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "model/atomic_file.h"
#include "model/raw_paths.h"
#include "report/html_report.h"
#include "ui/results_table.h"
#include "ui/row_acceptance.h"

namespace fs = std::filesystem;

namespace pelorn {

// Rows and payloads are matched by index and must have the same length and order; a missing
// payload makes entry() throw std::out_of_range.
TableReportEntries::TableReportEntries(std::vector<AlertRow> rows, std::vector<RowPayload> payloads,
                                       std::vector<std::string> extra_columns)
    : rows_(std::move(rows)), payloads_(std::move(payloads)), extra_columns_(std::move(extra_columns)) {}

ReportEntry TableReportEntries::entry(std::size_t index) const {
    // A cancel takes effect here, when the next entry is asked for; a writer that already has its
    // last entry is not stopped by it.
    if (cancel.load(std::memory_order_relaxed)) throw std::runtime_error("the report was cancelled");
    // Built once, on first use; C++ makes that initialisation thread-safe, which matters because
    // entries may be requested concurrently.
    static const Value kEmpty = MapBuilder().build();
    ReportEntry e;
    e.row = rows_.at(index);
    const RowPayload& p = payloads_.at(index);
    if (const RawAlert* a = std::get_if<RawAlert>(&p)) {
        // raw_alert is always a mapping: a payload of another kind, an invalid record or one that
        // fails to decode gives the empty one, and the row keeps its texts.
        e.raw_alert = a->is_map() ? *a : kEmpty;
    } else if (const DataTransferRecord* r = std::get_if<DataTransferRecord>(&p); r && r->valid()) {
        try {
            e.raw_alert = r->get(RecordDetail::full);
        } catch (const std::exception&) {
            e.raw_alert = kEmpty;  // the table shows such a row with empty extra cells too
        }
    } else {
        e.raw_alert = kEmpty;
    }
    // The extra columns' cells as the table computes them, from the record decoded here.
    for (const std::string& column : extra_columns_)
        e.row.set(column, extra_column_cell_text(_value_at_raw_path(e.raw_alert, column)));
    // Counted after the entry is complete. Relaxed order is enough, as the number is for progress
    // and guards no other data.
    handed_out.fetch_add(1, std::memory_order_relaxed);
    return e;
}

std::unique_ptr<TableReportEntries> _collect_rows_for_html(const ResultsTable& table) {
    const ResultsModel& model = *table.model();
    const std::vector<RowId> ids = table.row_ids_in_order();
    std::vector<AlertRow> rows;
    std::vector<RowPayload> payloads;
    rows.reserve(ids.size());
    payloads.reserve(ids.size());
    for (RowId id : ids) {
        rows.push_back(model.row_values(id));
        payloads.push_back(model.row_payload(id));
    }
    return std::make_unique<TableReportEntries>(std::move(rows), std::move(payloads), table.extra_columns());
}

ReportWriteJob::ReportWriteJob(std::shared_ptr<TableReportEntries> entries, std::vector<std::string> columns,
                               fs::path path)
    : shared_(std::make_shared<Shared>()) {
    shared_->entries = std::move(entries);
    // The thread owns a reference to the shared state and is detached, so destroying the job
    // neither waits for it nor takes its data away.
    std::thread([shared = shared_, columns = std::move(columns), path = std::move(path)] {
        try {
            export_alerts_to_html(*shared->entries, path, columns);
        } catch (const std::exception& e) {
            shared->error = e.what();
            // An empty error stands for success, so a failure without a text needs a substitute.
            if (shared->error.empty()) shared->error = "unknown failure";
        } catch (...) {
            shared->error = "unknown failure";
        }
        // Stored last: whoever sees true here can read `error` without a lock.
        shared->finished.store(true);
    }).detach();
}

ReportWriteJob::~ReportWriteJob() {
    // A write still running is abandoned; its temporary file goes with the writer.
    if (!finished()) cancel();
}

// Also empty while the write is running, so it means success only after finished() has returned
// true.
std::string ReportWriteJob::error() const { return finished() ? shared_->error : std::string(); }

ReportPreview read_report_preview(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
    ReportPreview p;
    std::error_code ec;
    p.file_size = fs::file_size(path, ec);
    // The extra byte tells whether the file goes on: with a limit of 4, a file of 4 bytes is whole
    // and one of 5 is cut.
    p.text.resize(limit + 1);
    in.read(p.text.data(), static_cast<std::streamsize>(limit + 1));
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
    p.text.resize(static_cast<std::size_t>(in.gcount()));
    if (p.text.size() > limit) {
        p.cut = true;
        // `end` is the first byte dropped and must not lie inside a character. With a limit of 4
        // and the bytes 61 62 63 C3 A9, it moves from A9 back to C3, leaving the 3 bytes before
        // it.
        std::size_t end = limit;
        // Back to the start of a UTF-8 character.
        while (end > 0 && (static_cast<unsigned char>(p.text[end]) & 0xC0) == 0x80) --end;
        p.text.resize(end);
    }
    return p;
}

void copy_report_file(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    // With the error_code form, a target that does not exist yet causes no exception and the copy
    // goes ahead.
    if (fs::equivalent(source, target, ec)) return;  // the report itself: nothing to copy
    std::ifstream in(source, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot read the report", source, std::error_code(errno, std::generic_category()));
    AtomicFileWriter out(target);
    std::string buffer(1 << 20, '\0');
    // The last read usually ends the stream yet still delivers bytes, so they are written before
    // the state is tested again. A file of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got) out.write(std::string_view(buffer.data(), got));
    }
    if (in.bad())
        throw fs::filesystem_error("cannot read the report", source, std::error_code(EIO, std::generic_category()));
    // Reached only when reading ended without a device error, so a partly read report does not
    // replace the target.
    out.commit();
}

}  // namespace pelorn
