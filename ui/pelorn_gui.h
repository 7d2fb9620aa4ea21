#pragma once
// The main window and, while it is open, the controller of the program's work: the query
// controls, the stream workers it starts and stops, the pump that applies their messages,
// the settings file and the log.
//
// Workers never touch the window. Each gets its own copy of its query, a run id, and
// shared-owned queue, stop flag and limit decision; it reports only through the queue,
// and the pump applies what it finds there on the GUI thread.

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_paths.h"
#include "model/worker_message.h"
#include "stream/stream_worker.h"
#include "transfer/data_transfer_job.h"
#include "ui/gui_settings.h"
#include "ui/results_table.h"

class QAction;
class QUrl;
class QComboBox;
class QLabel;
class QLineEdit;
class QModelIndex;
class QMenu;
class QPushButton;
class QSplitter;
class QTimer;
class QToolButton;
class QTableView;
class QVBoxLayout;

namespace pelorn {

class DataTransferJobControl;
class ReportWindow;
class ReportWriteJob;
class Dialogs;
struct ObjectTrack;
class LogPane;
class SampLink;
class TableExportJob;
class WrappingButtonBar;

// What the window works with besides its folders; tests put their own in.
struct GuiServices {
    std::shared_ptr<Dialogs> dialogs;  // message boxes; real ones when null
    FinkClientLoader load_client;      // the broker client; the linked-in one when empty
    bool autoload_data_transfer = true;
    // Where Data Transfer jobs go (the portal, the tool's search path, waits); an empty
    // project folder means the window's.
    DataTransferJobSettings transfer_job;
    // Opens a file address in the browser; QDesktopServices::openUrl when empty.
    std::function<bool(const QUrl&)> open_url;
};

// What a query's rows became in the table, counted until its "done".
struct RunIntake {
    std::size_t added = 0;
    std::size_t duplicates = 0;
    std::size_t filtered = 0;
};

// One running stream query as the window tracks it.
struct RunningQuery {
    std::string survey;
    RunId run_id = 0;
    std::shared_ptr<Event> stop_event;                  // this worker's own stop request
    std::shared_ptr<LimitDecision> limit_decision;      // the answer at its limit
    std::shared_ptr<std::atomic<bool>> thread_ended;    // set by the thread as it returns
};

class PelornGUI : public QMainWindow {
    Q_OBJECT
public:
    // A pump pass stops taking new work after this long, keeping the rest for the next
    // pass, so a flood of rows never freezes the window: the pass, its last chunk and the
    // repaint after it stay under a twentieth of a second.
    static constexpr std::chrono::milliseconds kPollInterval{120};
    static constexpr std::chrono::milliseconds kPassBudget{20};
    static constexpr std::chrono::milliseconds kBacklogInterval{1};
    static constexpr std::size_t kRowChunk = 250;

    explicit PelornGUI(const AppPaths& paths, GuiServices services = {}, QWidget* parent = nullptr);
    ~PelornGUI() override;

    // Query control.
    void start_query(const std::string& survey);
    void start_both();
    void stop_queries();
    void _on_close();

    // The report of a failure that escaped a handler: logged, then shown in an "Error" box
    // (its last 1800 characters). Never throws.
    void _report_callback_exception(const std::string& description);

    static std::vector<QWidget*> _walk_child_widgets(QWidget* widget);
    void _set_buttons_for_data_loading(bool loading, const QString& reason = {});
    void _set_transfer_controls_enabled(bool enabled);

    // The event pump: one pass now (it re-arms itself).
    void _poll_queue();

    // Layout operations.
    void show_table_area();
    void _ensure_table_pane_visible(bool force = false);
    void _restore_main_pane_sash();
    std::optional<int> _current_main_pane_sash() const;
    void _show_about();
    void _show_help();

    // Settings and the last query.
    void _save_settings();
    Value _query_snapshot() const;
    bool _load_query_snapshot(const Value& snapshot);
    void load_last_query();
    void _refresh_last_query_button_state();

    // The log.
    void _log_message(std::string_view text);

