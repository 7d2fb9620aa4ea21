// Sky chart benchmark: a million rows of the broker's real samples at spread positions in
// the results table, then the "Chart" command up to its first paint, and repaints of the
// whole sky, of a 90-degree view that holds most points while it is panned, and of a zoom
// step from the whole sky, offscreen.
//   chart_bench [--rows N] [--repeats N] [--screenshot FILE]
// The last line reads "chart: <P> ms first paint, <Q> ms worst repaint".

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_paths.h"
#include "bench/alert_copies.h"
#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "model/value_format.h"
#include "ui/dialogs.h"
#include "ui/pelorn_gui.h"
#include "ui/results_table.h"
#include "ui/sky_chart_window.h"

using namespace pelorn;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One alert of the sample files with its row extracted once; table rows start as copies of these,
// so extraction is not repeated for each of them.
struct Sample {
    AlertRow row;
    Value alert;
    std::vector<std::string> id_path;  // where its identifier lives
};

// Where the identifier that the duplicate check reads lives.
std::vector<std::string> id_path_of(const Value& alert) {
    // Tried in order, the first integer found wins. The last path is returned unchecked; if an
    // alert has no such member, with_member finds no matching key and gives back an equal alert.
    if (alert.get("diaSourceId").is_int()) return {"diaSourceId"};
    if (alert.get("diaSource").get("diaSourceId").is_int()) return {"diaSource", "diaSourceId"};
    if (alert.get("candid").is_int()) return {"candid"};
    return {"candidate", "candid"};
}

// The loop binds to a member of the container that read_avro_file returns, which keeps that
// container alive until the loop ends. ZTF samples come first, then LSST, and main cycles through
// them in this order.
std::vector<Sample> load_samples(const std::filesystem::path& fixtures) {
    std::vector<Sample> out;
    for (const auto& [file, survey] : {std::pair{"ztf-transfer-avro/part-3-305711.avro", "ztf"},
                                       std::pair{"lsst-transfer-avro/part-2-918301.avro", "lsst"}})
        for (Value& alert : read_avro_file(fixtures / file).records) {
            out.push_back({extract_alert_row(alert, "t", survey), alert, id_path_of(alert)});
        }
    return out;
}

// Four points in five inside RA 135..225, Dec -45..45; the rest spread over the sky.
// Low-discrepancy sequences, so every run places the same points.
void spread_position(std::size_t i, double& ra, double& dec) {
    // Multiples of two irrational fractions, cut to 0..1. For i = 1, u is 0.618 and v 0.755, which
    // gives RA 190.6, Dec 22.9 in the dense square; i = 5 goes to the whole sky at RA 32.5, Dec
    // 33.3.
    const double u = std::fmod(static_cast<double>(i) * 0.6180339887498949, 1.0);
    const double v = std::fmod(static_cast<double>(i) * 0.7548776662466927, 1.0);
    if (i % 5 != 0) {
        ra = 135 + 90 * u;
        dec = -45 + 90 * v;
    } else {
        ra = 360 * u;
        // The arcsine spreads points evenly by area; a declination linear in v would crowd them at
        // the poles.
        dec = std::asin(2 * v - 1) * 180 / M_PI;
    }
}

// Replaces the window's message boxes, since a modal box would wait for a click that never comes
// in an unattended run. Messages go to standard error and questions are answered with no.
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

