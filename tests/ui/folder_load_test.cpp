// Data Transfer folders loaded into the main window, offscreen: rows stream in while the
// pump waits and the window takes no input but Cancel; a load asked for meanwhile (by
// hand or by a finished job) follows; Cancel keeps what is in; the newest folder is the
// one loaded automatically; a corrupt file fails alone; the columns are aligned after
// a small load too.

// Arrow before Qt: Qt's "signals" keyword is a macro.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/fake_portal.h"
#include "tests/support/stream_test_support.h"
#include "tests/ui/window_test_support.h"
#include "ui/log_pane.h"
#include "ui/report_window.h"
#include "ui/results_model.h"
#include "ui/results_table.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::ScriptedDialogs;
using test::wait_until;

const std::string kSample = "ftransfer_lsst_2026-03-27_750709";

// `files` Parquet files of `rows` records each, with ids from `first_id` on (all distinct).
void write_folder(const fs::path& folder, int files, int rows, std::int64_t first_id = 1000000) {
    // A failed ASSERT here returns only from this function, so the calling test goes on with
    // whatever was written until then.
    fs::create_directories(folder);
    for (int f = 0; f < files; ++f) {
        arrow::Int64Builder ids;
        arrow::DoubleBuilder ra;
        for (int i = 0; i < rows; ++i) {
            // File f starts at first_id + f * rows: with 4000 rows and the default first_id, file
            // 2 holds 1008000 to 1011999. Ids must not repeat between folders loaded in one test,
            // because a row already in the table counts as a duplicate and would upset the
            // expected totals. The cast makes the multiplication 64-bit.
            ASSERT_TRUE(ids.Append(first_id + static_cast<std::int64_t>(f) * rows + i).ok());
            ASSERT_TRUE(ra.Append(10.0 + i * 0.001).ok());
        }
        auto schema = arrow::schema({arrow::field("diaSourceId", arrow::int64()), arrow::field("ra", arrow::float64())});
        auto table = arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), ra.Finish().ValueOrDie()});
        char name[32];
        std::snprintf(name, sizeof name, "part-%03d.parquet", f);
        auto out = arrow::io::FileOutputStream::Open((folder / name).string()).ValueOrDie();
        // The last argument caps a row group at 2048 rows, so a file of 4000 rows is written as
        // two groups, of 2048 and 1952.
        ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 2048).ok());
        ASSERT_TRUE(out->Close().ok());
    }
}

// Each test gets its own temporary home and opens the window itself with open(), so folders can be
// put in place before the window exists. Tests script the dialogs through the shared `dialogs`
// object, act in the middle of a load through during_load(), and judge the outcome by the log, the
// status label and the row count.
class FolderLoad : public ::testing::Test {
protected:
    void SetUp() override {
        paths = test::project_paths(dir.path());
        test::use_home(dir.path());
    }
    void TearDown() override {
        // The window is null when a test ended before open(). Otherwise a transfer job still
        // running is cancelled and waited for, so that it is over before the window and then the
        // temporary folder go.
        if (window) {
            window->cancel_data_transfer_job();
            EXPECT_TRUE(wait_until([&] { return !window->transfer_running(); }, 30s));
        }
        window.reset();
    }
    // The dialogs and the autoload flag overwrite whatever the passed services hold; other fields,
    // such as transfer_job, are kept. The reference is valid until TearDown resets the window.
    PelornGUI& open(bool autoload = false, GuiServices services = {}) {
        services.dialogs = dialogs;
        services.autoload_data_transfer = autoload;
        window = std::make_unique<PelornGUI>(paths, services);
        window->_clear_object_filters();
        return *window;
    }
    // Runs `action` once, from the event loop, while a folder load is under way and has
    // put rows into the table.
    void during_load(std::function<void()> action) {
        // Must be called before the load is started, since the load call returns only when the
        // load is over and the timer fires from the events processed inside it. The action is
        // copied, but the tests' lambdas capture locals by reference, so the load has to run in
        // the same scope. If no tick meets a running load with rows, the action never runs.
        auto* timer = new QTimer(window.get());
        timer->setInterval(5);
        connect_once_ = false;
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, action] {
            if (connect_once_ || !window->folder_load_running() || window->results_table()->row_count() == 0) return;
            connect_once_ = true;
            // Stopped before the action, which may itself process events and would otherwise let
            // the timer fire again inside it.
            timer->stop();
            action();
        });
        timer->start();
    }
    std::string log_text() const { return window->log->toPlainText().toStdString(); }
    std::string status() const { return window->status_label->text().toStdString(); }

    // Declared before the window and so destroyed after it: the folder outlives the window that
    // works in it.
    test::TempDir dir;
    AppPaths paths;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<PelornGUI> window;
    bool connect_once_ = false;
};

