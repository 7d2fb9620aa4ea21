// Data Transfer jobs from the main window, offscreen, against the stand-in portal and a
// stand-in transfer tool that copies the broker's sample Parquet files: the job to a
// loaded folder, "Load time range", a failing job, a second job refused, Cancel and
// closing the window mid-job.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/fake_portal.h"
#include "tests/support/stream_test_support.h"
#include "tests/ui/window_test_support.h"
#include "ui/log_pane.h"
#include "ui/results_table.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::ScriptedDialogs;
using test::wait_until;

// Each test opens the window through the fixture, with a fake portal answering the job's requests
// and a shell script in `bin` acting as the download tool. Starting a job returns at once, so the
// tests wait until transfer_running turns false and then read the log, the table, the dialogs and
// the requests the portal recorded. The script has to be written before a job reaches its
// download. Jobs and queries must have ended before the window is destroyed, which TearDown sees
// to.
const std::string kTopic = "ftransfer_lsst_2026-12-15_123456";
// The fixture folder the script copies from. Its name differs from kTopic, so a folder or log line
// with kTopic can only come from the job.
const std::string kSample = "ftransfer_lsst_2026-03-27_750709";

class DataTransferWindow : public ::testing::Test {
protected:
    void SetUp() override {
        paths = test::project_paths(dir.path());
        test::use_home(dir.path());
        fs::create_directories(bin);
    }
    void TearDown() override {
        // Tests that loop over cases reset the window themselves, so there may be none left here.
        if (window) {
            window->stop_queries();
            window->cancel_data_transfer_job();
            // The two calls above only ask for an end. Waiting here keeps the window alive until
            // the queries and the job have really stopped.
            EXPECT_TRUE(wait_until([&] { return window->running_jobs().empty() && !window->transfer_running(); }, 30s))
                << log_text();
        }
        window.reset();
    }

    // The tool: `body` runs with the output folder in $out.
    void write_tool(const std::string& body) {
        const fs::path tool = bin / "fink_datatransfer";
        // The loop walks through the arguments and keeps the one after -outdir: for "-outdir /x"
        // it sets out=/x. Other arguments are passed over, so the body needs to know nothing else
        // about the command line.
        test::write_file(tool, "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -outdir ] && out=\"$2\"; shift; done\n" + body);
        // Without the execute bits the script could not be started as a program.
        chmod(tool.c_str(), 0755);
    }
    // A tool that copies the sample folder's Parquet files.
    void write_copying_tool() {
        // The folder is in single quotes but the *.parquet pattern is outside them, so the shell
        // still expands it.
        write_tool("mkdir -p \"$out\" && cp '" + (test::fixtures_dir() / kSample).string() + "'/*.parquet \"$out/\"\n");
    }

    // Replaces the fixture's portal and window. The reference returned is valid until `window` is
    // reset or open runs again.
    PelornGUI& open(const json& portal_config = json::object()) {
        portal = std::make_unique<test::FakePortal>(portal_config, dir / "portal.jsonl");
        GuiServices services;
        services.dialogs = dialogs;
        // Queries get the scripted client, so a test that starts a ZTF query needs no survey
        // service.
        services.load_client = client->loader();
        services.autoload_data_transfer = false;
        services.transfer_job.portal_url = portal->url();
        // The job finds the tool by its name in this folder, so a tool installed on the machine is
        // not used.
        services.transfer_job.search_path = bin.string();
        services.transfer_job.poll_pause = 100ms;
        services.transfer_job.open_timeout = 10s;
        services.transfer_job.submit_timeout = 10s;
        services.transfer_job.poll_timeout = 10s;
        window = std::make_unique<PelornGUI>(paths, services);
        window->_clear_object_filters();  // the sample rows carry no class
        return *window;
    }
    std::string log_text() const { return window ? window->log->toPlainText().toStdString() : std::string(); }
    std::string status() const { return window->status_label->text().toStdString(); }
    // Counts the job submissions among the recorded requests. A submission is a POST whose body
    // has a "state" that is not empty; other requests to the portal do not count.
    std::size_t submissions() const {
        std::size_t n = 0;
        for (const auto& r : portal->requests())
            if (r["method"] == "POST" && r["body"].is_object() && r["body"].contains("state") &&
                !r["body"]["state"].empty())
                ++n;
        return n;
    }

