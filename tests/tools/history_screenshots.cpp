// PNG pictures of the object history for a reviewer: the light curve of an asteroid seen
// by both surveys (the LSST sample's 2020 SJ88 with detections around it), the track of
// its detections on the sky chart, and a real ZTF alert with its own previous candidates.
// Run under a real X server (scripts/screenshot-history starts Xvfb).
//   history_screenshots <broker-samples folder> <output folder>

#include <QApplication>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "ui/dialogs.h"
#include "ui/gui_application.h"
#include "ui/object_history_window.h"
#include "ui/pelorn_gui.h"
#include "ui/results_table.h"
#include "ui/sky_chart_window.h"

namespace fs = std::filesystem;
using namespace pelorn;

namespace {

// Prints messages to stderr and answers no to questions, so no modal box waits for a click that
// never comes.
class NoDialogs : public Dialogs {
public:
    void show_error(QWidget*, const QString&, const QString& t) override { std::fprintf(stderr, "error: %s\n", qPrintable(t)); }
    void show_info(QWidget*, const QString&, const QString& t) override { std::fprintf(stderr, "info: %s\n", qPrintable(t)); }
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
};

// Writes a picture of the window as PNG and says whether that worked. A null window counts as a
// failure, so the result of newest() can be passed straight in. A window not exposed in time is
// only noted, and the picture is still tried.
bool save(QWidget* window, const fs::path& file) {
    if (!window) {
        std::printf("FAILED %s (no window)\n", file.c_str());
        return false;
    }
    if (!QTest::qWaitForWindowExposed(window)) std::fprintf(stderr, "not exposed: %s\n", file.c_str());
    // Runs the event loop for a moment so that pending layout and painting can finish before the
    // grab.
    QTest::qWait(300);
    const bool ok = window->grab().save(QString::fromStdString(file.string()), "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.c_str());
    return ok;
}

template <typename W>
W* newest(QWidget& parent) {
    // The last visible match among the children wins; closed windows that still hang under the
    // parent are passed over. Stays null when none is visible.
    W* last = nullptr;
    for (W* w : parent.findChildren<W*>())
        if (w->isVisible()) last = w;
    return last;
}

// Detection k of 2020 SJ88 over three weeks before the LSST sample's alert at (`ra_end`,
// `dec_end`): ZTF g/r and LSST g/r/i, a slow fading with a rotation wobble, moving steadily
// towards where the sample saw it.
CandidateRow sj88(int k, double ra_end, double dec_end) {
    // Steps of 0.9 day with an offset of 0, 0.02 or 0.04: k = 0 gives 61084 and k = 23 gives 61084
    // + 20.7 + 0.04 = 61104.74.
    const double mjd = 61084 + 0.9 * k + 0.02 * (k % 3);
    const double mag = 20.6 + 0.02 * k + 0.25 * std::sin(k * 1.3);
    // The offset shrinks with k: 2.88 and 1.20 degrees at k = 0, 0.12 and 0.05 at k = 23, one step
    // short of the end point.
    const double ra = ra_end + 0.12 * (24 - k), dec = dec_end + 0.05 * (24 - k);
    const std::int64_t id = 7000000000 + k;
    // Two detections in three take the ZTF form: for k from 0 to 23 that makes 16 ZTF alerts and 8
    // LSST ones.
    if (k % 3 != 2) {
        // The ZTF form wants a Julian date, which is the MJD plus 2400000.5: 61084 becomes
        // 2461084.5. Even k gets fid 1, odd k gets fid 2 and is 0.3 mag brighter.
        Value alert = make_map({{"objectId", Value::text("ZTF26sj88x" + std::to_string(k))},
                                {"ssnamenr", Value::text("2020 SJ88")},
                                {"candid", Value::integer(id)},
                                {"candidate", make_map({{"jd", Value::real(mjd + 2400000.5)},
                                                        {"fid", Value::integer(1 + k % 2)},
                                                        {"magpsf", Value::real(mag - 0.3 * (k % 2))},
                                                        {"sigmapsf", Value::real(0.08 + 0.01 * (k % 4))},
                                                        {"ra", Value::real(ra)},
                                                        {"dec", Value::real(dec)}})}});
        return {extract_alert_row(alert, "fink_sso_ztf_candidates_ztf", "ztf"), alert};
    }
    static const char* kBands[] = {"g", "r", "i"};
    // The LSST form carries a flux in nJy, from m = 31.4 - 2.5 log10(flux): magnitude 21.4 would
    // give 10^4 = 10000. Only k = 2, 5, 8 and so on come here, so k / 3 % 3 walks through g, r, i
    // in turn.
    const double flux = std::pow(10.0, (31.4 - mag) / 2.5);
    Value alert = make_map({{"diaSourceId", Value::integer(id)},
                            {"ssSource", make_map({{"designation", Value::text("2020 SJ88")}})},
                            {"diaSource", make_map({{"midpointMjdTai", Value::real(mjd)},
                                                    {"band", Value::text(kBands[k / 3 % 3])},
                                                    {"psfFlux", Value::real(flux)},
                                                    {"psfFluxErr", Value::real(flux * 0.05)},
                                                    {"ra", Value::real(ra)},
                                                    {"dec", Value::real(dec)}})},
                            {"ra", Value::real(ra)},
                            {"dec", Value::real(dec)}});
    return {extract_alert_row(alert, "fink_sso_lsst", "lsst"), alert};
}

}  // namespace

// Fills one results table, opens the history of chosen rows and saves four pictures. Returns 2 on
// missing arguments, 1 when a picture failed and 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: history_screenshots <broker-samples folder> <output folder>\n");
        return 2;
    }
    GuiApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const fs::path samples = argv[1], out = argv[2];
    fs::create_directories(out);
    const fs::path project = out / "history-project";
    // Starts from an empty project folder, so settings and logs of an earlier run have no
    // influence. Pictures already in the output folder stay until overwritten.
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
    controls.days_back.clear();
    for (auto& f : controls.object_filters) f.second = false;
    window.set_controls(controls);
    window.show();

    const auto ztf = read_avro_file(samples / "ztf-transfer-avro/part-3-305711.avro").records;
    const auto lsst = read_avro_file(samples / "lsst-transfer-avro/part-2-918301.avro").records;
    // The order matters, because rows are selected by number below: the LSST records come first,
    // then the ZTF records, then the 24 made-up detections.
    std::vector<CandidateRow> rows;
    for (const Value& a : lsst) rows.push_back({extract_alert_row(a, "fink_uniform_sample_lsst", "lsst"), a});
    for (const Value& a : ztf) rows.push_back({extract_alert_row(a, "fink_sso_ztf_candidates_ztf", "ztf"), a});
    // The same record as table row 6, so the made-up track leads to the position of the alert
    // whose history is opened first.
    const Value& seen = lsst.at(6).get("diaSource");
    for (int k = 0; k < 24; ++k) rows.push_back(sj88(k, seen.get("ra").as_float(), seen.get("dec").as_float()));
    window.results_table()->add_candidate_rows(std::move(rows));
    QTableView* tree = window.results_table()->tree();

    bool ok = true;
    tree->selectRow(6);  // the LSST sample's 2020 SJ88
    window.open_object_history();
    ObjectHistoryWindow* history = newest<ObjectHistoryWindow>(window);
    // save() stands left of && so that it runs even after an earlier picture failed.
    ok = save(history, out / "history-both-surveys.png") && ok;
    if (history) {
        // The button is found by its text. If no button has that text, nothing is clicked and the
        // next save() has no chart to take.
        for (QPushButton* b : history->findChildren<QPushButton*>())
            if (b->text() == "Show track") b->click();
        ok = save(newest<SkyChartWindow>(window), out / "history-track.png") && ok;
        if (SkyChartWindow* chart = newest<SkyChartWindow>(window)) chart->close();
        history->close();
    }

    // Row lsst.size() + 30 is ztf[30], as the ZTF records follow the LSST ones.
    tree->selectRow(static_cast<int>(lsst.size()) + 30);  // a ZTF alert with 54 previous candidates
    window.open_object_history();
    ok = save(newest<ObjectHistoryWindow>(window), out / "history-ztf-alert.png") && ok;
    tree->selectRow(0);  // an LSST alert with 345 previous sources and forced photometry
    window.open_object_history();
    // The ZTF history is still open here, so this relies on newest() taking the last visible child
    // and not the first.
    ok = save(newest<ObjectHistoryWindow>(window), out / "history-lsst-alert.png") && ok;
    return ok ? 0 : 1;
}
