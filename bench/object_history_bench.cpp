// Object history benchmark: a results table of a million rows (the broker's real samples
// with fresh identifiers) holding one asteroid with ten thousand detections of both surveys
// spread over a year; the "Object history" command up to the painted light curve, then
// repaints while the curve is dragged across, offscreen.
//   object_history_bench [--rows N] [--detections N] [--pans N] [--screenshot FILE]
// The last line reads "object history: <O> ms to open, <R> ms worst repaint".

#include <QApplication>
#include <QTableView>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <time.h>

#include "app/app_paths.h"
#include "bench/alert_copies.h"
#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "model/value_format.h"
#include "ui/dialogs.h"
#include "ui/object_history_window.h"
#include "ui/pelorn_gui.h"
#include "ui/results_table.h"

using namespace pelorn;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so a change of system time cannot distort an interval.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// CPU time of this thread: on a shared, loaded machine the wall clock also counts the
// time other programs held the cores.
double cpu_ms() {
    timespec t{};
    // Only the difference between two calls on the same thread means anything. Work done by other
    // threads is not in it.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Stands in for modal boxes, which would wait for an answer nobody gives in an unattended run.
// Messages go to stderr so that a failure still shows, and each question is answered no.
class NoDialogs : public Dialogs {
public:
    void show_error(QWidget*, const QString&, const QString& text) override {
        std::fprintf(stderr, "error box: %s\n", text.toStdString().c_str());
    }
    void show_info(QWidget*, const QString&, const QString& text) override {
        std::fprintf(stderr, "box: %s\n", text.toStdString().c_str());
    }
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
};

// Finds which member holds the alert's source identifier, as a path for with_member to overwrite.
// The first integer found wins; the last path is the fallback and is returned without a test.
std::vector<std::string> id_path_of(const Value& alert) {
    if (alert.get("diaSourceId").is_int()) return {"diaSourceId"};
    if (alert.get("diaSource").get("diaSourceId").is_int()) return {"diaSource", "diaSourceId"};
    if (alert.get("candid").is_int()) return {"candid"};
    return {"candidate", "candid"};
}

// Detection k of the asteroid: alternately ZTF and LSST, a slow brightening with a
// rotation wobble, moving along a line in the sky.
CandidateRow detection(std::size_t k, std::size_t count) {
    // Spreads the detections evenly over 365 days: number 5000 of 10000 falls on 61182.5, and the
    // last stays just short of 61365.
    const double mjd = 61000 + 365.0 * static_cast<double>(k) / static_cast<double>(count);
    // Magnitudes fall as the object brightens, here from 19.5 towards 18.0. The sine adds up to
    // 0.3 either way and repeats about every nine detections.
    const double mag = 19.5 - 1.5 * static_cast<double>(k) / static_cast<double>(count) +
                       0.3 * std::sin(static_cast<double>(k) * 0.7);
    // Each detection moves 0.001 degrees in ra and 0.0004 in dec, so 10000 of them run from (150,
    // 10) to almost (160, 14).
    const double ra = 150 + 0.01 * static_cast<double>(k) / 10, dec = 10 + 0.004 * static_cast<double>(k) / 10;
    // Starts at 8000000000 while the filler rows start at 9000000000, so the two ranges stay apart
    // for any count below a thousand million.
    const std::int64_t id = 8000000000 + static_cast<std::int64_t>(k);
    if (k % 2 == 0) {
        // The objectId differs in each detection; ssnamenr is what ties them to one asteroid. As k
        // is even here, k / 2 counts the ZTF detections and fid cycles 1, 2, 3 for k = 0, 2, 4.
        // The date is stored as a Julian date, hence the added 2400000.5.
        Value alert = make_map({{"objectId", Value::text("ZTF24bench" + std::to_string(k))},
                                {"ssnamenr", Value::text("2024 AB17")},
                                {"candid", Value::integer(id)},
                                {"candidate", make_map({{"jd", Value::real(mjd + 2400000.5)},
                                                        {"fid", Value::integer(1 + static_cast<int>(k / 2 % 3))},
                                                        {"magpsf", Value::real(mag)},
                                                        {"sigmapsf", Value::real(0.05 + 0.02 * (k % 5))},
                                                        {"ra", Value::real(ra)},
                                                        {"dec", Value::real(dec)}})}});
        return {extract_alert_row(alert, "bench", "ztf"), alert};
    }
    // For odd k, k / 2 counts the LSST detections: k = 1 gives u, 3 gives g, 11 gives y, and 13
    // starts again at u.
    static const char* kBands[] = {"u", "g", "r", "i", "z", "y"};
    // Inverts mag = 31.4 - 2.5 log10(flux), so that both surveys follow one brightness curve:
    // magnitude 18.9 becomes a flux of 100000.
    const double flux = std::pow(10.0, (31.4 - mag) / 2.5);
    // Carries the same designation as the ZTF branch, so both surveys belong to one object. The
    // date goes in as MJD without conversion.
    Value alert = make_map({{"diaSourceId", Value::integer(id)},
                            {"ssSource", make_map({{"designation", Value::text("2024 AB17")}})},
                            {"diaSource", make_map({{"midpointMjdTai", Value::real(mjd)},
                                                    {"band", Value::text(kBands[k / 2 % 6])},
                                                    {"psfFlux", Value::real(flux)},
                                                    {"psfFluxErr", Value::real(flux * 0.04)},
                                                    {"ra", Value::real(ra)},
                                                    {"dec", Value::real(dec)}})},
                            {"ra", Value::real(ra)},
                            {"dec", Value::real(dec)}});
    return {extract_alert_row(alert, "bench", "lsst"), alert};
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t total = 1000000, detections = 10000, pans = 40;
    std::string screenshot;
    for (int i = 1; i < argc; ++i) {
        // The bound test comes before ++i reads the value, so an option at the very end without
        // one is ignored.
        if (!std::strcmp(argv[i], "--rows") && i + 1 < argc) total = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--detections") && i + 1 < argc) detections = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--pans") && i + 1 < argc) pans = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--screenshot") && i + 1 < argc) screenshot = argv[++i];
    }
    // At least one, because the row spacing below divides by it, and no more than the table has
    // rows: --rows 500 alone gives 500 detections.
    detections = std::max<std::size_t>(1, std::min(detections, total));
    // Must precede QApplication, which picks its platform when constructed. The final 0 keeps a
    // platform already set in the environment.
    if (screenshot.empty()) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const char* fx = std::getenv("PELORN_FIXTURES");
    const std::filesystem::path fixtures = fx ? fx : PELORN_SOURCE_DIR "/tests/fixtures";
    // Decoded once, ahead of all timing; the filler rows cycle through these pairs.
    std::vector<std::pair<AlertRow, Value>> samples;
    for (const auto& [file, survey] : {std::pair{"ztf-transfer-avro/part-3-305711.avro", "ztf"},
                                       std::pair{"lsst-transfer-avro/part-2-918301.avro", "lsst"}})
        for (Value& alert : read_avro_file(fixtures / file).records)
            samples.emplace_back(extract_alert_row(alert, "t", survey), alert);

    // The process id in the name keeps simultaneous runs out of each other's settings and logs.
    const std::filesystem::path project =
        std::filesystem::temp_directory_path() / ("pelorn-history-bench-" + std::to_string(getpid()));
    AppPaths paths;
    paths.PROJECT_ROOT = project;
    paths.RESOURCE_ROOT = PELORN_SOURCE_DIR;
    paths.SETTINGS_FILE = project / "settings" / "pelorn_settings.json";
    paths.APP_LOG_FILE = project / "logs" / "pelorn.log";
    GuiServices services;
    services.dialogs = std::make_shared<NoDialogs>();
    services.autoload_data_transfer = false;
    int status = 0;
    {
        // Lives in an inner block so that the window is destroyed before its project folder is
        // deleted at the end.
        PelornGUI gui(paths, services);
        // This is a copy: the changes reach the window only through set_controls, which comes
        // before any row is added.
        QueryControls controls = gui.controls();
        controls.days_back.clear();
        for (auto& f : controls.object_filters) f.second = false;
        gui.set_controls(controls);
        gui.show();
        app.processEvents();

        // The table, filled outside the timing: the object's detections spread evenly.
        const auto fill0 = Clock::now();
        ResultsTable& table = *gui.results_table();
        // With the defaults every is 100, so the object takes rows 0, 100, 200 up to 999900.
        // Chunks limit how many rows are held outside the table at once.
        const std::size_t every = total / detections, chunk = 10000;
        std::size_t made = 0;
        for (std::size_t start = 0; start < total; start += chunk) {
            std::vector<CandidateRow> rows;
            for (std::size_t i = start; i < std::min(total, start + chunk); ++i) {
                // The second test matters when the division leaves a remainder: 25 rows and 10
                // detections give a spacing of 2, so rows 20, 22 and 24 become filler.
                if (i % every == 0 && made < detections) {
                    rows.push_back(detection(made++, detections));
                    continue;
                }
                const auto& [row, alert] = samples[i % samples.size()];
                // The row index makes each identifier unique; otherwise the cycled samples would
                // be dropped by the table's duplicate check.
                rows.push_back({row, bench::with_member(alert, id_path_of(alert), 0,
                                                        Value::integer(static_cast<std::int64_t>(9000000000 + i)))});
            }
            table.add_candidate_rows(std::move(rows));
        }
        // Handles events queued by the fill now, so that they are not charged to the timings
        // below.
        app.processEvents();
        std::printf("table: %zu rows (%zu of the object) in %.0f ms\n", table.row_count(), made, ms_since(fill0));

        // The part of opening that scans the table, alone.
        const auto s0 = Clock::now();
        const double s0_cpu = cpu_ms();
        // The name must match the designation written by detection(), or nothing is found.
        const std::size_t found = table_detections_of(*table.model(), "2024 AB17").size();
        std::printf("%-40s %9.1f ms (%.1f ms CPU; %zu detections)\n", "scan of the table for the object", ms_since(s0),
                    cpu_ms() - s0_cpu, found);

        // The command to the painted light curve, from the object's middle detection.
        const int middle = static_cast<int>(every * (made / 2));
        // With the defaults this is row 500000, which was filled with detection 5000.
        table.tree()->selectRow(middle);
        const auto t0 = Clock::now();
        const double t0_cpu = cpu_ms();
        gui.open_object_history();
        ObjectHistoryWindow* window = nullptr;
        // Painting happens through the event loop, so events are pumped until the curve reports
        // its first paint. The window is looked up among the main window's children until it
        // appears.
        while (!window || window->curve()->paint_count() == 0) {
            app.processEvents();
            if (!window)
                for (ObjectHistoryWindow* w : gui.findChildren<ObjectHistoryWindow*>()) window = w;
            // Gives up after a minute instead of hanging.
            if (ms_since(t0) > 60000) break;
        }
        const double open_ms = ms_since(t0), open_cpu = cpu_ms() - t0_cpu;
        // The loop ends on a paint or on the time limit; the repeated condition tells which.
        if (!window || window->curve()->paint_count() == 0) {
            std::fprintf(stderr, "object_history_bench: the light curve did not paint\n");
            return 1;
        }
        LightCurveCanvas* curve = window->curve();
        std::printf("%-40s %9zu\n", "detections listed", window->table_detections().size());
        std::printf("%-40s %9.1f ms (%.1f ms CPU)\n", "command to painted light curve", open_ms, open_cpu);

        // A drag across the whole curve and back, a few pixels per motion, then a zoom in
        // and a drag of the zoomed view.
        std::vector<double> repaints;
        const PlotRect p = curve->plot();
        // The middle of the plot, so that the press and the wheel steps land inside it.
        const QPointF start((p.left + p.right) / 2, (p.top + p.bottom) / 2);
        std::vector<double> repaint_cpu;
        auto repaint = [&] {
            const auto t = Clock::now();
            const double c = cpu_ms();
            // repaint() paints before it returns, whereas update() would only queue a paint that
            // could merge with others. Each motion thus gives exactly one sample.
            curve->repaint();
            repaints.push_back(ms_since(t));
            repaint_cpu.push_back(cpu_ms() - c);
        };
        // The first round drags the full view, the second the view zoomed by the wheel steps that
        // end the first. With 40 pans that makes 80 repaints.
        for (int round = 0; round < 2; ++round) {
            curve->on_press(start);
            for (std::size_t k = 1; k <= pans; ++k) {
                // Offsets are from the press point, not the previous motion. With 40 pans, dx
                // climbs by 8 to 160 at k = 20, switches to -152 at k = 21 and returns to 0 at k =
                // 40.
                const double dx = (k <= pans / 2 ? 1.0 : -1.0) * 8.0 * static_cast<double>(std::min(k, pans - k));
                curve->on_drag(QPointF(start.x() + dx, start.y() + dx / 4));
                repaint();
            }
            curve->on_release(start + QPointF(1000, 1000));
            curve->on_wheel(start, 120);
            curve->on_wheel(start, 120);
        }
        std::vector<double> sorted = repaints;
        std::sort(sorted.begin(), sorted.end());
        // With --pans 0 there are no samples, hence the empty tests here and below.
        const double worst = sorted.empty() ? 0 : sorted.back();
        // For 80 repaints the median is the 41st smallest. The worst CPU figure is found
        // separately and may belong to another repaint than the worst wall time.
        std::printf("%-40s %9.1f ms median, %6.1f ms worst (%zu repaints; worst %.1f ms CPU)\n",
                    "repaint while panning", sorted.empty() ? 0 : sorted[sorted.size() / 2], worst, sorted.size(),
                    repaint_cpu.empty() ? 0 : *std::max_element(repaint_cpu.begin(), repaint_cpu.end()));
        if (!screenshot.empty()) {
            // The drags and wheel steps have moved the view, so it is fitted to all the detections
            // again before the picture is taken.
            curve->set_view(fit_light_curve(curve->detections()));
            app.processEvents();
            window->grab().save(QString::fromStdString(screenshot));
        }
        // Both figures are wall time; the CPU times appear only in the lines above.
        std::printf("object history: %.0f ms to open, %.0f ms worst repaint\n", open_ms, worst);
        gui.close();
    }
    std::filesystem::remove_all(project);
    return status;
}
