// PNG pictures of the main window for a reviewer: empty, with rows of the broker's
// sample alerts, and with a full log. Run under a real X server (scripts/screenshot
// starts Xvfb) so fonts and styles are those a user sees.
//   window_screenshots <broker-samples folder> <output folder>

#include <QApplication>
#include <QPushButton>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QProgressDialog>
#include <QScreen>
#include <QSplitter>
#include <QTimer>
#include <QTableView>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "ui/dialogs.h"
#include "ui/gui_application.h"
#include "ui/log_pane.h"
#include "ui/pelorn_gui.h"
#include "ui/report_window.h"
#include "ui/results_table.h"
#include "ui/widget_tooltip.h"
#include "ui/wrapping_button_bar.h"
#include "ui/samp_link.h"
#include "ui/table_export_job.h"

namespace fs = std::filesystem;

namespace {

// Keeps the run from stopping at a message box nobody would close. Messages are dropped and a
// question is answered no.
class NoDialogs : public pelorn::Dialogs {
public:
    void show_error(QWidget*, const QString&, const QString&) override {}
    void show_info(QWidget*, const QString&, const QString&) override {}
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
};

// The whole screen: menus and dialogs are windows of their own.
bool save_screen(const fs::path& file) {
    // The wait runs the event loop, so a menu or dialog just opened is drawn before the screen is
    // read.
    QTest::qWait(600);
    const bool ok = QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(file.string()), "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.c_str());
    return ok;
}

// Renders this one widget with its child widgets. Popup menus and dialogs are not in the picture;
// save_screen takes those.
bool save(QWidget& window, const fs::path& file) {
    QTest::qWait(600);  // the divider restore and its check run first
    const bool ok = window.grab().save(QString::fromStdString(file.string()), "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: window_screenshots <broker-samples folder> <output folder>\n");
        return 2;
    }
    pelorn::GuiApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const fs::path samples = argv[1], out = argv[2];
    fs::create_directories(out);
    const fs::path project = out / "project";
    // Starts without the settings, logs and transfer folders of an earlier run. The recursive copy
    // near the end also relies on this, as it fails on files that already exist.
    fs::remove_all(project);

