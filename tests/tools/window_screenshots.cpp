// PNG pictures of the main window for a reviewer: empty, with rows of the broker's
// sample alerts, and with a full log. Run under a real X server (scripts/screenshot
// starts Xvfb) so fonts and styles are those a user sees.
//   window_screenshots <broker-samples folder> <output folder>

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QProgressDialog>
#include <QScreen>
#include <QSplitter>
#include <QTableView>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "ui/dialogs.h"
#include "ui/gui_application.h"
#include "ui/log_pane.h"
#include "ui/pelorn_gui.h"
#include "ui/results_table.h"
#include "ui/samp_link.h"
#include "ui/table_export_job.h"

namespace fs = std::filesystem;

namespace {

class NoDialogs : public pelorn::Dialogs {
public:
    void show_error(QWidget*, const QString&, const QString&) override {}
    void show_info(QWidget*, const QString&, const QString&) override {}
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
};

// The whole screen: menus and dialogs are windows of their own.
bool save_screen(const fs::path& file) {
    QTest::qWait(600);
    const bool ok = QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(file.string()), "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.c_str());
    return ok;
}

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
    auto window = std::make_unique<pelorn::PelornGUI>(paths, services);
    pelorn::_setup_window_icon(*window, paths);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) std::fprintf(stderr, "the window was not exposed\n");
    bool ok = save(*window, out / "window-empty.png");

    const std::pair<const char*, const char*> sources[] = {
        {"ztf-transfer-avro/part-3-305711.avro", "fink_sso_ztf_candidates_ztf"},
        {"lsst-transfer-avro/part-2-918301.avro", "fink_uniform_sample_lsst"}};
    for (const auto& [file, topic] : sources) {
        const std::string survey = std::string(topic).find("ztf") != std::string::npos ? "ztf" : "lsst";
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
    window->main_pane->setSizes({150, 400});
    ok = save(*window, out / "window-log-full.png") && ok;

    window->resize(700, 720);
    ok = save(*window, out / "window-narrow.png") && ok;

    // The File menu open, then a large table export running with its progress dialog.
    window->resize(1200, 760);
    window->main_pane->setSizes({500, 150});
    QMenu* file_menu = window->menuBar()->actions().at(0)->menu();
    file_menu->popup(window->mapToGlobal(window->menuBar()->geometry().bottomLeft()));
    ok = save_screen(out / "window-file-menu.png") && ok;
    file_menu->close();

    // The SAMP menu (connected when a hub runs for this HOME), then the row menu of a selected row.
    pelorn::SampLink* samp = window->samp_link();
    if (QFile::exists(pelorn::samp_lock_file_path()))
        for (int i = 0; i < 100 && samp->client()->state() != pelorn::SampClient::State::connected; ++i) QTest::qWait(50);
    QMenu* samp_menu = samp->menu();
    const QRect samp_title = window->menuBar()->actionGeometry(samp_menu->menuAction());
    samp_menu->popup(window->menuBar()->mapToGlobal(samp_title.bottomLeft()));
    ok = save_screen(out / "window-samp-menu.png") && ok;
    samp_menu->close();
    pelorn::ResultsTable* table = window->results_table();
    table->select_row_ids({table->row_ids_in_order().at(2)});
    std::unique_ptr<QMenu> row_menu = table->build_row_menu();
    row_menu->popup(table->tree()->viewport()->mapToGlobal(QPoint(200, 60)));
    ok = save_screen(out / "window-row-menu.png") && ok;
    row_menu->close();
    pelorn::TableExportSnapshot many = pelorn::snapshot_table_for_export(*window->results_table()->model(),
                                                                         window->results_table()->display_order());
    const std::size_t sample_rows = many.rows.size();
    for (std::size_t i = 0; many.rows.size() < 400000; ++i) many.rows.push_back(many.rows[i % sample_rows]);
    auto* job = new pelorn::TableExportJob(window.get(), std::move(many), out / "project" / "large.vot",
                                           pelorn::TableExportFormat::votable, nullptr);
    QTest::qWait(1500);
    ok = save_screen(out / "window-export-progress.png") && ok;
    job->cancel();
    QTest::qWait(500);
    return ok ? 0 : 1;
}