    test::TempDir dir;
    // Initialised from `dir`, which therefore has to stay declared above it.
    fs::path bin = dir / "bin";
    AppPaths paths;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<test::ScriptedClient> client = std::make_shared<test::ScriptedClient>();
    std::unique_ptr<test::FakePortal> portal;
    // Declared last and so destroyed first, while the portal, the client and the temporary folder
    // still exist.
    std::unique_ptr<PelornGUI> window;
};

// Signal 0 sends nothing and only checks that the process exists. An error other than ESRCH, such
// as missing permission, still means that it exists. A process that has ended but was not yet
// waited for counts as alive too, so false also shows that it was reaped.
bool process_alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

TEST_F(DataTransferWindow, JobFromTheButtonLoadsItsFolderAndRefusesASecond) {
    PELORN_REQUIRE_FIXTURES();
    write_copying_tool();
    // Three looks at the batch log before its end keep the job running for a while.
    PelornGUI& w = open({{"topic", kTopic},
                         {"logs", json::array({"Starting...", "Starting...", "Starting...", "Data available. End."})}});
    QTest::mouseClick(w.btn_create_data_transfer, Qt::LeftButton);
    // The state is read right after the click, without waiting: the job must count as running, and
    // the buttons must be locked, by the time the click returns.
    EXPECT_TRUE(w.transfer_running());
    EXPECT_FALSE(w.btn_create_data_transfer->isEnabled());
    EXPECT_FALSE(w.btn_load_data_transfer->isEnabled());
    EXPECT_TRUE(w.cancel_transfer_action->isEnabled());
    // Called directly, because the disabled button would no longer pass on a click.
    w.start_data_transfer_job();  // a second one while the first runs
    EXPECT_NE(log_text().find("Data Transfer is already running."), std::string::npos);

    ASSERT_TRUE(wait_until([&] { return !w.transfer_running(); }, 60s)) << log_text();
    const std::string log = log_text();
    // One submission after two starts shows that the refused job did not reach the portal.
    EXPECT_EQ(submissions(), 1u);
    EXPECT_NE(log.find("Creating Data Transfer job: 2026-06-30 to 2026-07-01, block=b_is_solar_system, fields=Light "
                       "SSO packet."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[DATA-TRANSFER] Fink transfer topic created: " + kTopic + " (batch 4242)."), std::string::npos)
        << log;
    EXPECT_NE(log.find("[DATA-TRANSFER] Download abgeschlossen: " + kTopic), std::string::npos) << log;
    EXPECT_NE(log.find("Data Transfer loaded: " + std::to_string(w.results_table()->row_count()) + " alerts from " +
                       kTopic + "."),
              std::string::npos)
        << log;
    EXPECT_GT(w.results_table()->row_count(), 0u);
    // The folder bears the topic's name, although the files were copied from a folder named
    // kSample.
    EXPECT_TRUE(fs::is_directory(dir / kTopic));
    EXPECT_TRUE(w.btn_create_data_transfer->isEnabled());
    EXPECT_TRUE(w.btn_load_data_transfer->isEnabled());
    EXPECT_FALSE(w.cancel_transfer_action->isEnabled());
    EXPECT_TRUE(dialogs->of_kind("error").empty()) << dialogs->of_kind("error")[0].text;
    // The job's settings were saved at its start.
    EXPECT_NE(test::read_file(paths.SETTINGS_FILE).find("\"datatransfer\""), std::string::npos);
}

TEST_F(DataTransferWindow, FailingJobShowsItsBoxAndFreesTheButtons) {
    // The portal rejects the submission, so the job ends before it needs a tool, and none is
    // written.
    PelornGUI& w = open({{"submit_status", 500}});
    w.start_data_transfer_job();
    ASSERT_TRUE(wait_until([&] { return !w.transfer_running(); }, 30s)) << log_text();
    ASSERT_EQ(dialogs->of_kind("error").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("error")[0].title, "Data-Transfer");
    EXPECT_EQ(dialogs->of_kind("error")[0].text,
              "Data Transfer failed: the portal answered the submission with HTTP status 500");
    EXPECT_EQ(status(), dialogs->of_kind("error")[0].text);
    EXPECT_TRUE(w.btn_create_data_transfer->isEnabled());
    EXPECT_EQ(w.results_table()->row_count(), 0u);
}

// The first case has a month 13, the second two valid dates in the wrong order. Both are refused
// before the job contacts the portal, as the empty request list shows.
TEST_F(DataTransferWindow, InvalidDatesStartNothing) {
    struct Case {
        const char* start;
        const char* stop;
        const char* text;
    };
    for (const Case& c : {Case{"2026-13-01", "2026-12-31", "Please enter dates as YYYY-MM-DD, for example 2026-06-30."},
                          Case{"2026-07-02", "2026-07-01", "The end date must not be before the start date."}}) {
        SCOPED_TRACE(c.start);
        // The window takes its dates from the settings file, so the file must be written before
        // open() builds the window.
        test::write_file(paths.SETTINGS_FILE, json{{"datatransfer", {{"start_date", c.start}, {"stop_date", c.stop}}}}.dump());
        // The dialogs object serves both cases; clearing it lets the count below concern one case
        // only.
        dialogs->shown.clear();
        PelornGUI& w = open();
        w.start_data_transfer_job();
        EXPECT_FALSE(w.transfer_running());
        ASSERT_EQ(dialogs->of_kind("error").size(), 1u);
        EXPECT_EQ(dialogs->of_kind("error")[0].title, "Invalid date");
        EXPECT_EQ(dialogs->of_kind("error")[0].text, c.text);
        EXPECT_TRUE(w.btn_create_data_transfer->isEnabled());
        EXPECT_TRUE(portal->requests().empty());
        window.reset();
    }
}

TEST_F(DataTransferWindow, LoadTimeRangeClearsLogsQueriesZtfAndStartsTheJob) {
    PELORN_REQUIRE_FIXTURES();
    write_copying_tool();
    PelornGUI& w = open({{"topic", kTopic}});
    // Rows of an earlier load go first.
    fs::create_directories(dir / "earlier");
    fs::copy(test::fixtures_dir() / kSample, dir / "earlier" / kSample, fs::copy_options::recursive);
    // The scripted dialogs give this path as the answer when the window asks for a folder.
    dialogs->chosen_folder = (dir / "earlier" / kSample).string();
    w.load_data_transfer_folder();
    const std::size_t earlier = w.results_table()->row_count();
    ASSERT_GT(earlier, 0u);

    QueryControls c = w.controls();
    // An empty days-back value makes the range one day long, from yesterday to today, as `start`
    // and `end` below expect.
    c.days_back = "";
    c.mag_limit = "";
    c.object_filters[0].second = true;  // Asteroids/SSO only
    w.set_controls(c);
    // Removes the messages of the earlier load, so the searches below see only what the next
    // command logs.
    w.log->_clear_log();
    w.load_time_window();
    // system_clock counts in UTC, so this is the UTC date and not the local one.
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    auto date = [](std::chrono::sys_days d) {
        const std::chrono::year_month_day ymd(d);
        char out[16];
        std::snprintf(out, sizeof out, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
        return std::string(out);
    };
    const std::string start = date(today - std::chrono::days(1)), end = date(today);
    EXPECT_EQ(w.results_table()->row_count(), 0u);
    EXPECT_EQ(w.transfer_params().start_date, start);
    // The single class chosen above decides both the block and the fields of the job.
    EXPECT_EQ(w.transfer_params().block, "b_is_solar_system");
    EXPECT_EQ(w.transfer_params().fields, "Light SSO packet");
    const std::string log = log_text();
    const std::vector<std::string> in_order = {
        "Load time range: " + start + " to " + end + "; classes: Asteroids/SSO; magnitude limit: none using column mag.",
        "Creating Data Transfer job: " + start + " to " + end + ", block=b_is_solar_system, fields=Light SSO packet.",
    };
    std::size_t at = 0;
    for (const auto& part : in_order) {
        // Each search starts where the previous text was found, so the messages must be present
        // and also in this order.
        at = log.find(part, at);
        ASSERT_NE(at, std::string::npos) << part << "\n" << log;
    }
    // The command started two things side by side: a ZTF query, seen here, and the transfer job,
    // checked below.
    ASSERT_EQ(w.running_jobs().size(), 1u);
    EXPECT_EQ(w.running_jobs()[0].survey, "ztf");
    EXPECT_TRUE(w.transfer_running());
    ASSERT_TRUE(wait_until([&] { return !w.transfer_running(); }, 60s)) << log_text();
    const auto sent = portal->requests();
    bool dates_sent = false;
    for (const auto& r : sent)
        if (r["body"].is_object() && r["body"].contains("state") && !r["body"]["state"].empty())
            dates_sent = r["body"]["state"][0]["value"] == json::array({start, end});
    EXPECT_TRUE(dates_sent);

    // All classes and a days-back value beyond any calendar: the ZTF query still starts,
    // the job does not.
    w.stop_queries();
    // The query of the first part has to be gone, or the count of running jobs further down would
    // include it.
    ASSERT_TRUE(wait_until([&] { return w.running_jobs().empty(); }));
    w._clear_object_filters();
    c = w.controls();
    c.days_back = "999999999999";
    w.set_controls(c);
    dialogs->shown.clear();
    w.load_time_window();
    // Without a class filter there is no block to name, and the job asks for a different set of
    // fields.
    EXPECT_EQ(w.transfer_params().block, "");
    EXPECT_EQ(w.transfer_params().fields, "Light static packet");
    EXPECT_FALSE(w.transfer_running());
    ASSERT_EQ(w.running_jobs().size(), 1u);
    ASSERT_EQ(dialogs->of_kind("error").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("error")[0].title, "Invalid date");
    // Going back that many days gives no date that can be written as YYYY-MM-DD, so the job stops
    // at the same check as a mistyped date.
    EXPECT_EQ(dialogs->of_kind("error")[0].text, "Please enter dates as YYYY-MM-DD, for example 2026-06-30.");
}

// Cancel, and closing the window, end the tool's process group and leave no staging folder.
TEST_F(DataTransferWindow, CancelAndCloseEndTheToolAndItsStagingFolder) {
    const fs::path pid_file = dir / "tool.pid";
    // The pid is written after the partial file, so a filled pid file means that the staging
    // folder has content. exec replaces the shell with sleep under the same pid, so the number in
    // the file is that of the process that keeps running.
    write_tool("mkdir -p \"$out\"; echo partial > \"$out/part-1.parquet\"\necho $$ > '" + pid_file.string() +
               "'\nexec sleep 60\n");
    for (const bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "cancel");
        // Removes the pid of the first pass, which the wait below would otherwise take for the new
        // tool's.
        fs::remove(pid_file);
        dialogs->shown.clear();
        PelornGUI& w = open({{"topic", kTopic}});
        w.start_data_transfer_job();
        // The shell creates the file before echo writes to it, so existence alone is not enough to
        // read a number.
        ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file) && !test::read_file(pid_file).empty(); }, 30s))
            << log_text();
        const pid_t pid = std::stoi(test::read_file(pid_file));
        EXPECT_TRUE(fs::exists(dir / (".download-" + kTopic)));
        if (by_close) {
            // No wait follows in this branch: the tool and its folders must be gone by the time
            // close() returns.
            w.close();
        } else {
            w.cancel_data_transfer_job();
            // The action is disabled at once, while the job itself is still ending.
            EXPECT_FALSE(w.cancel_transfer_action->isEnabled());
            EXPECT_NE(log_text().find("[DATA-TRANSFER] Cancelling the Data Transfer job"), std::string::npos);
            ASSERT_TRUE(wait_until([&] { return !w.transfer_running(); }, 30s)) << log_text();
            EXPECT_NE(log_text().find("[DATA-TRANSFER] Data Transfer cancelled; nothing is loaded."), std::string::npos);
            EXPECT_EQ(status(), "Data Transfer cancelled.");
            EXPECT_TRUE(dialogs->of_kind("error").empty()) << "a cancelled job shows no failure box";
            EXPECT_TRUE(w.btn_create_data_transfer->isEnabled());
        }
        EXPECT_FALSE(process_alive(pid));
        EXPECT_FALSE(fs::exists(dir / (".download-" + kTopic)));
        // The partial file must not have been moved to the final folder either.
        EXPECT_FALSE(fs::exists(dir / kTopic));
        window.reset();
    }
}

