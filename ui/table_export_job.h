#pragma once
// "Export table...": the table's rows in their visual order and its visible columns in
// their visual order, as a VOTable or a Parquet file. The rows are copied on the GUI
// thread (handles, not decoded records) and written on a worker thread, so the window
// stays usable; a progress dialog shows how far it got and can cancel.

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/alert_row.h"
#include "report/table_export.h"
#include "ui/results_model.h"

class QProgressDialog;
class QTimer;
class QWidget;

namespace pelorn {

struct TableExportRow {
    AlertRow values;  // the table's texts
    RowPayload payload;
};

struct TableExportSnapshot {
    std::vector<std::string> columns;  // visible, left to right
    std::vector<TableExportRow> rows;  // top to bottom
};

// Taken on the GUI thread.
TableExportSnapshot snapshot_table_for_export(const ResultsModel& model, const std::vector<std::string>& columns);

// The export columns of a snapshot: its columns with the position columns added.
std::vector<ExportColumn> table_export_columns(const TableExportSnapshot& snapshot);
// A row's cells for those columns. Standard columns hold the row builder's texts (the
// table shows numbers to five digits; an identifier must stay whole), the extra columns
// the alert's values.
std::vector<ExportCell> table_export_cells(const TableExportSnapshot& snapshot, const TableExportRow& row,
                                           const std::vector<ExportColumn>& columns);

// How far one export has got; shared by its worker and the window.
struct TableExportProgress {
    std::size_t rows = 0;
    std::atomic<std::size_t> steps_done{0};  // two per row: one for the types, one written
    std::atomic<bool> cancel{false};
    std::atomic<bool> cancelled{false};  // the worker stopped on `cancel`
    std::atomic<bool> finished{false};
    std::mutex mutex;
    std::string error;  // set before `finished`
};

// Writes the snapshot through a writer made by `make` (any thread). Returns false when
// cancelled (the target then untouched); throws when the file cannot be written.
bool write_table_export(const TableExportSnapshot& snapshot, const std::filesystem::path& target,
                        TableExportSinkFactory make, TableExportProgress& progress);

enum class TableExportFormat { votable, parquet };
// The save dialog's file types, VOTable first.
QString table_export_filters();
// The format for a chosen file name and file type: a known extension decides, else the
// file type, whose extension is then added to the name.
TableExportFormat table_export_format(QString& file_name, const QString& selected_filter);
TableExportSinkFactory table_export_writer(TableExportFormat format);

// One running export with its progress dialog; deletes itself when the worker is done.
class TableExportJob : public QObject {
    Q_OBJECT
public:
    // on_end(error, cancelled): error is empty on success.
    using OnEnd = std::function<void(const std::string& error, bool cancelled, std::size_t rows)>;
    TableExportJob(QWidget* window, TableExportSnapshot snapshot, std::filesystem::path target,
                   TableExportFormat format, OnEnd on_end);
    ~TableExportJob() override;

    QProgressDialog* progress_dialog() const;
    void cancel() { progress_->cancel.store(true); }
    // Cancels and waits until the worker has stopped (it does so between two rows and
    // removes its temporary file), at most `timeout`: the program is about to end.
    void cancel_and_wait(std::chrono::milliseconds timeout);

private:
    void poll();
    std::shared_ptr<TableExportProgress> progress_;
    QPointer<QProgressDialog> dialog_;
    QTimer* timer_ = nullptr;
    OnEnd on_end_;
};

}  // namespace pelorn
