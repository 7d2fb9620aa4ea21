/*
 * Writes a snapshot of the results table to a file on a worker thread while a dialog shows the
 * progress. The worker goes over the rows twice: first to settle the column types from the cells,
 * then to build the same cells again and pass them to the sink. The two threads share only
 * TableExportProgress, with atomic counters and flags and a mutex around the error text. A timer
 * polls it and, once the worker has finished, closes the dialog, reports the outcome and schedules
 * the job's own deletion.
 */
#include "ui/table_export_job.h"

#include <QProgressDialog>
#include <QTimer>
#include <QWidget>

#include <array>
#include <thread>

#include "model/data_transfer_row.h"
#include "model/raw_paths.h"
#include "model/row_schema.h"
#include "model/text_match.h"
#include "report/parquet_table_writer.h"
#include "report/votable/votable_writer.h"

namespace pelorn {

namespace {

// Standard columns whose table text may be a number cut to five digits: these come from
// the row builder again.
constexpr std::array<std::string_view, 6> kRebuiltColumns{"objectId", "sso", "cds", "mag", "trailLength",
                                                          "trailRateArcsecMin"};

const Value& empty_map() {
    static const Value kEmpty = MapBuilder().build();
    return kEmpty;
}

// Gives a map for every kind of payload: whatever is absent, invalid or unreadable becomes the
// empty map, so callers can look up fields without testing first.
RawAlert alert_of(const RowPayload& payload, RecordDetail detail) {
    if (const RawAlert* a = std::get_if<RawAlert>(&payload)) return a->is_map() ? *a : empty_map();
    if (const DataTransferRecord* r = std::get_if<DataTransferRecord>(&payload)) {
        if (!r->valid()) return empty_map();
        try {
            return r->get(detail);
        } catch (const std::exception&) {
            return empty_map();  // as the table shows it: empty cells
        }
    }
    return empty_map();
}

}  // namespace

TableExportSnapshot snapshot_table_for_export(const ResultsModel& model, const std::vector<std::string>& columns) {
    TableExportSnapshot s;
    s.columns = columns;
    s.rows.reserve(model.order().size());
    // Rows are copied in the model's current order, so the export is not affected by later sorting
    // or new rows.
    for (RowId id : model.order()) s.rows.push_back({model.row_values(id), model.row_payload(id)});
    return s;
}

std::vector<ExportColumn> table_export_columns(const TableExportSnapshot& snapshot) {
    return export_columns_with_position(snapshot.columns);
}

// Gives one cell per column, in column order. It runs twice for each row, and both runs must
// agree, since the types observed in the first are applied to the cells written in the second.
std::vector<ExportCell> table_export_cells(const TableExportSnapshot&, const TableExportRow& row,
                                           const std::vector<ExportColumn>& columns) {
    // A record's lists and blobs (cutouts, histories) are decoded only for an extra column,
    // which may show them; the row builder and the position never read them.
    RecordDetail detail = RecordDetail::for_rows;
    for (const ExportColumn& c : columns)
        if (!column_heading(c.key) && c.key != EXPORT_RA_DEG_KEY && c.key != EXPORT_DEC_DEG_KEY) detail = RecordDetail::full;
    const RawAlert alert = alert_of(row.payload, detail);
    // Stays empty for a row with neither kind of payload; its standard columns then come from the
    // table's text.
    AlertRow built;
    if (std::holds_alternative<RawAlert>(row.payload))
        built = extract_alert_row(alert, row.values.get("topic"), to_lower_ascii(row.values.get("survey")));
    else if (std::holds_alternative<DataTransferRecord>(row.payload))
        built = extract_data_transfer_row(alert, row.values.get("topic"));

    std::vector<ExportCell> cells;
    cells.reserve(columns.size());
    for (const ExportColumn& c : columns) {
        if (c.key == EXPORT_RA_DEG_KEY || c.key == EXPORT_DEC_DEG_KEY) {
            std::optional<double> d = c.key == EXPORT_RA_DEG_KEY ? export_ra_degrees(alert) : export_dec_degrees(alert);
            cells.push_back(d ? export_cell_from_value(Value::real(*d)) : ExportCell{});
        } else if (column_heading(c.key)) {
            // The rebuilt text is used only when the builder produced that column; otherwise the
            // table's text stands in.
            bool rebuilt = built.contains(c.key) &&
                           std::find(kRebuiltColumns.begin(), kRebuiltColumns.end(), c.key) != kRebuiltColumns.end();
            std::string_view text = rebuilt ? built.get(c.key) : row.values.get(c.key);
            cells.push_back(is_time_column(c.key) ? export_time_cell(text) : export_cell_from_text(text));
        } else {
            cells.push_back(export_cell_from_value(_value_at_raw_path(alert, c.key)));
        }
    }
    return cells;
}

// Returns false only when cancelled; failures leave as exceptions, which the worker turns into the
// error text.
bool write_table_export(const TableExportSnapshot& snapshot, const std::filesystem::path& target,
                        TableExportSinkFactory make, TableExportProgress& progress) {
    std::vector<ExportColumn> columns = table_export_columns(snapshot);
    TableExportTypes types(columns.size());
    for (const TableExportRow& row : snapshot.rows) {
        if (progress.cancel.load()) return false;
        // The cells are dropped once observed, so memory does not grow with the number of rows.
        types.observe(table_export_cells(snapshot, row, columns));
        progress.steps_done.fetch_add(1);
    }
    types.apply(columns);
    // Made only after the first pass, so cancelling during that pass never creates a sink.
    std::unique_ptr<TableExportSink> sink = make(target);
    sink->begin(columns, snapshot.rows.size());
    for (const TableExportRow& row : snapshot.rows) {
        if (progress.cancel.load()) return false;  // the sink goes without finish(): target untouched
        sink->row(table_export_cells(snapshot, row, columns));
        progress.steps_done.fetch_add(1);
    }
    sink->finish();
    return true;
}

QString table_export_filters() { return "VOTable (*.vot *.xml);;Parquet (*.parquet)"; }

// A known ending in the name beats the chosen filter, in any letter case. Otherwise the filter
// decides and its ending is appended to file_name: "out" becomes "out.parquet" or "out.vot", and
// "out.csv" becomes "out.csv.vot" under the VOTable filter.
TableExportFormat table_export_format(QString& file_name, const QString& selected_filter) {
    const QString lower = file_name.toLower();
    if (lower.endsWith(".parquet")) return TableExportFormat::parquet;
    if (lower.endsWith(".vot") || lower.endsWith(".xml") || lower.endsWith(".votable")) return TableExportFormat::votable;
    if (selected_filter.startsWith("Parquet")) {
        file_name += ".parquet";
        return TableExportFormat::parquet;
    }
    file_name += ".vot";
    return TableExportFormat::votable;
}

TableExportSinkFactory table_export_writer(TableExportFormat format) {
    return format == TableExportFormat::parquet ? make_parquet_table_writer : make_votable_table_writer;
}

TableExportJob::TableExportJob(QWidget* window, TableExportSnapshot snapshot, std::filesystem::path target,
                               TableExportFormat format, OnEnd on_end)
    : QObject(window), progress_(std::make_shared<TableExportProgress>()), on_end_(std::move(on_end)) {
    // Read before the snapshot is moved into the worker below.
    progress_->rows = snapshot.rows.size();
    dialog_ = new QProgressDialog(QString("Exporting %1 rows to %2 ...")
                                      .arg(snapshot.rows.size())
                                      .arg(QString::fromStdString(target.filename().string())),
                                  "Cancel", 0, 1000, window);
    dialog_->setWindowTitle("Export table");
    dialog_->setWindowModality(Qt::NonModal);
    dialog_->setMinimumDuration(400);
    // All steps are counted before sink->finish() runs, so a dialog that closed itself at its
    // maximum would vanish while the file is still being completed.
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    dialog_->setValue(0);
    connect(dialog_, &QProgressDialog::canceled, this, [this] { cancel(); });

    // The worker owns the snapshot and shares only the progress; when the window goes
    // first, it still finishes (or is cancelled) on its own.
    std::thread([snapshot = std::move(snapshot), target, make = table_export_writer(format),
                 progress = progress_]() mutable {
        std::string error;
        // An exception leaving a thread's function would end the whole program, so everything is
        // caught and kept as text.
        try {
            if (!write_table_export(snapshot, target, make, *progress)) progress->cancelled.store(true);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown failure";
        }
        snapshot = {};  // freed here, not on the GUI thread
        {
            std::lock_guard lock(progress->mutex);
            progress->error = std::move(error);
        }
        // Set last, so that whoever sees it also finds the error text and the cancelled flag in
        // place.
        progress->finished.store(true);
    }).detach();

    timer_ = new QTimer(this);
    timer_->setInterval(100);
    connect(timer_, &QTimer::timeout, this, [this] { poll(); });
    timer_->start();
}

// Does not wait for the worker, which keeps the progress alive through its own shared pointer.
TableExportJob::~TableExportJob() {
    progress_->cancel.store(true);  // a job dropped early (the window closing) stops its worker
    if (dialog_) dialog_->deleteLater();
}

QProgressDialog* TableExportJob::progress_dialog() const { return dialog_.data(); }

// Blocks the caller until the worker ends or the time is up; after a timeout the worker may still
// be running. On the GUI thread the timer cannot fire meanwhile, so on_end comes only once events
// are processed again.
void TableExportJob::cancel_and_wait(std::chrono::milliseconds timeout) {
    progress_->cancel.store(true);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!progress_->finished.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TableExportJob::poll() {
    // Two steps per row, one for each pass: 500 steps done of 1000 rows is 1000 * 500 / 2000 = 250
    // of the dialog's 1000. An empty table has no steps and skips the division.
    const std::size_t steps = 2 * progress_->rows;
    if (dialog_ && steps) dialog_->setValue(static_cast<int>(1000 * progress_->steps_done.load() / steps));
    if (!progress_->finished.load()) return;
    timer_->stop();
    std::string error;
    {
        std::lock_guard lock(progress_->mutex);
        error = progress_->error;
    }
    if (dialog_) dialog_->close();
    OnEnd on_end = std::move(on_end_);
    // Reads the worker's own verdict, not the request: a cancel that comes after the last row's
    // check leaves a complete file and counts as success.
    const bool cancelled = error.empty() && progress_->cancelled.load();
    const std::size_t rows = progress_->rows;
    // Deletion waits for the event loop, and the callback and its arguments are already locals, so
    // nothing of the job is touched once on_end runs.
    deleteLater();
    if (on_end) on_end(error, cancelled, rows);
}

}  // namespace pelorn
