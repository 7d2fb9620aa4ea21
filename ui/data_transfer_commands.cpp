// The main window's Data Transfer job commands: "Create Data Transfer", "Load time range"
// and the job's Cancel. The rules without widgets are in transfer_dates.h; the worker's
// shares in transfer_job_control.h.
#include <QAction>
#include <QLabel>

#include "model/text_match.h"
#include "ui/dialogs.h"
#include "ui/pelorn_gui.h"
#include "ui/results_table.h"
#include "ui/transfer_dates.h"
#include "ui/transfer_job_control.h"

namespace pelorn {

namespace {
QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

std::vector<std::string> PelornGUI::_active_object_filters() const {
    std::vector<std::string> ids;
    for (const auto& [id, on] : controls_.object_filters)
        if (on) ids.push_back(id);
    return ids;
}

bool PelornGUI::_sync_transfer_dates_from_window() {
    const auto dates = _time_window_dates(controls_.days_back, utc_today());
    if (dates) {
        transfer_.start_date = dates->first;
        transfer_.stop_date = dates->second;
    }
    apply_transfer_class_rule(transfer_, _active_object_filters());
    return dates.has_value();
}

void PelornGUI::load_time_window() {
    const bool dates_set = _sync_transfer_dates_from_window();
    if (table_ && table_->row_count() > 0) table_->_clear_table_rows();
    _log_message(load_time_range_log_line(transfer_, _active_object_filters(), controls_.mag_limit, controls_.mag_column));
    start_query("ztf");
    // LSST results of this action come from the Data Transfer, not from the live stream.
    if (_transfer_running) {
        _log_message("LSST Data Transfer is already running; waiting for its result.");
    } else if (!dates_set) {
        // The days back reach before any calendar date: no range to ask for.
        _error_box(qstr(INVALID_DATE_TITLE), qstr(INVALID_DATE_TEXT));
    } else {
        start_data_transfer_job();
    }
}

void PelornGUI::start_data_transfer_job() {
    if (_transfer_running) {
        _log_message("Data Transfer is already running.");
        return;
    }
    if (const auto problem = transfer_dates_problem(transfer_.start_date, transfer_.stop_date)) {
        _error_box(qstr(INVALID_DATE_TITLE), qstr(*problem));
        return;
    }
    _transfer_running = true;
    _set_transfer_controls_enabled(false);
    _save_settings();
    _log_message(creating_job_log_line(transfer_));
    if (!transfer_job_) {
        DataTransferJobSettings settings = services_.transfer_job;
        if (settings.project_root.empty()) settings.project_root = paths_.PROJECT_ROOT;
        transfer_job_ = std::make_unique<DataTransferJobControl>(std::move(settings));
    }
    transfer_job_->start(transfer_job_request(transfer_, ++next_run_id_), result_queue_);
    _refresh_transfer_cancel_state();
}

void PelornGUI::cancel_data_transfer_job() {
    if (!_transfer_running || !transfer_job_ || !transfer_job_->stop()) return;
    _log_message("[DATA-TRANSFER] Cancelling the Data Transfer job; its download is stopped and its partial files "
                 "removed.");
    status_label->setText("Cancelling the Data Transfer ...");
    _refresh_transfer_cancel_state();
}

void PelornGUI::_refresh_transfer_cancel_state() {
    if (cancel_transfer_action)
        cancel_transfer_action->setEnabled(_transfer_running && transfer_job_ && !transfer_job_->stopped());
}

bool PelornGUI::_is_current_transfer(RunId run) const { return transfer_job_ && transfer_job_->is_current(run); }

bool PelornGUI::_transfer_cancelled() const { return transfer_job_ && transfer_job_->stopped(); }

void PelornGUI::_end_transfer_job_for_close() {
    if (!transfer_job_ || !transfer_job_->stop()) return;
    // The worker ends the tool's process group and removes its staging folder; that takes
    // the tool's grace time at most.
    transfer_job_->wait_for_thread(std::chrono::seconds(8));
}

}  // namespace pelorn