    // The class filter menu.
    void _refresh_object_filter_button();
    void _select_all_object_filters();
    void _clear_object_filters();

    // Data Transfer jobs (data_transfer_commands.cpp).
    void load_time_window();
    void start_data_transfer_job();
    // Fills the job's dates from "Days back" and its block and fields from the ticked
    // classes; false when the days back reach before any calendar date (dates kept).
    bool _sync_transfer_dates_from_window();
    std::vector<std::string> _active_object_filters() const;
    // Ends the running job: its tool and staging folder go, its rows never come.
    void cancel_data_transfer_job();
    bool transfer_running() const { return _transfer_running; }
    const DataTransferParams& transfer_params() const { return transfer_; }

    // The HTML report (report_commands.cpp).
    void _export_html_report();
    // Writes the table's report (default: the latest report file); gives the absolute path.
    // The window stays usable while a thread writes it. Throws on failure.
    std::filesystem::path _write_html_report(const std::optional<std::filesystem::path>& output_path = std::nullopt);
    std::filesystem::path _default_html_report_path() const;
    void _save_html_report_as(const std::filesystem::path& source_path, QWidget* parent = nullptr);
    // The report windows opened so far and still open.
    std::vector<ReportWindow*> report_windows() const;

    // "Export table...": the rows as shown, as a VOTable or Parquet file, off the GUI thread.
    void _export_table();
    TableExportJob* running_table_export() const;
    void open_chart_window();
    void show_selected_raw_alert();
    // The alert viewers (pelorn_gui_viewers.cpp).
    void show_selected_preview();
    void _on_row_double_click(const QModelIndex& index);
    void _open_alert_preview_window(const RawAlert& alert);
    void _open_raw_alert_window(const Value& alert);
    // Every detection of the selected row's object: list, light curve, track.
    void open_object_history();
    // The chart of the table's rows with this track shown on it.
    void open_chart_with_track(const ObjectTrack& track);

    // Data Transfer folders (data_transfer_folder_load.cpp). A load streams the folder's
    // files into the table as they are read; meanwhile the pump waits and the window takes
    // no input but Cancel. A load asked for while one runs follows it.
    void load_data_transfer_folder();
    void _autoload_latest_data_transfer();
    void _load_data_transfer_folder_locked(const std::filesystem::path& folder, const QString& reason);
    void _load_data_transfer_folder(const std::filesystem::path& folder);
    // Ends the running folder load after the rows it has put in.
    void cancel_folder_load();
    bool folder_load_running() const { return folder_loading_; }

    // State, for the program's other parts and for tests.
    const QueryControls& controls() const { return controls_; }
    // Changes the controls and shows the new values in the entries.
    void set_controls(const QueryControls& controls);
    const std::shared_ptr<MessageQueue>& result_queue() const { return result_queue_; }
    const std::vector<RunningQuery>& running_jobs() const { return running_jobs_; }
    const Value& last_query() const { return last_query_; }
    ResultsTable* results_table() const { return table_; }
    SampLink* samp_link() const { return samp_; }
    std::size_t pending_messages() const { return pending_.size(); }
    // The longest pump pass since the last reset (for the benchmark).
    const std::chrono::steady_clock::duration& slowest_pass() const { return slowest_pass_; }
    void reset_slowest_pass() { slowest_pass_ = {}; }

