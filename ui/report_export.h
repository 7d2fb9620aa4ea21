#pragma once
// The results table as an HTML report, written off the GUI thread.
//
// What the writer needs is taken on the GUI thread in one go: each row's texts and its
// payload, both cheap shared copies (a Data Transfer row's payload is a record handle,
// decoded only when the writer asks for its entry). The writer thread then walks them
// twice, never touching a widget; the window follows its progress.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "report/report_entry.h"
#include "ui/results_model.h"

namespace pelorn {

class ResultsTable;

// Rows taken from the table, in its current order.
class TableReportEntries final : public ReportEntrySource {
public:
    TableReportEntries() = default;
    // `rows` without the extra columns' cells: they are computed from each decoded record.
    TableReportEntries(std::vector<AlertRow> rows, std::vector<RowPayload> payloads,
                       std::vector<std::string> extra_columns);
    std::size_t size() const override { return rows_.size(); }
    // The row's texts and its alert (a record decoded whole, or an empty mapping). Counts
    // the entries handed out; throws std::runtime_error once `cancel` is set.
    ReportEntry entry(std::size_t index) const override;
    bool concurrent_entries() const override { return true; }  // reads only; records decode on any thread

    mutable std::atomic<std::size_t> handed_out{0};
    std::atomic<bool> cancel{false};

private:
    std::vector<AlertRow> rows_;
    std::vector<RowPayload> payloads_;
    std::vector<std::string> extra_columns_;
};

// The table's rows in their visual order with the texts shown (extra columns included).
std::unique_ptr<TableReportEntries> _collect_rows_for_html(const ResultsTable& table);

// One report being written on a thread of its own.
class ReportWriteJob {
public:
    // Starts writing the report of `entries` with `columns` to `path` (atomically).
    ReportWriteJob(std::shared_ptr<TableReportEntries> entries, std::vector<std::string> columns,
                   std::filesystem::path path);
    ~ReportWriteJob();
    ReportWriteJob(const ReportWriteJob&) = delete;
    ReportWriteJob& operator=(const ReportWriteJob&) = delete;

    bool finished() const { return shared_->finished.load(); }
    // The failure's text once finished; empty on success.
    std::string error() const;
    // Entries handed to the writer so far, of 2 x rows (it walks them twice).
    std::size_t steps_done() const { return shared_->entries->handed_out.load(); }
    std::size_t steps_total() const { return shared_->entries->size() * 2; }
    std::size_t rows() const { return shared_->entries->size(); }
    void cancel() { shared_->entries->cancel.store(true); }

private:
    struct Shared {
        std::shared_ptr<TableReportEntries> entries;
        std::atomic<bool> finished{false};
        std::string error;  // written by the thread before `finished`
    };
    std::shared_ptr<Shared> shared_;
};

// The report file's text for the preview: the first `limit` bytes (never cutting a
// UTF-8 character), and whether the file is longer. Throws std::runtime_error with the
// system's reason when it cannot be read.
inline constexpr std::size_t REPORT_PREVIEW_LIMIT = 1u << 20;
struct ReportPreview {
    std::string text;
    bool cut = false;
    std::uintmax_t file_size = 0;
};
ReportPreview read_report_preview(const std::filesystem::path& path, std::size_t limit = REPORT_PREVIEW_LIMIT);

// Copies `source` to `target` through the atomic writer (the target is whole or
// untouched). A target that is the source itself is left as it is. Throws
// std::runtime_error (filesystem_error) on failure.
void copy_report_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace pelorn
