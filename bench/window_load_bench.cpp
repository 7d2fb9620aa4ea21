// Window load benchmark: the million-light-record folder of the transfer benchmark loaded
// into the main window (offscreen), against the core reader alone.
//
// The core reader (read_data_transfer_folder, rows built, records kept) runs on its own;
// then a fresh window loads the same folder with its class labels, filters and duplicate
// keys. The two take turns three times (or [runs]); the ratio is of the best times. While
// the window loads, a 10 ms timer records how late it fires (the longest freeze of the
// event loop), and the first paint of the table with rows in it gives the time to the
// first rows (both the worst of the runs).
//   window_load_bench <folder> [runs]
// The last line reads "window load: <R>x core reader, <F> ms longest freeze, <S> s to
// first rows", R being the window's total time divided by the core reader's.

#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "transfer/data_transfer_folder.h"
#include "ui/dialogs.h"
#include "ui/gui_application.h"
#include "ui/pelorn_gui.h"
#include "ui/results_table.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the whole process (every thread), user and system: on a shared machine a
// steadier measure than the wall clock.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class NoDialogs : public pelorn::Dialogs {
public:
    void show_error(QWidget*, const QString& title, const QString& text) override {
        std::fprintf(stderr, "error box: %s: %s\n", title.toUtf8().constData(), text.toUtf8().constData());
    }
    void show_info(QWidget*, const QString&, const QString&) override {}
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
};

// The first paint of the table's viewport once it has rows.
class FirstRowsPaint : public QObject {
public:
    FirstRowsPaint(pelorn::ResultsTable* table, Clock::time_point start) : table_(table), start_(start) {}
    std::optional<Clock::duration> at;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (!at && event->type() == QEvent::Paint && table_->row_count() > 0) at = Clock::now() - start_;
        return false;
    }

private:
    pelorn::ResultsTable* table_;
    Clock::time_point start_;
};

struct CoreRun {
    std::size_t rows = 0;
    double seconds = 0, cpu = 0;
};

CoreRun run_core(const fs::path& folder) {
    CoreRun r;
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    {
        pelorn::DataTransferFolder loaded = pelorn::read_data_transfer_folder(folder);
        r.rows = loaded.rows.size();
        // Taken before the rows and records are freed: the window's times end with its
        // rows in the table too.
        r.seconds = seconds(Clock::now() - start);
        r.cpu = cpu_seconds() - cpu_start;
    }
    return r;
}

struct WindowRun {
    std::size_t rows = 0;
    double seconds = 0, cpu = 0, first_rows = 0, freeze_ms = 0;
};

// A fresh window, in a fresh project folder, loads the folder.
WindowRun run_window(const fs::path& folder) {
    const fs::path project = fs::temp_directory_path() / ("pelorn-window-load-" + std::to_string(::getpid()));
    pelorn::AppPaths paths;
    paths.PROJECT_ROOT = project;
    paths.RESOURCE_ROOT = PELORN_SOURCE_DIR;
    paths.SETTINGS_FILE = project / "settings" / "pelorn_settings.json";
    paths.APP_LOG_FILE = project / "logs" / "pelorn.log";
    pelorn::GuiServices services;
    services.dialogs = std::make_shared<NoDialogs>();
    services.autoload_data_transfer = false;
    WindowRun r;
    {
        pelorn::PelornGUI window(paths, services);
        window._clear_object_filters();  // every class passes, as in the core reader
        window.show();
        QApplication::processEvents();

        // Lateness of a 10 ms timer: the longest time the event loop did not run.
        Clock::duration longest{};
        Clock::time_point last = Clock::now();
        QTimer beat;
        beat.setTimerType(Qt::PreciseTimer);
        QObject::connect(&beat, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            longest = std::max(longest, now - last - std::chrono::milliseconds(10));
            last = now;
        });

        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        FirstRowsPaint first(window.results_table(), start);
        window.tree()->viewport()->installEventFilter(&first);
        last = Clock::now();
        beat.start(10);
        window._load_data_transfer_folder_locked(folder, "Loading Data Transfer: benchmark ...");
        r.seconds = seconds(Clock::now() - start);
        r.cpu = cpu_seconds() - cpu_start;
        beat.stop();
        r.rows = window.results_table()->row_count();
        r.freeze_ms = std::chrono::duration<double, std::milli>(longest).count();
        r.first_rows = first.at ? seconds(*first.at) : r.seconds;
        window.close();
    }
    std::error_code ec;
    fs::remove_all(project, ec);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_load_bench <Data Transfer folder> [runs]\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    pelorn::GuiApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const fs::path folder = fs::absolute(argv[1]);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    // The machine is shared: the core reader and the window take turns, and the times
    // compared are the best of each; the freeze and the first rows are the worst seen.
    CoreRun core;
    WindowRun window;
    int status = 0;
    for (int run = 1; run <= runs; ++run) {
        const CoreRun c = run_core(folder);
        std::printf("core reader, run %d: %zu rows in %.2f s (%.2f s CPU)\n", run, c.rows, c.seconds, c.cpu);
        std::fflush(stdout);
        const WindowRun w = run_window(folder);
        std::printf("window, run %d: %zu rows in %.2f s (%.2f s CPU, %.2fx the core reader's; first rows painted "
                    "after %.2f s, longest freeze %.0f ms)\n",
                    run, w.rows, w.seconds, w.cpu, w.cpu / c.cpu, w.first_rows, w.freeze_ms);
        std::fflush(stdout);
        if (w.rows != c.rows) {
            std::fprintf(stderr, "the window loaded %zu rows, the core reader %zu\n", w.rows, c.rows);
            status = 1;
        }
        if (run == 1 || c.seconds < core.seconds) core = c;
        if (run == 1 || w.seconds < window.seconds) {
            const double freeze = std::max(window.freeze_ms, w.freeze_ms), first = std::max(window.first_rows, w.first_rows);
            window = w;
            window.freeze_ms = freeze;
            window.first_rows = first;
        } else {
            window.freeze_ms = std::max(window.freeze_ms, w.freeze_ms);
            window.first_rows = std::max(window.first_rows, w.first_rows);
        }
    }
    std::printf("window load: %.2fx core reader, %.0f ms longest freeze, %.2f s to first rows\n",
                window.seconds / core.seconds, window.freeze_ms, window.first_rows);
    return status;
}