    pelorn::AppPaths paths;
    paths.PROJECT_ROOT = project;
    paths.RESOURCE_ROOT = PELORN_SOURCE_DIR;
    paths.SETTINGS_FILE = project / "settings" / "pelorn_settings.json";
    paths.APP_LOG_FILE = project / "logs" / "pelorn.log";
    paths.APP_ICON_ICO = fs::path(PELORN_SOURCE_DIR) / "assets" / "fink-logo.ico";
    paths.APP_ICON_PNG = fs::path(PELORN_SOURCE_DIR) / "assets" / "fink-logo.png";
    pelorn::GuiServices services;
    services.dialogs = std::make_shared<NoDialogs>();
    services.autoload_data_transfer = false;
    services.open_url = [](const QUrl&) { return true; };  // no browser for pictures
    // A portal that takes the connection and never answers keeps a job running.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one at bind; getsockname then writes the chosen
    // port back into the same struct, from which the portal address is built.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // No accept() is needed: the kernel completes connections into the backlog by itself, so a
    // client connects, sends its request and waits for an answer. The socket must stay open until
    // the transfer job has been pictured and cancelled.
    listen(silent, 4);
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    services.transfer_job.portal_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    auto window = std::make_unique<pelorn::PelornGUI>(paths, services);
    pelorn::_setup_window_icon(*window, paths);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) std::fprintf(stderr, "the window was not exposed\n");
    bool ok = save(*window, out / "window-empty.png");

    const std::pair<const char*, const char*> sources[] = {
        {"ztf-transfer-avro/part-3-305711.avro", "fink_sso_ztf_candidates_ztf"},
        {"lsst-transfer-avro/part-2-918301.avro", "fink_uniform_sample_lsst"}};
    for (const auto& [file, topic] : sources) {
        // The survey follows from the topic name: "fink_sso_ztf_candidates_ztf" contains "ztf" and
        // gives ztf, "fink_uniform_sample_lsst" does not and gives lsst.
        const std::string survey = std::string(topic).find("ztf") != std::string::npos ? "ztf" : "lsst";
        // The rows enter through the window's result queue as worker messages: a status, one
        // message per alert, then done with the count. This loop does not run the event loop
        // itself; the wait in save() below gives the window its time to work through them.
        window->result_queue()->put(pelorn::WorkerMessage::status(survey, "Reading the sample alerts ..."));
        std::int64_t count = 0;
        for (const pelorn::Value& alert : pelorn::read_avro_file(samples / file).records) {
            ++count;
            pelorn::AlertRow row = pelorn::extract_alert_row(alert, topic, survey);
            auto [asteroid, reason] = pelorn::is_asteroid_like(alert, topic);
            row.set("asteroid", asteroid ? "yes" : "no");
            row.set("reason", reason);
            window->result_queue()->put(pelorn::WorkerMessage::row_message(survey, row, alert));
        }
        window->result_queue()->put(pelorn::WorkerMessage::done(survey, count));
    }
    ok = save(*window, out / "window-rows.png") && ok;

    for (int i = 1; i <= 60; ++i)
        window->_log_message("[ZTF] Status " + std::to_string(i) + ": polled 24 times, 3 matching alerts so far.");
    window->_log_message("Error: Subscribed topic not available: nope: Broker: Unknown topic or partition");
    window->show_table_area();
    // Splitter sizes act as proportions: when 150 and 400 do not add up to the room there is, Qt
    // scales both.
    window->main_pane->setSizes({150, 400});
    ok = save(*window, out / "window-log-full.png") && ok;

    window->resize(760, 720);
    ok = save(*window, out / "window-narrow-760.png") && ok;
    window->resize(700, 720);
    ok = save(*window, out / "window-narrow.png") && ok;

    // A button's tooltip, as the screen shows it (it is a window of its own).
    window->resize(1240, 720);
    QTest::qWait(300);
    // findChild gives the first match or null. Without a button or its tooltip this picture is
    // left out and the result stays as it was.
    if (auto* button = window->button_bar->findChild<QPushButton*>()) {
        if (auto* tip = button->findChild<pelorn::WidgetTooltip*>()) {
            tip->_show();
            QTest::qWait(300);
            // Both rectangles are in screen coordinates, as the grab below needs. An empty QRect
            // adds nothing to the union, so a missing tip leaves just the window's frame. The
            // height is then capped: an area 720 high yields its top 360.
            const QRect area = window->frameGeometry().united(tip->tip() ? tip->tip()->geometry() : QRect());
            const bool shot = QGuiApplication::primaryScreen()
                                  ->grabWindow(0, area.x(), area.y(), area.width(), std::min(area.height(), 360))
                                  .save(QString::fromStdString((out / "window-tooltip.png").string()), "PNG");
            std::printf("%s %s\n", shot ? "wrote" : "FAILED", (out / "window-tooltip.png").c_str());
            ok = shot && ok;
            tip->_hide();
        }
    }
    // The File menu open, then a large table export running with its progress dialog.
    window->resize(1200, 760);
    window->main_pane->setSizes({500, 150});
    // The File menu is taken by position, so it must stay first in the menu bar; the transfer
    // pictures below count on that too. popup() returns at once, where exec() would block until
    // the menu closed and no picture could be taken.
    QMenu* file_menu = window->menuBar()->actions().at(0)->menu();
    file_menu->popup(window->mapToGlobal(window->menuBar()->geometry().bottomLeft()));
    ok = save_screen(out / "window-file-menu.png") && ok;
    file_menu->close();

    // The SAMP menu (connected when a hub runs for this HOME), then the row menu of a selected row.
    pelorn::SampLink* samp = window->samp_link();
    // Waits for the connection only when a hub's lock file exists, at most 100 times 50 ms, so
    // about 5 s. The menu is pictured either way, in whatever state the link has reached.
    if (QFile::exists(pelorn::samp_lock_file_path()))
        for (int i = 0; i < 100 && samp->client()->state() != pelorn::SampClient::State::connected; ++i) QTest::qWait(50);
    QMenu* samp_menu = samp->menu();
    // actionGeometry is relative to the menu bar, so the menu bar maps it to the screen. The File
    // menu above starts from the bar's own geometry, which is relative to the window.
    const QRect samp_title = window->menuBar()->actionGeometry(samp_menu->menuAction());
    samp_menu->popup(window->menuBar()->mapToGlobal(samp_title.bottomLeft()));
    ok = save_screen(out / "window-samp-menu.png") && ok;
    samp_menu->close();
    pelorn::ResultsTable* table = window->results_table();
    // Picks the third row; at() throws when the table holds fewer, so the sample alerts must have
    // arrived by now.
    table->select_row_ids({table->row_ids_in_order().at(2)});
    // The menu belongs to this pointer, which has to outlive the picture.
    std::unique_ptr<QMenu> row_menu = table->build_row_menu();
    row_menu->popup(table->tree()->viewport()->mapToGlobal(QPoint(200, 60)));
    ok = save_screen(out / "window-row-menu.png") && ok;
    row_menu->close();
    pelorn::TableExportSnapshot many = pelorn::snapshot_table_for_export(*window->results_table()->model(),
                                                                         window->results_table()->display_order());
    const std::size_t sample_rows = many.rows.size();
    // Repeats the sample rows in turn up to 400000, so that the export is still running when its
    // picture is taken. With 30 sample rows, row 30 is a copy of row 0 and row 60 again of row 0.
    for (std::size_t i = 0; many.rows.size() < 400000; ++i) many.rows.push_back(many.rows[i % sample_rows]);
    auto* job = new pelorn::TableExportJob(window.get(), std::move(many), out / "project" / "large.vot",
                                           pelorn::TableExportFormat::votable, nullptr);
    // Gives the export time to get going and its dialog time to show.
    QTest::qWait(1500);
    ok = save_screen(out / "window-export-progress.png") && ok;
    // Cancelled once pictured; the wait lets the event loop handle the cancellation before the
    // table is emptied for the next picture.
    job->cancel();
    QTest::qWait(500);
    // A Data Transfer job under way: its buttons locked, Cancel offered in the File menu.
    window->resize(1240, 720);
    window->results_table()->_clear_table_rows();
    window->main_pane->setSizes({400, 200});
    // The job talks to the silent socket set up at the start, so it is still waiting for an answer
    // while both pictures below are taken, and has to be ended by the cancel call after them.
    window->start_data_transfer_job();
    ok = save(*window, out / "window-transfer-running.png") && ok;
    window->menuBar()->actions().front()->menu()->popup(window->mapToGlobal(QPoint(4, 24)));
    QTest::qWait(300);
    // Renders the menu widget alone, so the rough popup position above does not affect the
    // picture.
    const QImage menu = window->menuBar()->actions().front()->menu()->grab().toImage();
    ok = menu.save(QString::fromStdString((out / "window-transfer-menu.png").string()), "PNG") && ok;
    window->menuBar()->actions().front()->menu()->hide();
    window->cancel_data_transfer_job();
    QTest::qWait(300);

    // A folder load under way: the status line, its Cancel button, the locked menus. The
    // sample's files copied many times keep it busy long enough for a picture.
    {
        const fs::path busy = out / "busy-folder";
        fs::remove_all(busy);
        fs::create_directories(busy);
        int n = 0;
        // The counter runs on across the copies, so no name repeats: with 3 files in the sample,
        // the second copy starts at part-3.parquet. copy_file would throw on a name already taken.
        for (int copy = 0; copy < 400; ++copy)
            for (const auto& entry : fs::directory_iterator(samples / "ftransfer_lsst_2026-03-27_750709"))
                fs::copy_file(entry.path(), busy / ("part-" + std::to_string(n++) + ".parquet"));
        bool grabbed = false;
        QTimer during;
        // The load call below returns only when the load is over, so the picture must come from
        // this timer, firing while the load lets events through. Ticks before the load runs are
        // ignored, and the flag keeps later ticks from taking a second picture.
        QObject::connect(&during, &QTimer::timeout, [&] {
            if (grabbed || !window->folder_load_running()) return;
            grabbed = true;
            const bool saved = window->grab().save(QString::fromStdString((out / "window-folder-loading.png").string()), "PNG");
            std::printf("%s %s\n", saved ? "wrote" : "FAILED", (out / "window-folder-loading.png").c_str());
        });
        during.start(150);
        window->_load_data_transfer_folder_locked(busy, "Loading Data Transfer: busy-folder ...");
        during.stop();
        // A load that ended before a tick caught it leaves no picture, and that counts as a
        // failure.
        ok = grabbed && ok;
        // Leaves the table empty, so the next picture shows the rows of the transfer folder alone.
        window->results_table()->_clear_table_rows();
        fs::remove_all(busy);
    }

    // A loaded Data Transfer folder (the newest of the project, no dialog).
    const fs::path transfer = "ftransfer_lsst_2026-03-27_750709";
    // Placed under the project root, where the load below looks for it. The project folder itself
    // must exist by now, since the copy creates only the last folder of its target path.
    fs::copy(samples / transfer, project / transfer, fs::copy_options::recursive);
    window->_clear_object_filters();
    window->load_data_transfer_folder();
    ok = save(*window, out / "window-transfer-loaded.png") && ok;

    // The report of that table and its window.
    window->_export_html_report();
    // The export hands back no window, so success is judged by the list of report windows; the
    // last entry is taken as the one just opened. An empty list fails the run.
    if (!window->report_windows().empty()) {
        pelorn::ReportWindow* report = window->report_windows().back();
        if (!QTest::qWaitForWindowExposed(report)) std::fprintf(stderr, "the report window was not exposed\n");
        ok = save(*report, out / "report-window.png") && ok;
    } else {
        ok = false;
    }
    close(silent);
    return ok ? 0 : 1;
}