// A job that ends while a folder load starts does not unlock the Data Transfer buttons in
// the middle of the load: its messages wait for the load's end.
TEST_F(DataTransferWindow, JobEndingAsALoadStartsWaitsForIt) {
    PELORN_REQUIRE_FIXTURES();
    const fs::path pid_file = dir / "tool.pid";
    // This tool only reports its pid and sleeps, so the job stays in its download until it is
    // cancelled.
    write_tool("echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
    PelornGUI& w = open({{"topic", kTopic}});
    fs::create_directories(dir / "picked");
    fs::copy(test::fixtures_dir() / kSample, dir / "picked" / kSample, fs::copy_options::recursive);
    dialogs->chosen_folder = (dir / "picked" / kSample).string();
    w.start_data_transfer_job();
    ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file) && !test::read_file(pid_file).empty(); }, 30s));
    // Read before the cancel, so that the loop below can watch this process end.
    const pid_t pid = std::stoi(test::read_file(pid_file));
    w.cancel_data_transfer_job();
    // Its "transfer_finished" is queued, and the pump is due, when the load starts.
    for (int i = 0; i < 500 && process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
    // Sleeping blocks this thread without running its event loop, so the job's last message stays
    // unread in the queue until the load begins.
    std::this_thread::sleep_for(500ms);
    w.load_data_transfer_folder();
    EXPECT_EQ(w.results_table()->row_count(), 3u);
    // The tool's process has ended, yet the window still counts the job as running because its
    // final message has not been applied.
    EXPECT_TRUE(w.transfer_running()) << "the job's end waited for the load";
    EXPECT_FALSE(w.btn_create_data_transfer->isEnabled());
    EXPECT_FALSE(w.btn_load_data_transfer->isEnabled());
    // Back in the event loop, the waiting message is applied and the buttons are released.
    ASSERT_TRUE(wait_until([&] { return !w.transfer_running(); }, 30s));
    EXPECT_TRUE(w.btn_create_data_transfer->isEnabled());
}

// Messages of a job other than the one running never reach the window.
TEST_F(DataTransferWindow, PumpAppliesOnlyTheRunningJobsMessages) {
    // No job has been started, so the id 999 used below cannot belong to a running one.
    PelornGUI& w = open();
    w.result_queue()->put(WorkerMessage::transfer_error("Data Transfer failed: old", 999));
    w.result_queue()->put(WorkerMessage::transfer_finished(999));
    // Called directly, so both messages are taken from the queue before the checks, without
    // waiting for a timer.
    w._poll_queue();
    EXPECT_TRUE(dialogs->of_kind("error").empty());
    EXPECT_EQ(log_text().find("old"), std::string::npos);
}

}  // namespace
}  // namespace pelorn

int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
