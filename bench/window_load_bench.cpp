// Window load benchmark: the million-light-record folder of the transfer benchmark loaded
// into the main window (offscreen), against the core reader alone.
//
// The core reader (read_data_transfer_folder, rows built, records kept) runs first, on its
// own; then a fresh window loads the same folder with its class labels, filters and
// duplicate keys. While the window loads, a 10 ms timer records how late it fires (the
// longest freeze of the event loop), and the first paint of the table with rows in it
// gives the time to the first rows.
//   window_load_bench <folder>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_load_bench <Data Transfer folder>\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    pelorn::GuiApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const fs::path folder = fs::absolute(argv[1]);

    // The core reader alone.
    const auto core_start = Clock::now();
    const double core_cpu_start = cpu_seconds();
    std::size_t core_rows = 0;
    {
        pelorn::DataTransferFolder loaded = pelorn::read_data_transfer_folder(folder);
        core_rows = loaded.rows.size();
    }
    const double core = seconds(Clock::now() - core_start);
    const double core_cpu = cpu_seconds() - core_cpu_start;
    std::printf("core reader: %zu rows in %.2f s (%.2f s CPU)\n", core_rows, core, core_cpu);
    std::fflush(stdout);

    const fs::path project = fs::temp_directory_path() / ("pelorn-window-load-" + std::to_string(::getpid()));
    pelorn::AppPaths paths;
    paths.PROJECT_ROOT = project;
    paths.RESOURCE_ROOT = PELORN_SOURCE_DIR;
    paths.SETTINGS_FILE = project / "settings" / "pelorn_settings.json";
    paths.APP_LOG_FILE = project / "logs" / "pelorn.log";
    pelorn::GuiServices services;
    services.dialogs = std::make_shared<NoDialogs>();
    services.autoload_data_transfer = false;
    int status = 0;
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
        const double total = seconds(Clock::now() - start);
        const double total_cpu = cpu_seconds() - cpu_start;
        beat.stop();
        const std::size_t rows = window.results_table()->row_count();
        const double freeze_ms = std::chrono::duration<double, std::milli>(longest).count();
        const double first_s = first.at ? seconds(*first.at) : total;
        std::printf("window: %zu rows in %.2f s (%.2f s CPU, %.2fx the core reader's; first rows painted after "
                    "%.2f s, longest freeze %.0f ms)\n",
                    rows, total, total_cpu, total_cpu / core_cpu, first_s, freeze_ms);
        if (rows != core_rows) {
            std::fprintf(stderr, "the window loaded %zu rows, the core reader %zu\n", rows, core_rows);
            status = 1;
        }
        std::printf("window load: %.2fx core reader, %.0f ms longest freeze, %.2f s to first rows\n", total / core,
                    freeze_ms, first_s);
        window.close();
    }
    std::error_code ec;
    fs::remove_all(project, ec);
    return status;
}