TEST_F(FolderLoad, RowsStreamInWhileThePumpWaitsAndInputIsLocked) {
    // Enough files that reading them outlasts the first passes, on a fast machine too.
    const fs::path big = dir / "picked" / "big";
    write_folder(big, 40, 4000);
    PelornGUI& w = open();
    dialogs->chosen_folder = big.string();
    std::size_t rows_mid = 0;
    bool menus_locked = false, cancel_shown = false, pump_held = false;
    during_load([&] {
        rows_mid = w.results_table()->row_count();
        menus_locked = !w.menuBar()->isEnabled();
        cancel_shown = w.folder_load_cancel_button->isVisible() || !w.folder_load_cancel_button->isHidden();
        // The pump keeps this for later.
        w.result_queue()->put(WorkerMessage::status("ztf", "queued during the load"));
        w._poll_queue();
        pump_held = log_text().find("queued during the load") == std::string::npos;
        // Delete and a heading click do nothing now.
        QTableView* view = w.tree();
        view->selectRow(0);
        QTest::keyClick(view, Qt::Key_Delete);
        QTest::mouseClick(view->horizontalHeader()->viewport(), Qt::LeftButton, {},
                          QPoint(view->horizontalHeader()->sectionViewportPosition(1) + 5, 5));
    });
    w.load_data_transfer_folder();
    EXPECT_GT(rows_mid, 0u);
    EXPECT_LT(rows_mid, 160000u) << "the first rows show while later files are read";
    EXPECT_TRUE(menus_locked);
    EXPECT_TRUE(cancel_shown);
    EXPECT_TRUE(pump_held);
    EXPECT_EQ(w.results_table()->row_count(), 160000u) << "nothing was deleted";
    EXPECT_FALSE(w.results_table()->current_sort_column().has_value()) << "no sort by a heading click";
    EXPECT_TRUE(w.menuBar()->isEnabled());
    EXPECT_TRUE(w.folder_load_cancel_button->isHidden());
    EXPECT_EQ(status(), "Ready");
    EXPECT_NE(log_text().find("Data Transfer loaded: 160000 alerts from big."), std::string::npos) << log_text();
    // Once the load is over, the pump applies what waited.
    w._poll_queue();
    EXPECT_NE(log_text().find("queued during the load"), std::string::npos);
}

TEST_F(FolderLoad, CancelKeepsTheRowsLoadedSoFar) {
    const fs::path big = dir / "picked" / "big";
    write_folder(big, 20, 4000);
    PelornGUI& w = open();
    dialogs->chosen_folder = big.string();
    during_load([&] { QTest::mouseClick(w.folder_load_cancel_button, Qt::LeftButton); });
    w.load_data_transfer_folder();
    // Counted after the load has returned, not at the click, because rows may still arrive between
    // the two.
    const std::size_t kept = w.results_table()->row_count();
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 80000u);
    EXPECT_NE(log_text().find("Data Transfer load cancelled; the " + std::to_string(kept) + " alerts loaded so far stay."),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("Data Transfer loaded: " + std::to_string(kept) + " alerts from big."), std::string::npos);
    EXPECT_EQ(status(), "Ready");
    EXPECT_TRUE(dialogs->of_kind("warning").empty());
}

// A load asked for during another waits for it; a finished job's folder too.
TEST_F(FolderLoad, LoadsAskedForMeanwhileFollow) {
    PELORN_REQUIRE_FIXTURES();
    const fs::path big = dir / "picked" / "big";
    write_folder(big, 12, 4000);
    const fs::path other = dir / "picked" / "other";
    // Ids from 5000000 lie clear of those in big, 1000000 to 1047999, so all 10 rows are new.
    write_folder(other, 1, 10, 5000000);

    // The stand-in tool waits for a signal, then delivers the sample folder.
    const std::string topic = "ftransfer_lsst_2026-12-15_123456";
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    // The script takes its target from -outdir and then polls for the file "go", so the download
    // cannot end before the test writes that file in the middle of the load.
    test::write_file(bin / "fink_datatransfer",
                     "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -outdir ] && out=\"$2\"; shift; done\n"
                     "while [ ! -f '" + (dir / "go").string() + "' ]; do sleep 0.05; done\n"
                     "mkdir -p \"$out\" && cp '" + (test::fixtures_dir() / kSample).string() + "'/*.parquet \"$out/\"\n");
    chmod((bin / "fink_datatransfer").c_str(), 0755);
    test::FakePortal portal({{"topic", topic}}, dir / "portal.jsonl");
    GuiServices services;
    services.transfer_job.portal_url = portal.url();
    services.transfer_job.search_path = bin.string();
    services.transfer_job.poll_pause = 50ms;
    PelornGUI& w = open(false, services);
    w.start_data_transfer_job();
    // The job has to be under way before the big load starts; either the working folder or the log
    // line is taken as the sign.
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / (".download-" + topic)) || log_text().find("Download startet") != std::string::npos; }, 30s));

    during_load([&] {
        w._load_data_transfer_folder_locked(other, "Loading Data Transfer: other ...");
        test::write_file(dir / "go", "");
        // The job ends while this load runs: its folder is there, its message queued.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!fs::exists(dir / topic) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        // The folder can appear shortly before the job queues its message; this pause leaves time
        // for that.
        std::this_thread::sleep_for(200ms);
    });
    dialogs->chosen_folder = big.string();
    w._load_data_transfer_folder_locked(big, "Loading Data Transfer: big ...");
    ASSERT_TRUE(wait_until([&] { return !w.transfer_running(); }, 30s)) << log_text();
    const std::string log = log_text();
    const std::vector<std::string> in_order = {
        "Data Transfer loaded: 48000 alerts from big.",
        "Data Transfer loaded: 10 alerts from other.",
        "Data Transfer loaded: 3 alerts from " + topic + ".",
    };
    std::size_t at = 0;
    for (const auto& part : in_order) {
        // Each search starts where the previous line was found, so the three lines must appear in
        // this order. Their rows add up to 48000 + 10 + 3 = 48013.
        at = log.find(part, at);
        ASSERT_NE(at, std::string::npos) << part << "\n" << log;
    }
    EXPECT_EQ(w.results_table()->row_count(), 48013u);
    EXPECT_TRUE(dialogs->of_kind("error").empty());
}

