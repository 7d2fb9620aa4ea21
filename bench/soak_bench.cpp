// A long stream through the window's event pump: a million alerts (the broker's real
// samples, cycled) arrive as row messages, with the progress statuses a stream query
// sends along (one every ten rows, as the worker does), in bursts that the pump takes
// pass by pass. Two runs, each in a fresh window:
//   kept     every alert a row of its own: heap in use per kept row along the way, and
//            what stays above the start once the table and the log pane are cleared;
//   dropped  every alert after the first 1 000 a duplicate of one of them, so the table
//            keeps 1 000 rows: the heap's growth is the memory beyond the kept rows; the
//            log pane keeps every status line (by design), so its share is told apart by
//            clearing it, and what is left after clearing table and log should be ~0.
// Heap in use is glibc's count of allocated bytes (mallinfo2: uordblks + hblkhd).
//   soak_bench <broker-samples folder> [alerts]      (default 1000000)
// The last line reads "soak: <B> bytes a kept row; <N> alerts with 1000 kept: <G> MB growth,
// <L> MB of it the log pane (<n> lines), <R> MB left with table and log cleared".

#include <malloc.h>

#include <QApplication>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/pump_samples.h"
#include "model/worker_message.h"
#include "ui/log_pane.h"
#include "ui/pelorn_gui.h"
#include "ui/results_table.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelorn::bench::Sample;

namespace {

double heap_mb() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

double rss_mb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Lets the pump run until it has applied everything waiting (a pass takes what is
// queued, and applies a bounded part of it).
void drain(pelorn::PelornGUI& window) {
    while (!window.result_queue()->empty() || window.pending_messages() > 0) QTest::qWait(5);
}

// The heap in use once it has stopped shrinking: the table frees a cleared million rows
// on a thread of its own, for a while.
double settled_heap_mb() {
    double last = heap_mb();
    for (int i = 0; i < 240; ++i) {
        QTest::qWait(250);
        malloc_trim(0);
        const double now = heap_mb();
        if (last - now < 0.5) return now;
        last = now;
    }
    return last;
}

struct Run {
    double start_mb = 0, end_mb = 0, cleared_mb = 0, without_log_mb = 0;
    std::size_t rows = 0;
};

// Sends `alerts` row messages (ids cycling through `distinct` values when it is not 0)
// and statuses; prints a line at every tenth.
Run soak(const char* name, const std::vector<Sample>& samples, std::size_t alerts, std::size_t distinct,
         const fs::path& project) {
    pelorn::AppPaths paths;
    paths.PROJECT_ROOT = project;
    paths.SETTINGS_FILE = project / "settings" / "pelorn_settings.json";
    paths.APP_LOG_FILE = project / "logs" / "pelorn.log";
    pelorn::GuiServices services;
    services.dialogs = std::make_shared<pelorn::bench::NoDialogs>();
    services.autoload_data_transfer = false;
    auto window = std::make_unique<pelorn::PelornGUI>(paths, services);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) std::fprintf(stderr, "the window was not exposed\n");
    window->_select_all_object_filters();
    QTest::qWait(200);
    malloc_trim(0);
    Run run;
    run.start_mb = heap_mb();
    std::printf("%s: start: heap %.1f MB, RSS %.1f MB\n", name, run.start_mb, rss_mb());

    const std::int64_t first_id = 9000000000;
    const std::size_t burst = 1000, tenth = alerts / 10;
    const auto started = Clock::now();
    for (std::size_t sent = 0; sent < alerts;) {
        const std::size_t n = std::min(burst, alerts - sent);
        for (std::size_t i = 0; i < n; ++i, ++sent) {
            const Sample& s = samples[sent % samples.size()];
            const std::size_t id = distinct ? sent % distinct : sent;
            window->result_queue()->put(pelorn::WorkerMessage::row_message(
                s.survey, s.row, pelorn::bench::fresh_alert(s, first_id + static_cast<std::int64_t>(id))));
            if ((sent + 1) % 10 == 0)
                window->result_queue()->put(pelorn::WorkerMessage::status(
                    s.survey, "Collected " + std::to_string(sent + 1) + " matching results. Continuing search."));
        }
        drain(*window);
        if (tenth && sent % tenth == 0) {
            const double heap = heap_mb();
            const std::size_t rows = window->results_table()->row_count();
            std::printf("%s: %zu alerts, %zu rows: heap %.1f MB (%.1f MB above the start, %.0f bytes a row), "
                        "RSS %.1f MB, %.0f s\n",
                        name, sent, rows, heap, heap - run.start_mb,
                        rows ? (heap - run.start_mb) * 1024 * 1024 / rows : 0.0, rss_mb(),
                        std::chrono::duration<double>(Clock::now() - started).count());
            std::fflush(stdout);
        }
    }
    run.end_mb = heap_mb();
    run.rows = window->results_table()->row_count();
    window->results_table()->_clear_table_rows();
    run.cleared_mb = settled_heap_mb();
    window->log->_clear_log();
    run.without_log_mb = settled_heap_mb();
    std::printf("%s: table cleared: heap %.1f MB (%.1f MB above the start); log pane cleared too: %.1f MB (%.1f MB)\n",
                name, run.cleared_mb, run.cleared_mb - run.start_mb, run.without_log_mb,
                run.without_log_mb - run.start_mb);
    window.reset();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: soak_bench <broker-samples folder> [alerts]\n");
        return 2;
    }
    QApplication app(argc, argv);
    const std::vector<Sample> all_samples = pelorn::bench::samples_from(argv[1]);
    const std::size_t alerts = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000000;
    const fs::path project = fs::temp_directory_path() / ("pelorn-soak-bench-" + std::to_string(::getpid()));

    // Only the samples the window's filters keep, so that every distinct alert is a row.
    std::vector<Sample> samples;
    {
        pelorn::AppPaths paths;
        paths.PROJECT_ROOT = project;
        paths.SETTINGS_FILE = project / "settings" / "pelorn_settings.json";
        paths.APP_LOG_FILE = project / "logs" / "pelorn.log";
        pelorn::GuiServices services;
        services.dialogs = std::make_shared<pelorn::bench::NoDialogs>();
        services.autoload_data_transfer = false;
        pelorn::PelornGUI window(paths, services);
        window._select_all_object_filters();
        std::int64_t id = 1;
        for (const Sample& s : all_samples) {
            std::vector<pelorn::CandidateRow> one;
            one.push_back({s.row, pelorn::bench::fresh_alert(s, id++)});
            if (window.results_table()->add_candidate_rows(std::move(one)) == 1) samples.push_back(s);
        }
    }
    if (samples.empty()) {
        std::fprintf(stderr, "soak_bench: the window's filters keep none of the samples\n");
        return 1;
    }
    const Run kept = soak("kept", samples, alerts, 0, project);
    const Run dropped = soak("dropped", samples, alerts, 1000, project);
    fs::remove_all(project);
    const double per_row = kept.rows ? (kept.end_mb - kept.start_mb) * 1024 * 1024 / kept.rows : 0;
    std::printf("soak: %.0f bytes a kept row; %zu alerts with 1000 kept: %.1f MB growth, %.1f MB of it the log pane "
                "(%zu lines), %.1f MB left with table and log cleared\n",
                per_row, alerts, dropped.end_mb - dropped.start_mb, dropped.cleared_mb - dropped.without_log_mb,
                alerts / 10, dropped.without_log_mb - dropped.start_mb);
    return 0;
}