    // Widgets the rest of the window addresses.
    QLabel* status_label = nullptr;
    QSplitter* main_pane = nullptr;
    LogPane* log = nullptr;
    QToolButton* object_filter_button = nullptr;
    QMenu* object_filter_menu = nullptr;
    QPushButton* btn_load_last_query = nullptr;
    QPushButton* btn_load_data_transfer = nullptr;
    QPushButton* btn_create_data_transfer = nullptr;
    QAction* cancel_transfer_action = nullptr;
    QPushButton* folder_load_cancel_button = nullptr;  // beside the status line while a folder loads  // "Cancel Data Transfer", usable while a job runs
    WrappingButtonBar* button_bar = nullptr;
    QLineEdit* limit_entry = nullptr;
    QLineEdit* days_back_entry = nullptr;
    QLineEdit* mag_limit_entry = nullptr;
    QComboBox* mag_column_combo = nullptr;
    QLineEdit* server_entries[2] = {nullptr, nullptr};  // ztf, lsst
    QLineEdit* topic_entries[2] = {nullptr, nullptr};
    QTableView* tree() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build_ui();
    void _use_windows_classic_style();
    void _build_menu_bar();
    void _build_samp_menu();
    void _build_query_bar(QVBoxLayout* outer);
    void _build_button_bar(QVBoxLayout* outer);
    void _build_connection_frames(QVBoxLayout* outer);
    void _build_main_pane(QVBoxLayout* outer);
    void _log_client_check();
    void _show_controls();
    void _show_object_filter_text();
    void _show_object_filter_checks();
    void _apply_saved_geometry();
    void _schedule_poll(std::chrono::milliseconds delay);
    void _poll_pass();
    void _apply_message(const WorkerMessage& message);
    // `runs` holds each row's run id, in the order of `rows`.
    void _apply_rows(std::vector<CandidateRow>& rows, const std::vector<RunId>& runs);
    void _apply_transfer_message(const WorkerMessage& message);
    void _show_limit_question(const WorkerMessage& message);
    void _apply_done(const WorkerMessage& message);
    void _record_last_query(const std::string& triggered);
    RunningQuery* _running_query(RunId run);
    RowFilterState _current_filters() const;
    void _error_box(const QString& title, const QString& text);
    void _refresh_transfer_cancel_state();
    bool _is_current_transfer(RunId run) const;
    bool _transfer_cancelled() const;
    void _end_transfer_job_for_close();
    void _open_report_in_browser(ReportWindow* window);
    // Runs `body`, reporting a failure instead of letting it out.
    template <typename F>
    void _guarded(const char* where, F&& body);
    std::function<void()> _guard(const char* where, std::function<void()> body);

    AppPaths paths_;
    GuiServices services_;
    std::shared_ptr<MessageQueue> result_queue_;
    std::vector<RunningQuery> running_jobs_;
    RunId next_run_id_ = 0;
    GuiSettings settings_;  // as read at start; the table part seeds the table
    QueryControls controls_;
    DataTransferParams transfer_;
    Value last_query_;
    bool last_query_saved_ = false;
    bool _transfer_running = false;
    bool _data_transfer_autoloaded = false;
    std::unique_ptr<DataTransferJobControl> transfer_job_;
    std::unique_ptr<ReportWriteJob> report_job_;  // while a report is being written
    std::vector<QPointer<ReportWindow>> report_windows_;
    ResultsTable* table_ = nullptr;
    SampLink* samp_ = nullptr;  // the desktop tools' hub; gone after close
    std::deque<WorkerMessage> pending_;
    QTimer* poll_timer_ = nullptr;
    bool polling_ = false;
    bool closing_ = false;
    bool reporting_failure_ = false;
    std::shared_ptr<Event> folder_load_stop_;  // present while a folder load runs; set to end it
    bool folder_load_cancelled_ = false;
    bool folder_loading_ = false;  // from a locked load's start until its buttons are back
    std::deque<std::pair<std::filesystem::path, QString>> queued_folder_loads_;
    bool focus_parked_ = false;                 // the table holds the focus while buttons are locked
    QPointer<QWidget> focus_before_lock_;
    std::map<RunId, RunIntake> run_intake_;     // what each query's rows became, until its "done"
    QPointer<TableExportJob> table_export_;     // while an export runs
    std::chrono::steady_clock::duration slowest_pass_{};
};

// Where the table/log divider goes to give the table room in a split `height` pixels high.
int table_pane_target(int height);

// Sets the window icon: the .ico as the default icon of every window, else the .png for
// this window only; a candidate that fails gives way to the next.
void _setup_window_icon(QWidget& window, const AppPaths& paths);

}  // namespace pelorn