// Closing the window while its report is being written ends the write: no report
// window and no failure box come up afterwards.
TEST_F(FolderLoad, ClosingDuringAReportWriteOpensNothing) {
    const fs::path big = dir / "picked" / "big";
    write_folder(big, 12, 4000);
    PelornGUI& w = open();
    dialogs->chosen_folder = big.string();
    w.load_data_transfer_folder();
    ASSERT_EQ(w.results_table()->row_count(), 48000u);
    // Queued before the export starts, so the close is handled by the events the export processes
    // while it writes. The fixture still owns the window, so `w` stays valid after close().
    QTimer::singleShot(0, &w, [&] { w.close(); });
    w._export_html_report();
    EXPECT_TRUE(w.report_windows().empty());
    EXPECT_TRUE(dialogs->of_kind("error").empty()) << dialogs->of_kind("error")[0].text;
    EXPECT_FALSE(fs::exists(dir / "reports" / "pelorn_report_latest.html")) << "the write was cancelled";
}

TEST_F(FolderLoad, AutoloadTakesTheNewerFolder) {
    PELORN_REQUIRE_FIXTURES();
    write_folder(dir / "ftransfer_lsst_older", 1, 5, 100);
    write_folder(dir / "ftransfer_lsst_newer", 1, 7, 200);
    const auto now = fs::file_time_type::clock::now();
    // Set after the files are written, because adding a file changes the folder's own time. By
    // name "older" sorts last, so picking by name instead of time would load 5 rows, not 7.
    fs::last_write_time(dir / "ftransfer_lsst_older", now - 1h);
    fs::last_write_time(dir / "ftransfer_lsst_newer", now - 1min);
    PelornGUI& w = open(true);
    ASSERT_TRUE(wait_until([&] { return log_text().find("Data Transfer loaded: ") != std::string::npos; }, 20s));
    EXPECT_NE(log_text().find("Automatically loading latest Data Transfer: ftransfer_lsst_newer"), std::string::npos);
    EXPECT_EQ(w.results_table()->row_count(), 7u);
}

TEST_F(FolderLoad, CorruptFileFailsAloneAndSmallLoadsAreAligned) {
    PELORN_REQUIRE_FIXTURES();
    const fs::path folder = dir / "picked" / "mixed";
    write_folder(folder, 1, 3, 300);
    // It begins with Parquet's magic bytes but lacks the footer and the closing magic, so it has
    // the right name and start and still cannot be read.
    test::write_file(folder / "broken.parquet", "PAR1 this is no Parquet file");
    PelornGUI& w = open();
    dialogs->chosen_folder = folder.string();
    w.load_data_transfer_folder();
    const std::string log = log_text();
    EXPECT_NE(log.find("Data Transfer loaded: 3 alerts from mixed. 1 file(s) could not be read."), std::string::npos)
        << log;
    EXPECT_NE(log.find("Unread files: broken.parquet: "), std::string::npos) << log;
    EXPECT_EQ(w.results_table()->row_count(), 3u);
    // Three rows are enough for the numeric columns to be right-aligned.
    ResultsModel& model = *w.results_table()->model();
    const int nr = model.column_index("nr");
    ASSERT_GE(nr, 0);
    EXPECT_TRUE(model.data(model.index(0, nr), Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight);

    // The same folder again: every row a duplicate.
    dialogs->shown.clear();
    w.load_data_transfer_folder();
    ASSERT_EQ(dialogs->of_kind("warning").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("warning")[0].title, "No data loaded");
}

}  // namespace
}  // namespace pelorn

// Widgets need a QApplication, which GoogleTest's stock main does not create, hence a main of its
// own.
int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
