// PNG pictures of the alert viewers for a reviewer: the sky chart of the broker's sample
// rows (whole sky and zoomed), the preview of a real LSST and a real ZTF alert, and the
// raw data window. Run under a real X server (scripts/screenshot-viewers starts Xvfb).
//   viewer_screenshots <broker-samples folder> <output folder>

#include <QApplication>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "ui/alert_preview_window.h"
#include "ui/dialogs.h"
#include "ui/gui_application.h"
#include "ui/pelorn_gui.h"
#include "ui/raw_data_window.h"
#include "ui/results_table.h"
#include "ui/sky_chart_window.h"

namespace fs = std::filesystem;
using namespace pelorn;

namespace {

// Handed to the window in place of message boxes, which would wait for a click in an unattended
// run. Texts go to stderr, so stdout holds just the result lines of the pictures; a question is
// answered no.
class NoDialogs : public Dialogs {
public:
    void show_error(QWidget*, const QString&, const QString& t) override { std::fprintf(stderr, "error: %s\n", qPrintable(t)); }
    void show_info(QWidget*, const QString&, const QString& t) override { std::fprintf(stderr, "info: %s\n", qPrintable(t)); }
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
};

// Takes the null that newest() returns when no such window is visible and reports it as a failed
// picture, so main can go on to the next one.
bool save(QWidget* window, const fs::path& file) {
    if (!window) {
        std::printf("FAILED %s (no window)\n", file.c_str());
        return false;
    }
    // A window not exposed in time is reported but still pictured: grab() renders the widget
    // itself and does not read the screen. The wait after it runs the event loop, so pending
    // paints get done.
    if (!QTest::qWaitForWindowExposed(window)) std::fprintf(stderr, "not exposed: %s\n", file.c_str());
    QTest::qWait(300);
    const bool ok = window->grab().save(QString::fromStdString(file.string()), "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.c_str());
    return ok;
}

// Children are listed in the order they were added, so the last visible one among siblings is the
// latest. Closed windows are passed over; null when none is visible.
template <typename W>
W* newest(QWidget& parent) {
    W* last = nullptr;
    for (W* w : parent.findChildren<W*>())
        if (w->isVisible()) last = w;
    return last;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: viewer_screenshots <broker-samples folder> <output folder>\n");
        return 2;
    }
    GuiApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const fs::path samples = argv[1], out = argv[2];
    fs::create_directories(out);
    const fs::path project = out / "viewer-project";
    // Settings and logs of an earlier run would change the pictures, so the folder goes before the
    // window is built.
    fs::remove_all(project);
    AppPaths paths;
    paths.PROJECT_ROOT = project;
    paths.RESOURCE_ROOT = PELORN_SOURCE_DIR;
    paths.SETTINGS_FILE = project / "settings" / "pelorn_settings.json";
    paths.APP_LOG_FILE = project / "logs" / "pelorn.log";
    GuiServices services;
    services.dialogs = std::make_shared<NoDialogs>();
    services.autoload_data_transfer = false;
    PelornGUI window(paths, services);
    QueryControls controls = window.controls();
    // Edits a local copy; nothing changes in the window until set_controls.
    controls.days_back.clear();
    for (auto& f : controls.object_filters) f.second = false;
    window.set_controls(controls);
    window.show();

    const auto ztf = read_avro_file(samples / "ztf-transfer-avro/part-3-305711.avro").records;
    const auto lsst = read_avro_file(samples / "lsst-transfer-avro/part-2-918301.avro").records;
    std::vector<CandidateRow> rows;
    for (const Value& a : lsst) rows.push_back({extract_alert_row(a, "fink_uniform_sample_lsst", "lsst"), a});
    for (const Value& a : ztf) rows.push_back({extract_alert_row(a, "fink_sso_ztf_candidates_ztf", "ztf"), a});
    window.results_table()->add_candidate_rows(std::move(rows));

    window.open_chart_window();
    SkyChartWindow* chart = newest<SkyChartWindow>(window);
    bool ok = save(chart, out / "chart-whole-sky.png");
    if (chart) {
        // Zoomed on the ZTF alerts' part of the sky (RA about 17h to 18h, Dec near -10).
        SkyChartCanvas* canvas = chart->canvas();
        const PlotRect p = canvas->plot();
        // Computed once, from the unzoomed view: RA 262 degrees is 262 / 15, about 17.5h. Each of
        // the 14 wheel steps (120 is one notch in Qt) then lands on this same screen point.
        const ScreenPoint at = to_screen(canvas->view(), p, 262, -12);
        for (int i = 0; i < 14; ++i) canvas->on_wheel(QPointF(at.x, at.y), 120);
        // With save() on the left of &&, the picture is taken even after an earlier failure.
        ok = save(chart, out / "chart-zoomed.png") && ok;
        chart->close();
    }

    window._open_alert_preview_window(lsst.at(0));
    ok = save(newest<AlertPreviewWindow>(window), out / "preview-lsst.png") && ok;
    window._open_alert_preview_window(ztf.at(0));
    ok = save(newest<AlertPreviewWindow>(window), out / "preview-ztf.png") && ok;
    window._open_raw_alert_window(lsst.at(0));
    ok = save(newest<RawDataWindow>(window), out / "raw-data.png") && ok;
    return ok ? 0 : 1;
}
