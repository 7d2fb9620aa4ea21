// The main window's HTML report: written from the table off the GUI thread, opened in
// the browser, and shown in its control window with "Save as...".
#include <QApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <QUrl>

#include "report/html_report.h"
#include "transfer/data_transfer_folder.h"
#include "ui/dialogs.h"
#include "ui/pelorn_gui.h"
#include "ui/report_export.h"
#include "ui/report_window.h"
#include "ui/results_table.h"

namespace fs = std::filesystem;

namespace pelorn {

namespace {
QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }
}  // namespace

// The name is fixed, so a new report at this path replaces the previous one, and a report window
// still open from before then refers to the newer file.
fs::path PelornGUI::_default_html_report_path() const {
    return paths_.PROJECT_ROOT / "reports" / "pelorn_report_latest.html";
}

fs::path PelornGUI::_write_html_report(const std::optional<fs::path>& output_path) {
    // report_job_ doubles as the busy mark. It is needed because the event loop below lets the
    // user start this command again before the first call has returned.
    if (report_job_) throw std::runtime_error("another HTML report is still being written");
    const fs::path path = resolve_user_folder(output_path.value_or(_default_html_report_path()));
    fs::create_directories(path.parent_path());

    // The rows are collected before the event loop runs, so sorting or filling the table during
    // the write does not change which rows the report has.
    std::shared_ptr<TableReportEntries> entries = _collect_rows_for_html(*table_);
    report_job_ = std::make_unique<ReportWriteJob>(entries, table_->columns(), path);
    // The window stays usable while the thread writes; the status line follows it.
    const QString before = status_label->text();
    // This nested loop holds the caller here while the window keeps handling events. Other
    // commands can run meanwhile, even the one that closes the window, so a caller has to check
    // closing_ afterwards.
    QEventLoop wait;
    QTimer tick;
    std::size_t shown = 0;
    connect(&tick, &QTimer::timeout, &wait, [&] {
        if (report_job_->finished()) {
            wait.quit();
            return;
        }
        const std::size_t rows = report_job_->rows();
        // The writer takes the entries twice, hence the half: with 100 rows, 50 entries handed out
        // show as 25 and 200 as 100. The minimum keeps the figure from passing the row count.
        const std::size_t done = std::min(rows, report_job_->steps_done() / 2);
        if (done != shown) {
            shown = done;
            status_label->setText(QString("Writing HTML report: %1 of %2 rows ...").arg(done).arg(rows));
        }
    });
    tick.start(50);
    // A job that is already done skips the loop. One that ends just after this check is noticed by
    // the next tick, at most about 50 ms later.
    if (!report_job_->finished()) wait.exec();
    // Emptied before the error check, so that a failed report also leaves the member free for the
    // next one.
    std::unique_ptr<ReportWriteJob> job = std::move(report_job_);
    status_label->setText(before);
    if (const std::string error = job->error(); !error.empty()) throw std::runtime_error(error);
    _log_message("HTML report written: " + path.string());
    return path;
}

void PelornGUI::_export_html_report() {
    // Checked here as well, so that a repeated command gets a log line and not the error box that
    // the exception below would bring.
    if (report_job_) {
        _log_message("An HTML report is still being written; please wait for it.");
        return;
    }
    fs::path path;
    try {
        path = _write_html_report();
    } catch (const std::exception& e) {
        if (closing_) return;  // the window closed while the report was written
        services_.dialogs->show_error(this, "HTML report",
                                      QString("The HTML report could not be created:\n") + QString::fromUtf8(e.what()));
        return;
    }
    // The window may have been closed during the nested loop; then no report window or browser is
    // opened.
    if (closing_) return;

    ReportWindow::Hooks hooks;
    // Failures reach the window's report of unhandled failures.
    hooks.open_in_browser = [this](ReportWindow* w) {
        // _guard returns a callable, and the trailing parentheses run it at once.
        _guard("open_in_browser", [this, w] { _open_report_in_browser(w); })();
    };
    hooks.save_as = [this](ReportWindow* w) {
        _guard("_save_html_report_as", [this, w] { _save_html_report_as(w->report_path(), w); })();
    };
    hooks.info = [this](ReportWindow* w) {
        services_.dialogs->show_info(w, "HTML report",
                                     "This window controls the generated local HTML web page.\n\nUse File > Save as... "
                                     "to save a permanent copy.");
    };
    auto* window = new ReportWindow(path, std::move(hooks), this);
    report_windows_.push_back(window);
    window->show();
    _open_report_in_browser(window);
}

void PelornGUI::_open_report_in_browser(ReportWindow* window) {
    const fs::path& path = window->report_path();
    const QUrl url = QUrl::fromLocalFile(qpath(path));
    // A handler set in services_ takes the place of the desktop's own. For the desktop, true means
    // that the request was passed on, not that the page was displayed.
    const bool opened = services_.open_url ? services_.open_url(url) : QDesktopServices::openUrl(url);
    if (!opened) {
        services_.dialogs->show_error(window, "HTML report",
                                      "The HTML report could not be opened:\nno web browser could be started for " +
                                          url.toString());
        return;
    }
    _log_message("HTML report opened as web page: " + path.string());
}

void PelornGUI::_save_html_report_as(const fs::path& source_path, QWidget* parent) {
    const QString chosen = services_.dialogs->choose_save_file(parent ? parent : this, "Save HTML report",
                                                               qpath(source_path), "HTML file (*.html);;All files (*)",
                                                               "html");
    // An empty name means that no file was chosen, which ends the command without a message.
    if (chosen.isEmpty()) return;
    fs::path target = resolve_user_folder(fs::path(chosen.toStdString()));
    // "report" becomes "report.html", while "report.htm" keeps its own extension.
    if (!target.has_extension()) target += ".html";
    // Throws on failure, so the log line and the message below follow a completed copy.
    copy_report_file(source_path, target);
    _log_message("HTML report saved as: " + target.string());
    services_.dialogs->show_info(parent ? parent : this, "HTML report", "Report saved:\n" + qpath(target));
}

std::vector<ReportWindow*> PelornGUI::report_windows() const {
    std::vector<ReportWindow*> out;
    // Null entries are left out; the others keep their order.
    for (const auto& w : report_windows_)
        if (w) out.push_back(w);
    return out;
}

}  // namespace pelorn