struct Repaints {
    std::vector<double> ms;
    double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
    // Sorts a copy, so the times stay in the order measured. With an even count it takes the upper
    // of the two middle values: of 10 times, the sixth smallest. No times at all, as with
    // --repeats 0, gives 0.
    double median() const {
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : s[s.size() / 2];
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t total = 1000000, repeats = 10;
    std::string screenshot;
    for (int i = 1; i < argc; ++i) {
        // The check on i + 1 keeps argv[++i] within the arguments; an option given last without
        // its value is ignored, as are unknown ones.
        if (!std::strcmp(argv[i], "--rows") && i + 1 < argc) total = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--repeats") && i + 1 < argc) repeats = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--screenshot") && i + 1 < argc) screenshot = argv[++i];
    }
    // Must come before QApplication, which picks its platform when constructed. The final 0 leaves
    // a platform already set in the environment alone.
    if (screenshot.empty()) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const char* fx = std::getenv("PELORN_FIXTURES");
    const std::filesystem::path fixtures = fx ? fx : PELORN_SOURCE_DIR "/tests/fixtures";
    const std::vector<Sample> samples = load_samples(fixtures);

    // The process id keeps the folders of benchmarks running at the same time apart.
    const std::filesystem::path project = std::filesystem::temp_directory_path() / ("pelorn-chart-bench-" + std::to_string(getpid()));
    // Settings and log point into the temporary project folder, so a run does not touch the user's
    // own; resources come from the source tree.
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
        // Lives in a block of its own so that the window is destroyed before its project folder is
        // removed.
        PelornGUI gui(paths, services);
        QueryControls controls = gui.controls();
        controls.days_back.clear();
        for (auto& f : controls.object_filters) f.second = false;
        // The changes above were made to a local copy and reach the window only here, before any
        // row is added.
        gui.set_controls(controls);
        gui.show();
        app.processEvents();

        // The table, filled outside the timing.
        const auto fill0 = Clock::now();
        ResultsTable& table = *gui.results_table();
        // Rows are built and handed over in batches, so only one batch waits outside the table:
        // 25000 rows go in as 10000, 10000 and 5000.
        const std::size_t chunk = 10000;
        for (std::size_t start = 0; start < total; start += chunk) {
            std::vector<CandidateRow> rows;
            for (std::size_t i = start; i < std::min(total, start + chunk); ++i) {
                const Sample& s = samples[i % samples.size()];
                AlertRow row = s.row;
                double ra = 0, dec = 0;
                spread_position(i, ra, dec);
                // Only the row gets the spread position; the alert kept with it still holds the
                // sample's own coordinates.
                row.set("ra", _format_ra(Value::real(ra)));
                row.set("dec", _format_dec(Value::real(dec)));
                // Each copy needs an identifier of its own, or the duplicate check would see the
                // same few samples again. The values exceed 32 bits, hence the 64-bit cast.
                rows.push_back({std::move(row), bench::with_member(s.alert, s.id_path, 0,
                                                                   Value::integer(static_cast<std::int64_t>(9000000000 + i)))});
            }
            table.add_candidate_rows(std::move(rows));
        }
        // Lets the table finish its pending events now, so they are not charged to the chart.
        app.processEvents();
        std::printf("table: %zu rows in %.0f ms\n", table.row_count(), ms_since(fill0));

        // The command to its first paint.
        const auto t0 = Clock::now();
        gui.open_chart_window();
        SkyChartWindow* chart = nullptr;
        // Events are pumped until the chart window exists among the children and its canvas has
        // painted once; the search is repeated on each turn until it is found.
        while (!chart || chart->canvas()->paint_count() == 0) {
            app.processEvents();
            if (!chart)
                for (SkyChartWindow* w : gui.findChildren<SkyChartWindow*>()) chart = w;
            // Gives up after a minute instead of hanging. The loop can therefore end without a
            // paint, which is why the condition is tested again below.
            if (ms_since(t0) > 60000) break;
        }
        const double first_paint = ms_since(t0);
        if (!chart || chart->canvas()->paint_count() == 0) {
            std::fprintf(stderr, "chart_bench: the chart did not paint\n");
            return 1;
        }
        SkyChartCanvas* canvas = chart->canvas();
        std::printf("points: %zu plotted, %zu in view\n", canvas->points().size(), canvas->points_in_view());
        std::printf("%-44s %9.1f ms\n", "command to first paint", first_paint);

        // The view is set and the canvas invalidated before the clock starts, so that even an
        // unchanged view is drawn anew. repaint() paints before it returns, whereas update() would
        // only queue the work and leave nothing to time.
        auto repaint = [&](const ChartView& view) {
            canvas->set_view(view);
            canvas->invalidate();
            const auto t = Clock::now();
            canvas->repaint();
            return ms_since(t);
        };
        Repaints sky, pan, zoom;
        const ChartView whole;
        for (std::size_t r = 0; r < repeats; ++r) sky.ms.push_back(repaint(whole));
        // A drag across a 90-degree view full of points, a few degrees per motion.
        ChartView v90{135, 225, -45, 45};
        std::size_t in_view = 0;
        for (std::size_t r = 0; r < repeats; ++r) {
            // Even steps add 3 degrees of RA and 1.5 of Dec, odd ones take them back: 135..225
            // becomes 138..228, then 135..225 again. The view thus stays over the dense square of
            // spread_position however many repeats are asked for.
            const double d = (r % 2 ? -1.0 : 1.0) * 3.0;
            v90 = {v90.min_ra + d, v90.max_ra + d, v90.min_dec + d / 2, v90.max_dec + d / 2};
            pan.ms.push_back(repaint(v90));
            in_view = std::max(in_view, canvas->points_in_view());
        }
        for (std::size_t r = 0; r < repeats; ++r) {
            // Untimed: it puts the canvas back to the whole sky, so each timed step starts from
            // there and not from the previous zoom.
            repaint(whole);
            // Ten centres in turn, from RA 30, Dec -60 to RA 300, Dec 48; r = 3 zooms at RA 120,
            // Dec -24.
            const double ra = 30 + 30 * static_cast<double>(r % 10), dec = -60 + 12 * static_cast<double>(r % 10);
            zoom.ms.push_back(repaint(zoom_view(whole, ra, dec, CHART_ZOOM_IN)));
        }
        std::printf("%-44s %9.1f ms median, %6.1f ms worst\n", "repaint, whole sky", sky.median(), sky.worst());
        std::printf("%-44s %9.1f ms median, %6.1f ms worst (%zu points in view)\n", "repaint, pan of a 90-degree view",
                    pan.median(), pan.worst(), in_view);
        std::printf("%-44s %9.1f ms median, %6.1f ms worst\n", "repaint, zoom step from the whole sky", zoom.median(),
                    zoom.worst());
        if (!screenshot.empty()) {
            // The last timed view was a zoom, so the whole sky is restored for the picture. This
            // comes after all timing and does not affect the figures.
            canvas->set_view(whole);
            app.processEvents();
            chart->grab().save(QString::fromStdString(screenshot));
        }
        // The slowest single repaint of the three series; the first paint is reported apart from
        // it.
        const double worst = std::max({sky.worst(), pan.worst(), zoom.worst()});
        std::printf("chart: %.0f ms first paint, %.0f ms worst repaint\n", first_paint, worst);
        gui.close();
    }
    std::filesystem::remove_all(project);
    return status;
}
