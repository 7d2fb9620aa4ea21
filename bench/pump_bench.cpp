// The window's event pump under bursts of rows: bursts of 250, 1 000 and 10 000 row
// messages (the broker's real sample alerts with their raw alerts, cycled, each with a
// source identifier of its own; every class shown, and only the samples the window's other
// filters keep) arrive at once in a window whose table already holds 0, 100 000 or
// 1 000 000 rows. Reports the slowest
// pump pass (the longest the window cannot answer input) and the time from a burst's
// arrival until all of it is in the table. Runs offscreen.
//   pump_bench <broker-samples folder> [table sizes...]
// The last line reads "pump: <P> ms slowest pass, <B> s slowest burst".

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/pump_samples.h"
#include "ui/pelorn_gui.h"
#include "ui/results_table.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using pelorn::bench::fresh_alert;
using pelorn::bench::NoDialogs;
using pelorn::bench::Sample;
using pelorn::bench::samples_from;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: pump_bench <broker-samples folder> [table sizes...]\n");
        return 2;
    }
    QApplication app(argc, argv);
    const std::vector<Sample> all_samples = samples_from(argv[1]);
    std::vector<std::size_t> tables;
    for (int i = 2; i < argc; ++i) tables.push_back(std::strtoul(argv[i], nullptr, 10));
    if (tables.empty()) tables = {0, 100000, 1000000};
    const std::size_t bursts[] = {250, 1000, 10000};

    const fs::path project = fs::temp_directory_path() / ("pelorn-pump-bench-" + std::to_string(::getpid()));
    double slowest_pass_ms = 0, slowest_burst_s = 0;
    for (std::size_t table_rows : tables) {
        pelorn::AppPaths paths;
        paths.PROJECT_ROOT = project;
        paths.SETTINGS_FILE = project / "settings" / "pelorn_settings.json";
        paths.APP_LOG_FILE = project / "logs" / "pelorn.log";
        pelorn::GuiServices services;
        services.dialogs = std::make_shared<NoDialogs>();
        services.autoload_data_transfer = false;
        auto window = std::make_unique<pelorn::PelornGUI>(paths, services);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) std::fprintf(stderr, "the window was not exposed\n");
        // Every class shown; the samples the other filters keep, each row with its own identifier.
        window->_select_all_object_filters();
        std::int64_t next_id = 9000000000;
        std::vector<Sample> samples;
        for (const Sample& s : all_samples) {
            std::vector<pelorn::CandidateRow> one;
            one.push_back({s.row, fresh_alert(s, next_id++)});
            if (window->results_table()->add_candidate_rows(std::move(one)) == 1) samples.push_back(s);
        }
        window->results_table()->_clear_table_rows();
        if (samples.empty()) {
            std::fprintf(stderr, "pump_bench: the window's filters keep none of the samples\n");
            return 1;
        }

        const auto fill_start = Clock::now();
        for (std::size_t done = 0; done < table_rows;) {
            std::vector<pelorn::CandidateRow> chunk;
            const std::size_t n = std::min<std::size_t>(10000, table_rows - done);
            for (std::size_t i = 0; i < n; ++i) {
                const Sample& s = samples[(done + i) % samples.size()];
                chunk.push_back({s.row, fresh_alert(s, next_id++)});
            }
            window->results_table()->add_candidate_rows(std::move(chunk));
            done += n;
        }
        std::printf("table of %zu rows filled in %.1f s\n", table_rows,
                    std::chrono::duration<double>(Clock::now() - fill_start).count());

        for (std::size_t burst : bursts) {
            QTest::qWait(200);
            const std::size_t before = window->results_table()->row_count();
            window->reset_slowest_pass();
            const auto start = Clock::now();
            for (std::size_t i = 0; i < burst; ++i) {
                const Sample& s = samples[i % samples.size()];
                window->result_queue()->put(
                    pelorn::WorkerMessage::row_message(s.survey, s.row, fresh_alert(s, next_id++)));
            }
            while (window->results_table()->row_count() < before + burst) {
                if (Clock::now() - start > std::chrono::minutes(2)) {
                    std::fprintf(stderr, "pump_bench: burst of %zu not in the table after 2 minutes (%zu of it)\n",
                                 burst, window->results_table()->row_count() - before);
                    return 1;
                }
                QTest::qWait(1);
            }
            const double burst_s = std::chrono::duration<double>(Clock::now() - start).count();
            const double pass_ms = ms(window->slowest_pass());
            std::printf("table %zu rows, burst %zu: slowest pass %.1f ms, in the table after %.3f s\n", table_rows,
                        burst, pass_ms, burst_s);
            std::fflush(stdout);
            slowest_pass_ms = std::max(slowest_pass_ms, pass_ms);
            slowest_burst_s = std::max(slowest_burst_s, burst_s);
        }
        window.reset();
    }
    fs::remove_all(project);
    std::printf("pump: %.1f ms slowest pass, %.3f s slowest burst\n", slowest_pass_ms, slowest_burst_s);
    return 0;
}
