// The main window offscreen: query control with its validation boxes, the event pump, the
// limit question, the failure report, settings across a restart, and the layout rules.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "model/alert_row.h"
#include "model/json.h"
#include "tests/support/stream_test_support.h"
#include "tests/ui/window_test_support.h"
#include "ui/gui_application.h"
#include "ui/log_pane.h"
#include "ui/results_table.h"

namespace pelorn {
namespace {

using namespace std::chrono_literals;
using test::ScriptedDialogs;
using test::wait_until;

// The window is not built in SetUp. A test first arranges what the constructor reads (a settings
// file, a changed path, a scripted client) and then calls open(). Each test gets its own temporary
// directory, dialogs and client, so nothing carries over from one test to the next.
class MainWindow : public ::testing::Test {
protected:
    // The home directory moves into the temporary directory as well as the project paths. Lookups
    // below the home, such as the Fink credentials, then give the same result whatever the machine
    // has installed.
    void SetUp() override {
        paths = test::project_paths(dir.path());
        test::use_home(dir.path());
    }
    // A running worker outlives the call that started it, so the window is asked to stop and is
    // kept until its job list is empty. Only then is it destroyed. A test that never opened a
    // window, or already reset it, skips the wait.
    void TearDown() override {
        if (window) {
            // Let every worker end before the next test.
            window->stop_queries();
            EXPECT_TRUE(wait_until([&] { return window->running_jobs().empty(); })) << log_text();
        }
        window.reset();
    }

    // Builds the window from the current values of paths, dialogs and client, so changes to these
    // must come before the call. make_unique finishes the new window before the assignment
    // destroys an old one. Tests that open several windows therefore reset the first one
    // themselves, or two would exist at once over the same files.
    PelornGUI& open(bool autoload = false) {
        GuiServices services;
        services.dialogs = dialogs;
        services.load_client = client->loader();
        // Off by default, so that a Data Transfer folder placed in the project is loaded only when
        // the test asks for it.
        services.autoload_data_transfer = autoload;
        window = std::make_unique<PelornGUI>(paths, services);
        return *window;
    }
    // Returns an empty string without a window, whereas status() below dereferences the window and
    // needs open() first.
    std::string log_text() const { return window ? window->log->toPlainText().toStdString() : std::string(); }
    std::string status() const { return window->status_label->text().toStdString(); }
    void set_entry(QLineEdit* entry, const char* text) { entry->setText(text); }

    test::TempDir dir;
    AppPaths paths;
    // The window's services share these two objects with the fixture. A test can script answers
    // and failures, and read back what was shown or requested, while the window is using them.
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<test::ScriptedClient> client = std::make_shared<test::ScriptedClient>();
    std::unique_ptr<PelornGUI> window;
};

// Makes a row by passing a scripted alert through the real extraction, then stamps the run id.
// Tests that start no worker pass 0 or a number of their own choice.
WorkerMessage row_message(const std::string& survey, std::int64_t candid, RunId run) {
    const PolledAlert alert = test::scripted_alert(candid);
    WorkerMessage m = WorkerMessage::row_message(survey, extract_alert_row(alert.alert, "t", survey), alert.alert);
    m.run_id = run;
    return m;
}

// Takes the message by value, so the result of a factory such as WorkerMessage::done can be
// stamped inside the put call.
WorkerMessage with_run(WorkerMessage m, RunId run) {
    m.run_id = run;
    return m;
}

TEST_F(MainWindow, OpensWithTitleSizeIconAndStartLines) {
    PelornGUI& w = open();
    // The test calls this itself after open(). The two icon checks below cover the window's own
    // icon and the application-wide one.
    _setup_window_icon(w, paths);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.windowTitle(), "Pelorn (ZTF + LSST)");
    EXPECT_EQ(w.size(), QSize(1240, 720));
    EXPECT_FALSE(w.windowIcon().isNull());
    EXPECT_FALSE(QApplication::windowIcon().isNull()) << "the .ico is every window's icon";
    EXPECT_EQ(status(), "Ready");
    EXPECT_EQ(w.object_filter_button->text(), "Classes: Asteroids/SSO");
    EXPECT_FALSE(w.btn_load_last_query->isEnabled());
    const std::string log = log_text();
    EXPECT_NE(log.find("  Log file: " + paths.APP_LOG_FILE.string() + "\n"), std::string::npos) << log;
    // The expected path lies below the temporary directory because SetUp moved the home there.
    EXPECT_NE(log.find("[ZTF] No Fink registration found at " + (dir / ".finkclient" / "ztf_credentials.yml").string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("fink_client_register -survey lsst"), std::string::npos) << log;
    // The file gets exactly what the pane shows.
    EXPECT_EQ(test::read_file(paths.APP_LOG_FILE), log);
}

TEST_F(MainWindow, RefusesInvalidInputWithItsBox) {
    struct Case {
        const char* limit;
        const char* days;
        const char* ztf_topic;
        const char* title;
        const char* text;
    };
    // Each row has one bad field, with the others good enough to get past the earlier checks.
    // Empty days back is valid: the last row leaves it empty and still reaches the topic check. "
    // ,; " holds only separators and blanks, so no topic is left after splitting.
    const Case cases[] = {
        {"abc", "", "t", "Invalid value", "Please enter an integer for alerts per query."},
        {"0", "", "t", "Invalid value", "Alerts per query must be > 0."},
        {"-5", "", "t", "Invalid value", "Alerts per query must be > 0."},
        {"5", "x", "t", "Invalid value", "Please enter an integer for days back."},
        {"5", "-1", "t", "Invalid value", "Days back must not be negative."},
        {"5", "", " ,; ", "Missing topic", "Please enter at least one topic for ZTF."},
    };
    PelornGUI& w = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Clearing per case lets the size check below mean exactly one box for this input.
        dialogs->shown.clear();
        set_entry(w.limit_entry, c.limit);
        set_entry(w.days_back_entry, c.days);
        set_entry(w.topic_entries[0], c.ztf_topic);
        w.start_query("ztf");
        ASSERT_EQ(dialogs->shown.size(), 1u);
        EXPECT_EQ(dialogs->shown[0].kind, "error");
        EXPECT_EQ(dialogs->shown[0].title, c.title);
        EXPECT_EQ(dialogs->shown[0].text, c.text);
        EXPECT_TRUE(w.running_jobs().empty());
    }
    // Checked after all six refusals, so none of them may have written the file or recorded a last
    // query.
    EXPECT_FALSE(std::filesystem::exists(paths.SETTINGS_FILE)) << "a refused start saves nothing";
    EXPECT_EQ(w.last_query().size(), 0u);

    // "Query both" records its snapshot first, then each survey refuses on its own.
    dialogs->shown.clear();
    // The bad limit is shared by both surveys, so two error boxes are expected, one per survey.
    // The snapshot is still recorded and saved with "both", unlike in the single starts above.
    set_entry(w.limit_entry, "abc");
    w.start_both();
    EXPECT_EQ(dialogs->of_kind("error").size(), 2u);
    EXPECT_EQ(w.last_query().get("triggered").as_text(), "both");
    EXPECT_TRUE(std::filesystem::exists(paths.SETTINGS_FILE));
    EXPECT_TRUE(w.running_jobs().empty());
}

TEST_F(MainWindow, StartsWithTrimmedLimitAndRefusesASecondStart) {
    // Keeps the worker alive when the script has no alerts, so the second start below surely meets
    // a running query. Without it the worker could end first and the refusal would not occur.
    client->idle_waits = true;
    PelornGUI& w = open();
    set_entry(w.limit_entry, " 7 ");
    // Zero is the lowest value accepted for days back; the refusal test above shows -1 being
    // turned away.
    set_entry(w.days_back_entry, "0");
    w.start_query("ztf");
    EXPECT_TRUE(dialogs->shown.empty());
    ASSERT_EQ(w.running_jobs().size(), 1u);
    EXPECT_EQ(w.last_query().get("triggered").as_text(), "ztf");
    EXPECT_EQ(w.last_query().get("mode").as_text(), "ztf");
    EXPECT_TRUE(w.btn_load_last_query->isEnabled());
    // The refusal of a second start is only a log line. The job count stays at 1 and the first
    // worker is left alone.
    w.start_query("ztf");
    EXPECT_EQ(w.running_jobs().size(), 1u);
    EXPECT_NE(log_text().find("ZTF is already running."), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return status() == "running: ztf"; })) << status();
}

TEST_F(MainWindow, RepairsLsstTopics) {
    struct Case {
        const char* typed;
        const char* entry_after;
        const char* adjusted_line;  // nullptr: none
    };
    // The first row swaps a ZTF topic for the default LSST one and keeps its valid neighbour. The
    // second drops a repeated topic without an adjustment line. The third has no topic at all and
    // falls back to the default, which the log reports with a different message.
    const Case cases[] = {
        {"fink_sso_ztf_candidates_ztf, fink_in_tns_lsst", "fink_uniform_sample_lsst,fink_in_tns_lsst",
         "[LSST] Topic adjusted: fink_sso_ztf_candidates_ztf -> fink_uniform_sample_lsst. Reason: ZTF topics do not "
         "work on the LSST server."},
        {"fink_in_tns_lsst,fink_in_tns_lsst", "fink_in_tns_lsst", nullptr},
        {" ; ", "fink_uniform_sample_lsst", nullptr},
    };
    client->idle_waits = true;
    PelornGUI& w = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // The searches below look at the whole pane, so text left from the previous case would
        // satisfy or break them.
        w.log->_clear_log();
        set_entry(w.topic_entries[1], c.typed);
        w.start_query("lsst");
        EXPECT_EQ(w.topic_entries[1]->text().toStdString(), c.entry_after);
        const std::string log = log_text();
        // Compares two booleans, so a case with nullptr fails if an adjustment line does appear,
        // not just when an expected one is missing.
        EXPECT_EQ(log.find("Topic adjusted") != std::string::npos, c.adjusted_line != nullptr) << log;
        if (c.adjusted_line) {
            EXPECT_NE(log.find(c.adjusted_line), std::string::npos) << log;
        }
        // The std::string conversion makes this a comparison of text; comparing the two char
        // pointers would compare addresses.
        EXPECT_EQ(log.find("No topic configured") != std::string::npos, std::string(c.typed) == " ; ") << log;
        EXPECT_NE(log.find("[LSST] Note: 'Query LSST now' reads the Kafka live stream."), std::string::npos);
        // An LSST query that is still running would make the next case's start a refusal, so each
        // case waits for its worker to end.
        w.stop_queries();
        ASSERT_TRUE(wait_until([&] { return w.running_jobs().empty(); }));
    }
    // Shows that the repaired list reached the client and not just the entry field. The last case
    // typed only a separator, so the default topic alone is expected.
    EXPECT_EQ(client->last_topics, std::vector<std::string>{"fink_uniform_sample_lsst"});
}

// Status, rows, errors and "done" in queue order; a failure while applying one message is
// reported and the pump goes on with the next.
TEST_F(MainWindow, PumpAppliesMessagesInOrder) {
    PelornGUI& w = open();
    w._clear_object_filters();  // every class passes: these rows carry no class
    w.log->_clear_log();
    auto& q = *w.result_queue();
    q.put(WorkerMessage::status("ztf", "Reading"));
    for (int i = 1; i <= 3; ++i) q.put(row_message("ztf", i, 0));
    q.put(WorkerMessage::error("ztf", "boom"));
    q.put(WorkerMessage::error("ztf", "Kafka: _MAX_POLL_EXCEEDED"));
    q.put(WorkerMessage::status("ztf", "after"));
    q.put(WorkerMessage::done("lsst", 0));
    dialogs->failing_error_boxes = 0;
    // Called directly instead of waiting for the window's own pump. This handful of messages is
    // applied within the one call, so the results can be checked at once.
    w._poll_queue();
    EXPECT_EQ(w.results_table()->row_count(), 3u);
    const std::string log = log_text();
    const std::vector<std::string> in_order = {
        "[ZTF] Reading",
        "  boom\n",
        "  Kafka: _MAX_POLL_EXCEEDED\n",
        "Note: MAX_POLL_EXCEEDED is mitigated by a higher max.poll.interval.ms value.",
        "[ZTF] after",
        "[LSST] Results: 0",
        "[LSST] The live stream delivered no new alerts in this query. This does not mean that no LSST asteroid data "
        "exists. No local LSST Data Transfer folder with Parquet files is available.",
    };
    // Each search starts where the previous part was found, so a part that appears only earlier in
    // the log is not found and the order is proven. The position is not moved past the match,
    // which works because no two parts are the same text.
    std::size_t at = 0;
    for (const auto& part : in_order) {
        at = log.find(part, at);
        ASSERT_NE(at, std::string::npos) << part << "\n" << log;
    }
    // Both errors are in the log, but only "boom" opens a box. The MAX_POLL_EXCEEDED one gets an
    // explanatory note in the log instead.
    ASSERT_EQ(dialogs->of_kind("error").size(), 1u) << "no box for MAX_POLL_EXCEEDED";
    EXPECT_EQ(dialogs->of_kind("error")[0].title, "Error");
    EXPECT_EQ(dialogs->of_kind("error")[0].text, "boom");
    // The LSST "done" was queued behind the "after" status, so its hint for an empty stream is the
    // last to write the status line.
    EXPECT_EQ(status(), "LSST live stream is empty. No local LSST Data Transfer folder with Parquet files is available.");

    // The box of the first error fails: reported, and the next message still applies.
    dialogs->shown.clear();
    // With a count of 1 the report of the failure could still show its box. With 2 that fails as
    // well, which makes the log the only place left for the failure.
    dialogs->failing_error_boxes = 2;  // the error's own box and the report's box
    q.put(WorkerMessage::error("ztf", "first"));
    q.put(WorkerMessage::status("ztf", "still applied"));
    w._poll_queue();
    EXPECT_EQ(status(), "still applied");
    EXPECT_NE(log_text().find("Unhandled GUI error:\nstd::runtime_error: the error box could not be shown"),
              std::string::npos)
        << log_text();
}

// When a query ends, the status line stops naming it: "Ready" after the last one (also
// after an error ending), else the queries still running.
TEST_F(MainWindow, StatusAfterAQueryEnds) {
    // The client fails on creation, so this worker ends through its error path. It must still send
    // its "done", or the job would never leave the list.
    client->create_failure = "Subscribed topic not available: nope: Broker: Unknown topic or partition";
    PelornGUI& w = open();
    w.start_query("ztf");
    w._poll_queue();
    ASSERT_TRUE(wait_until([&] { return w.running_jobs().empty(); }, 10s)) << log_text();
    EXPECT_NE(log_text().find("[ZTF] Results: 0"), std::string::npos) << log_text();
    EXPECT_EQ(dialogs->of_kind("error").size(), 1u);
    EXPECT_EQ(status(), "Ready");

    // The failure is cleared and idling is switched on before the next starts, so both workers
    // stay alive until they are told to stop.
    client->create_failure.clear();
    client->idle_waits = true;
    w.start_query("ztf");
    w.start_query("lsst");
    ASSERT_TRUE(wait_until([&] { return status() == "running: ztf, lsst"; }, 10s)) << status();
    // Each job has its own stop event. Setting the first one ends the ZTF worker while LSST reads
    // on, whereas stop_queries would end both.
    w.running_jobs()[0].stop_event->set();  // the ZTF query alone
    ASSERT_TRUE(wait_until([&] { return w.running_jobs().size() == 1; }, 10s)) << log_text();
    EXPECT_TRUE(wait_until([&] { return status() == "running: lsst"; }, 5s)) << status();
    w.stop_queries();
    ASSERT_TRUE(wait_until([&] { return w.running_jobs().empty(); }, 10s)) << log_text();
    // The last one was LSST with no results: its hint takes the status line.
    EXPECT_EQ(status(), "LSST live stream is empty. No local LSST Data Transfer folder with Parquet files is available.");
}

// After "Results: N", what the table made of the run's rows: added, duplicates (also of
// another survey's rows) and filtered out, counted per run even when runs interleave.
TEST_F(MainWindow, DoneSaysHowManyRowsTheTableTook) {
    PelornGUI& w = open();
    w._clear_object_filters();  // every class passes: these rows carry no class
    set_entry(w.mag_limit_entry, "20");
    // The magnitude is overwritten after extraction, so the filter sees exactly the text given
    // here, whatever the scripted alert carried.
    auto row = [](const std::string& survey, std::int64_t candid, const char* mag, RunId run) {
        WorkerMessage m = row_message(survey, candid, run);
        m.row.set("mag", mag);
        return m;
    };
    // With the limit at 20, run 7 adds sources 1 and 2, then counts 2 and 1 as duplicates and
    // drops source 3 at magnitude 21: 2 added, 2 duplicates, 1 filtered out, which makes 5. Run 8
    // loses source 2 to the ZTF row already there and adds source 4: 1 of 2. The table ends with 2
    // + 1 = 3 rows.
    auto& q = *w.result_queue();
    q.put(row("ztf", 1, "19", 7));
    q.put(row("ztf", 2, "19", 7));
    q.put(row("lsst", 2, "19", 8));  // the same source id as ZTF's second
    q.put(row("ztf", 2, "19", 7));
    q.put(row("lsst", 4, "18", 8));
    q.put(row("ztf", 3, "21", 7));  // fainter than the limit
    q.put(row("ztf", 1, "19", 7));
    q.put(with_run(WorkerMessage::done("ztf", 5), 7));
    q.put(with_run(WorkerMessage::done("lsst", 2), 8));
    // A run that sent no rows must report zeros. Counts inherited from run 7, which was also a ZTF
    // run, would show up here.
    q.put(with_run(WorkerMessage::done("ztf", 0), 9));  // a run without rows
    w._poll_queue();
    EXPECT_EQ(w.results_table()->row_count(), 3u);
    const std::string log = log_text();
    const std::vector<std::string> in_order = {
        "  [ZTF] Results: 5\n",
        "  ZTF: 2 of 5 results added to the table (2 duplicates, 1 filtered out).\n",
        "  [LSST] Results: 2\n",
        "  LSST: 1 of 2 results added to the table (1 duplicates, 0 filtered out).\n",
        "  [ZTF] Results: 0\n",
        "  ZTF: 0 of 0 results added to the table (0 duplicates, 0 filtered out).\n",
    };
    std::size_t at = 0;
    for (const auto& part : in_order) {
        at = log.find(part, at);
        ASSERT_NE(at, std::string::npos) << part << "\n" << log;
    }
}

// A flood of rows is applied over several short passes in order, never all in one.
TEST_F(MainWindow, PumpBoundsAPassAndKeepsTheRestInOrder) {
    PelornGUI& w = open();
    w._clear_object_filters();  // every class passes: these rows carry no class
    auto& q = *w.result_queue();
    // The flood has to be larger than one pass can apply, otherwise nothing would be pending after
    // the first call and the check below would fail.
    constexpr int kRows = 200000;  // well beyond what one pass takes on a fast machine
    for (int i = 1; i <= kRows; ++i) q.put(row_message("ztf", i, 0));
    q.put(WorkerMessage::status("ztf", "last"));
    // No event loop runs between this call and the checks, so they see the state after exactly one
    // pass.
    w._poll_queue();
    EXPECT_GT(w.pending_messages(), 0u) << "one pass took the whole flood";
    EXPECT_LT(w.results_table()->row_count(), static_cast<std::size_t>(kRows));
    // The test does not call the pump again, so the window has to continue by itself while the
    // wait runs. Messages can sit in the queue or among the window's pending ones, so both must be
    // empty before the flood counts as applied.
    ASSERT_TRUE(wait_until([&] { return w.pending_messages() == 0 && q.empty(); }, 60s));
    EXPECT_EQ(w.results_table()->row_count(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(status(), "last") << "the message behind the flood comes after it";
}

// Stop reaches the stopped worker even when another query starts right after it.
TEST_F(MainWindow, StopIsNotWithdrawnByTheNextStart) {
    client->idle_waits = true;
    PelornGUI& w = open();
    w.start_query("ztf");
    ASSERT_EQ(w.running_jobs().size(), 1u);
    w.stop_queries();
    // Starts at once, without waiting for the ZTF worker to notice the stop. If starting a query
    // cleared a stop signal shared by all workers, the ZTF one could miss it and read on.
    w.start_query("lsst");
    EXPECT_NE(log_text().find("Stop signal sent."), std::string::npos);
    // For a while both jobs may be listed, so the size alone is not enough: the one that remains
    // must be LSST.
    ASSERT_TRUE(wait_until([&] {
        return w.running_jobs().size() == 1 && w.running_jobs()[0].survey == "lsst";
    }, 10s)) << log_text();
    EXPECT_NE(log_text().find("[ZTF] Results: 0"), std::string::npos);
}

// Only the "done" of the registered run unregisters it.
TEST_F(MainWindow, LateDoneOfAnOlderRunKeepsTheNewOne) {
    client->idle_waits = true;
    PelornGUI& w = open();
    w.start_query("ztf");
    ASSERT_EQ(w.running_jobs().size(), 1u);
    const RunId run = w.running_jobs()[0].run_id;
    // run + 100 matches no registered job. The message is still logged as a result, but it must
    // not remove the ZTF entry or change the status line.
    w.result_queue()->put(with_run(WorkerMessage::done("ztf", 4), run + 100));
    w._poll_queue();
    EXPECT_NE(log_text().find("[ZTF] Results: 4"), std::string::npos);
    ASSERT_EQ(w.running_jobs().size(), 1u);
    EXPECT_EQ(w.running_jobs()[0].run_id, run);
    EXPECT_EQ(status(), "running: ztf");
}

// The limit question with a real worker: "Yes" loads on, "No" stops at the limit; while it
// is open no other message is applied. 255 alerts: 2 to the limit, a probe capped at 250,
// then 3 more.
TEST_F(MainWindow, LimitQuestionBothWays) {
    for (const bool go_on : {true, false}) {
        SCOPED_TRACE(go_on ? "yes" : "no");
        // Client and dialogs are replaced on each pass, so alerts, answers and recorded boxes from
        // the "yes" pass cannot reach the "no" pass. This must come before open(), which hands
        // both to the window.
        client = std::make_shared<test::ScriptedClient>();
        client->idle_waits = true;
        std::vector<PolledAlert> alerts;
        for (int i = 1; i <= 255; ++i) alerts.push_back(test::scripted_alert(i, "ZTF21ab" + std::to_string(i)));
        client->add_polls(std::move(alerts));
        dialogs = std::make_shared<ScriptedDialogs>();
        dialogs->answers = {go_on};
        PelornGUI& w = open();
        w._clear_object_filters();  // every class passes: these rows carry no class
        std::size_t rows_when_asked = 0;
        std::string status_after_wait;
        // Runs while the question is open. It notes how many rows the table has, queues a status
        // message and then lets events run for 400 ms. A pump that was still active would apply
        // the message in that time, and the status read afterwards would show it.
        dialogs->while_asking = [&] {
            rows_when_asked = w.results_table()->row_count();
            w.result_queue()->put(WorkerMessage::status("ztf", "must wait"));
            QTest::qWait(400);  // the box's own event loop
            status_after_wait = status();
        };
        set_entry(w.limit_entry, "2");
        w.start_query("ztf");
        // On "yes" the 2 loaded alerts, the 250 probed and the 3 behind them all arrive. On "no"
        // the table stays at 2, so the probed alerts are not added.
        const std::size_t expected_rows = go_on ? 255 : 2;
        ASSERT_TRUE(wait_until([&] { return !dialogs->of_kind("question").empty(); }, 30s)) << log_text();
        ASSERT_TRUE(wait_until([&] { return w.results_table()->row_count() == expected_rows; }, 30s)) << log_text();
        if (go_on) {
            // On "yes" the limit no longer ends the worker, and the idle client keeps it waiting
            // for more. It has to be stopped by hand, while on "no" it ends by itself.
            EXPECT_EQ(w.running_jobs().size(), 1u) << "the worker reads on without a limit";
            w.stop_queries();
        }
        ASSERT_TRUE(wait_until([&] { return w.running_jobs().empty(); }, 30s)) << log_text();
        const auto questions = dialogs->of_kind("question");
        ASSERT_EQ(questions.size(), 1u) << log_text();
        EXPECT_EQ(questions[0].title, "Limit reached");
        EXPECT_EQ(questions[0].text,
                  "Limit (2) reached: 2 results are loaded.\n\nThe probe found 250 additional results beyond the "
                  "limit.\nNote: the probe is capped at 250 results.\n\nDo you want to continue loading all results "
                  "anyway?");
        // The probe has already read 250 more alerts by this time, but they are held back from the
        // table until the question is answered.
        EXPECT_EQ(rows_when_asked, 2u);
        EXPECT_NE(status_after_wait, "must wait") << "no message is applied while the question is open";
        EXPECT_EQ(w.results_table()->row_count(), expected_rows);
        EXPECT_NE(log_text().find(go_on ? "[ZTF] Limit decision: Continue" : "[ZTF] Limit decision: Cancel"),
                  std::string::npos);
        // The window goes before the next pass swaps the dialogs and builds another one.
        window.reset();
    }
}

// Throws from event() itself, so the exception passes through Qt's event dispatch and has to be
// caught there. Events other than QEvent::User go to the base class as usual.
class Thrower : public QObject {
public:
    std::string message;
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) throw std::runtime_error(message);
        return QObject::event(e);
    }
};

// A failure escaping any handler is logged and shown (its last 1800 characters); the
// window stays usable.
// The cut counts characters, so multi-byte text is never cut inside a character.
TEST_F(MainWindow, FailureEscapingAHandlerIsReported) {
    PelornGUI& w = open();
    struct Case {
        std::string repeated;  // one character
        std::size_t bytes_per_char;
    };
    // One character for each UTF-8 length from 1 to 4 bytes. Counting bytes instead of characters
    // gives the right answer for the first row only.
    const Case cases[] = {{"x", 1}, {"\xc3\xa9", 2}, {"\xe2\x96\xb2", 3}, {"\xf0\x9f\x8c\x8c", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes_per_char);
        dialogs->shown.clear();
        Thrower thrower;
        thrower.message.clear();
        // 3001 characters are well over the 1800 that the box keeps, so the text is cut in every
        // case, and the closing "END" shows that the end was kept and not the beginning.
        for (int i = 0; i < 3001; ++i) thrower.message += c.repeated;
        thrower.message += "END";
        // postEvent takes ownership of the event. The handler runs later from the event loop, so
        // thrower has to stay alive until the wait below has seen the box.
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        ASSERT_TRUE(wait_until([&] { return !dialogs->of_kind("error").empty(); }, 5s));
        const auto box = dialogs->of_kind("error")[0];
        EXPECT_EQ(box.title, "Error");
        // toUcs4 yields one element per code point. QString::size counts UTF-16 units, which would
        // count each character of the 4-byte case twice.
        EXPECT_EQ(QString::fromStdString(box.text).toUcs4().size(), 1800) << "characters, not bytes";
        // Bytes that are not valid UTF-8 turn into replacement characters in fromStdString, so a
        // character cut in half would not survive the round trip.
        EXPECT_EQ(QString::fromStdString(box.text).toStdString(), box.text) << "no character cut in two";
        EXPECT_TRUE(box.text.starts_with(c.repeated + c.repeated)) << box.text.substr(0, 8);
        EXPECT_NE(box.text.find(c.repeated + "END\n  in "), std::string::npos);
        // The report ends in ASCII, where a character takes just one byte. With 4-byte characters
        // the bound is 7200 - 200 = 7000 bytes, which leaves room for up to 66 ASCII characters at
        // 3 bytes less each.
        EXPECT_GT(box.text.size(), 1800 * c.bytes_per_char - 200);
        const std::string log = log_text();
        EXPECT_NE(log.find("Unhandled GUI error:\nstd::runtime_error: " + c.repeated), std::string::npos);
        EXPECT_NE(log.find(box.text), std::string::npos) << "the box shows the end of the logged text";
    }

    // After four failures, a message that nobody pumps by hand must still reach the status line.
    w.result_queue()->put(WorkerMessage::status("ztf", "alive"));
    EXPECT_TRUE(wait_until([&] { return status() == "alive"; }, 5s)) << "the pump runs on";
}

TEST_F(MainWindow, SettingsSurviveARestart) {
    {
        client->idle_waits = true;
        PelornGUI& w = open();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        w.setGeometry(30, 40, 1000, 600);
        set_entry(w.limit_entry, "12");
        set_entry(w.days_back_entry, "3");
        set_entry(w.topic_entries[0], "my_ztf_topic");
        set_entry(w.server_entries[1], "localhost:1");
        set_entry(w.mag_limit_entry, "19.5");
        w.mag_column_combo->setCurrentText("scienceFlux");
        w.object_filter_menu->actions()[1]->trigger();  // Comets on
        EXPECT_EQ(w.object_filter_button->text(), "Classes: Asteroids/SSO, Comets");
        w.start_query("ztf");
        set_entry(w.limit_entry, "99");  // typed after the start: reaches the file at close
        // Closing writes the current field values and ends the running query. The test waits for
        // the worker and destroys the window before it reads the file, so what it reads is the
        // final state.
        w.close();
        EXPECT_TRUE(wait_until([&] { return w.running_jobs().empty(); }, 10s));
        window.reset();
    }
    const Value file = parse_json(test::read_file(paths.SETTINGS_FILE));
    EXPECT_EQ(file.get("limit").as_text(), "99");
    // The snapshot was taken when the query started, so it keeps 12 while the top-level limit
    // holds the 99 typed later.
    EXPECT_EQ(file.get("last_query").get("limit").as_text(), "12");
    // The text form is width x height, then the x and y offsets.
    EXPECT_EQ(file.get("geometry").as_text(), "1000x600+30+40");

    PelornGUI& w = open();
    EXPECT_EQ(w.limit_entry->text(), "99");
    EXPECT_EQ(w.days_back_entry->text(), "3");
    EXPECT_EQ(w.topic_entries[0]->text(), "my_ztf_topic");
    EXPECT_EQ(w.server_entries[1]->text(), "localhost:1");
    EXPECT_EQ(w.mag_limit_entry->text(), "19.5");
    EXPECT_EQ(w.mag_column_combo->currentText(), "scienceFlux");
    EXPECT_EQ(w.object_filter_button->text(), "Classes: Asteroids/SSO, Comets");
    EXPECT_EQ(w.geometry(), QRect(30, 40, 1000, 600));
    ASSERT_TRUE(w.btn_load_last_query->isEnabled());

    // "Load last query" brings the query fields back, not the filters.
    w.object_filter_menu->actions()[1]->trigger();  // Comets off
    // Read after Comets was switched off, because changing a class saves the settings too. Any
    // difference after the click then comes from loading the query.
    const std::string file_before = test::read_file(paths.SETTINGS_FILE);
    w.btn_load_last_query->click();
    EXPECT_EQ(test::read_file(paths.SETTINGS_FILE), file_before) << "loading the last query saves nothing";
    EXPECT_EQ(w.limit_entry->text(), "12");
    // The file's snapshot was made with Comets on. The button still shows the selection made by
    // hand, so loading the query left the filter alone.
    EXPECT_EQ(w.object_filter_button->text(), "Classes: Asteroids/SSO");
    EXPECT_NE(log_text().find("Previous query loaded into the UI."), std::string::npos);
}

TEST_F(MainWindow, ClassMenuShowsTheSelectionAndSavesIt) {
    PelornGUI& w = open();
    EXPECT_FALSE(std::filesystem::exists(paths.SETTINGS_FILE)) << "the first refresh during the build saves nothing";
    // Finds a menu entry by its text. If the text is missing, the failure is recorded and the
    // first action is returned, so callers can go on using the result without a null pointer.
    auto entry = [&](const char* text) {
        for (QAction* a : w.object_filter_menu->actions())
            if (a->text() == text) return a;
        ADD_FAILURE() << text;
        return w.object_filter_menu->actions().first();
    };
    struct Step {
        const char* entry;
        const char* button;
    };
    // The steps build on each other, starting from Asteroids/SSO alone. Up to two classes are
    // named in full and the rest become a count: all six give two names and +4. "No checks = all"
    // empties the selection, then three classes are added. Names follow menu order, not click
    // order, so Comets comes first although it was chosen last.
    const Step steps[] = {{"All classes", "Classes: Asteroids/SSO, Comets +4"},
                          {"No checks = all", "Classes: all"},
                          {"Stars/Variables", "Classes: Stars/Variables"},
                          {"Unclassified", "Classes: Stars/Variables, Unclassified"},
                          {"Comets", "Classes: Comets, Stars/Variables +1"}};
    for (const auto& step : steps) {
        entry(step.entry)->trigger();
        EXPECT_EQ(w.object_filter_button->text().toStdString(), step.button) << step.entry;
    }
    // Read after the last step, so every change must have reached the file by itself, with no
    // query started and the window not closed.
    const Value saved = parse_json(test::read_file(paths.SETTINGS_FILE)).get("filters").get("object_filters");
    EXPECT_EQ(to_cell_json(saved),
              R"({"sso": false, "comet": true, "stellar": true, "supernova": false, "galaxy": false, "unknown": true})");
    EXPECT_TRUE(entry("Comets")->isChecked());
    EXPECT_FALSE(entry("Asteroids/SSO")->isChecked());
}

TEST_F(MainWindow, DataLoadingDisablesEveryButtonAndRestores) {
    PelornGUI& w = open();
    // The window's buttons; the table view's own inner corner button is none of them.
    QList<QAbstractButton*> buttons;
    for (auto* b : w.findChildren<QAbstractButton*>())
        if (!w.tree()->isAncestorOf(b)) buttons.push_back(b);
    // Guards the loops below, which would pass without checking anything if the search found no
    // buttons.
    ASSERT_GE(buttons.size(), 15);
    w._set_buttons_for_data_loading(true, "Loading Data Transfer: x ...");
    for (auto* b : buttons) EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    EXPECT_EQ(status(), "Loading Data Transfer: x ...");
    // Restoring does not simply enable everything. The last-query button depends on there being a
    // saved query, and this window has none, so it is left out of the loop and checked on its own.
    w._set_buttons_for_data_loading(false);
    for (auto* b : buttons) {
        if (b != w.btn_load_last_query) {
            EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
        }
    }
    EXPECT_FALSE(w.btn_load_last_query->isEnabled()) << "no saved query to load";
    EXPECT_EQ(status(), "Ready");
}

TEST_F(MainWindow, InfoHelpAndShowResultList) {
    PelornGUI& w = open();
    w._show_about();
    w._show_help();
    ASSERT_EQ(dialogs->shown.size(), 2u);
    EXPECT_EQ(dialogs->shown[0].title, "Info");
    EXPECT_EQ(dialogs->shown[0].text, "Pelorn\n\nZTF + LSST alert and Data Transfer viewer.");
    EXPECT_EQ(dialogs->shown[1].title, "Help");
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(dialogs->shown[1].text.rfind("Use Load time range for the best available recent data.\n\nUse Query ZTF", 0), 0u);
    EXPECT_NE(dialogs->shown[1].text.find("\nUse Chart for an interactive RA/DEC sky map.\n\nHelp and downloads: "),
              std::string::npos);
    w.show_table_area();
    EXPECT_NE(log_text().find("  Result list is visible; the log remains movable below it.\n"), std::string::npos);
}

// The newest Data Transfer folder of the project loads without a dialog, off the GUI
// thread, with the buttons locked meanwhile.
TEST_F(MainWindow, LoadsTheNewestDataTransferFolder) {
    PELORN_REQUIRE_FIXTURES();
    const std::string name = "ftransfer_lsst_2026-03-27_750709";
    // Copied into the project directory, where the window looks for folders, so the load works on
    // the copy and not on the shared fixture.
    std::filesystem::copy(test::fixtures_dir() / name, dir / name, std::filesystem::copy_options::recursive);
    PelornGUI& w = open();
    w._clear_object_filters();  // every class passes: these rows carry no class
    // The button's own change event tells of the lock, however short the load is.
    struct LockWatch : QObject {
        bool locked = false;
        bool eventFilter(QObject* o, QEvent* e) override {
            // Qt sends EnabledChange after the state has changed, so isEnabled() already gives the
            // new value and the later unlocking does not count. Returning false lets the event
            // continue to the button.
            if (e->type() == QEvent::EnabledChange && !static_cast<QWidget*>(o)->isEnabled()) locked = true;
            return false;
        }
    } watch;
    w.btn_load_data_transfer->installEventFilter(&watch);
    // Returns only when the load is over, although the reading happens on another thread. That is
    // why the table and the log can be checked straight afterwards.
    w.load_data_transfer_folder();
    w.btn_load_data_transfer->removeEventFilter(&watch);
    const bool locked_while_loading = watch.locked;
    const std::string log = log_text();
    EXPECT_TRUE(dialogs->of_kind("folder").empty()) << "no dialog when the project has a folder";
    EXPECT_GT(w.results_table()->row_count(), 0u);
    EXPECT_NE(log.find("Loading Data Transfer: " + (dir / name).string() + " (2 Parquet files)."), std::string::npos)
        << log;
    EXPECT_NE(log.find("Data Transfer loaded: " + std::to_string(w.results_table()->row_count()) + " alerts from " +
                       name + "."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Data Transfer folder: " + (dir / name).string()), std::string::npos) << log;
    EXPECT_TRUE(locked_while_loading);
    EXPECT_TRUE(w.btn_load_data_transfer->isEnabled());
    EXPECT_EQ(status(), "Ready");
    EXPECT_TRUE(dialogs->of_kind("error").empty());
}

// A folder load locks the buttons; the focus then goes back where it was (to the table
// when nothing had it) and no field's text gets selected on the way.
TEST_F(MainWindow, FocusReturnsAfterAFolderLoad) {
    PELORN_REQUIRE_FIXTURES();
    const std::string name = "ftransfer_lsst_2026-03-27_750709";
    std::filesystem::copy(test::fixtures_dir() / name, dir / name, std::filesystem::copy_options::recursive);
    PelornGUI& w = open();
    w._clear_object_filters();  // every class passes: these rows carry no class
    w.show();
    w.activateWindow();
    // Keyboard focus is only really held in an active window, so being visible is not enough for
    // this test.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    struct Case {
        const char* name;
        QWidget* focused;  // nullptr: none
        QWidget* after;
    };
    const Case cases[] = {{"button", w.btn_load_data_transfer, w.btn_load_data_transfer},
                          {"field", w.limit_entry, w.limit_entry},
                          {"none", nullptr, w.tree()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the rows of the previous case would make the row check below pass even if
        // the load added nothing.
        w.results_table()->_clear_table_rows();
        if (c.focused) {
            // A QLineEdit selects all its text when it gets focus by Tab or shortcut, but not by
            // mouse. With this reason, any selection found later comes from the way the load
            // handed the focus back.
            c.focused->setFocus(Qt::MouseFocusReason);
        } else if (QWidget* f = w.focusWidget()) {
            f->clearFocus();
        }
        QTest::qWait(20);
        w.load_data_transfer_folder();
        EXPECT_GT(w.results_table()->row_count(), 0u);
        EXPECT_EQ(w.focusWidget(), c.after) << (w.focusWidget() ? w.focusWidget()->metaObject()->className() : "none");
        // Looks at every line edit and not just the focused one, since locking the buttons can
        // move the focus through other fields.
        for (QLineEdit* e : w.findChildren<QLineEdit*>()) EXPECT_FALSE(e->hasSelectedText()) << e->text().toStdString();
    }
}

TEST_F(MainWindow, LoadsTheNewestFolderShortlyAfterOpening) {
    PELORN_REQUIRE_FIXTURES();
    const std::string name = "ftransfer_lsst_2026-03-27_750709";
    std::filesystem::copy(test::fixtures_dir() / name, dir / name, std::filesystem::copy_options::recursive);
    PelornGUI& w = open(true);
    w._clear_object_filters();  // every class passes: these rows carry no class
    // The automatic load must not run inside the constructor. The delay also gives the line above
    // time to clear the class filters before any row arrives.
    EXPECT_EQ(w.results_table()->row_count(), 0u);
    ASSERT_TRUE(wait_until([&] { return w.results_table()->row_count() > 0; }, 5s));
    EXPECT_NE(log_text().find("Automatically loading latest Data Transfer: " + name), std::string::npos);
}

TEST_F(MainWindow, ChosenFolderWithoutParquetFilesSaysSo) {
    std::filesystem::create_directories(dir / "elsewhere");
    // The project holds no Data Transfer folder, so the window has to ask. The folder chosen here
    // exists but is empty, which leads to the error box and not to a load.
    dialogs->chosen_folder = (dir / "elsewhere").string();
    PelornGUI& w = open();
    w.load_data_transfer_folder();
    ASSERT_EQ(dialogs->of_kind("folder").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("folder")[0].title, "Load Data Transfer folder");
    ASSERT_EQ(dialogs->of_kind("error").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("error")[0].title, "No Parquet files");
    EXPECT_EQ(dialogs->of_kind("error")[0].text, "No Parquet files were found in this folder:\n" + (dir / "elsewhere").string());
    EXPECT_EQ(status(), "Ready");

    dialogs->chosen_folder.clear();  // cancelled: nothing happens
    dialogs->shown.clear();
    w.load_data_transfer_folder();
    // The one box is the folder question itself; cancelling it adds no error.
    EXPECT_EQ(dialogs->shown.size(), 1u);
}

TEST_F(MainWindow, LoadLastQueryWithoutOneSaysSo) {
    // last_query is an array here and not an object, so it counts as no saved query. The limit
    // beside it is still read, so one bad entry does not discard the rest of the file.
    test::write_file(paths.SETTINGS_FILE, R"({"limit": "5", "last_query": [1]})");
    PelornGUI& w = open();
    EXPECT_EQ(w.limit_entry->text(), "5");
    EXPECT_FALSE(w.btn_load_last_query->isEnabled());
    // Called directly, because the button is disabled and a click would do nothing. The method has
    // to handle the missing query itself and leave the fields as they are.
    w.load_last_query();
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].title, "No saved query");
    EXPECT_EQ(dialogs->shown[0].text, "There is no saved previous query yet.");
    EXPECT_EQ(w.limit_entry->text(), "5");
}

TEST_F(MainWindow, LogFileFailureKeepsThePane) {
    // A regular file stands where the log path needs a directory, so the log directory cannot be
    // created below it. The path must be changed before open().
    test::write_file(dir / "blocker", "x");
    paths.APP_LOG_FILE = dir / "blocker" / "logs" / "pelorn.log";
    PelornGUI& w = open();
    w._log_message("Bereit");
    // The message was passed in as "Bereit" and appears as "Ready", so the pane shows the
    // translated text even when the file cannot be written.
    EXPECT_NE(log_text().find("  Ready\n"), std::string::npos);
    EXPECT_TRUE(dialogs->shown.empty());
}

TEST_F(MainWindow, DividerRestoreAndVisibilityRule) {
    // The default split first.
    int default_position = 0;
    {
        // No settings file exists yet, so this window shows where the divider sits without a
        // stored position. The later cases compare against the measured value, as the default
        // depends on the layout.
        PelornGUI& w = open();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        QTest::qWait(400);
        // A missing position becomes -1, which the check below turns into a failure before any
        // case can use it as the default.
        default_position = w._current_main_pane_sash().value_or(-1);
        window.reset();
    }
    ASSERT_GE(default_position, 160);
    struct Case {
        const char* stored;
        int expected;  // -1: the default
    };
    // A fraction is cut off, so 300.7 gives 300, and a number in quotes is accepted. 120 and 0 are
    // numbers but too small to keep the upper pane usable, and null and "high" are no numbers; all
    // four fall back to the default.
    const Case cases[] = {{"300", 300}, {"300.7", 300}, {"\"250\"", 250}, {"120", -1}, {"0", -1}, {"null", -1},
                          {"\"high\"", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        test::write_file(paths.SETTINGS_FILE, std::string("{\"log_sash_y\": ") + c.stored + "}");
        PelornGUI& w = open();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        // The stored position is not applied until the window has been laid out, so the test gives
        // the event loop some time before reading it.
        QTest::qWait(400);
        EXPECT_EQ(w._current_main_pane_sash(), c.expected < 0 ? default_position : c.expected);
        window.reset();
    }
}

// In a narrow window the query bar wraps: every control stays inside the window, each
// label on the row of its field.
TEST_F(MainWindow, NarrowWindowKeepsTheQueryBarInSight) {
    PelornGUI& w = open();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    for (const int width : {1240, 760, 520}) {
        SCOPED_TRACE(width);
        w.resize(width, 720);
        QTest::qWait(100);
        for (QWidget* control : std::initializer_list<QWidget*>{w.limit_entry, w.days_back_entry, w.object_filter_button,
                                                                 w.mag_limit_entry, w.mag_column_combo}) {
            // The control's position is relative to its own parent, so its corner is mapped to
            // window coordinates before the rectangle is compared with the window's.
            const QRect box(control->mapTo(&w, QPoint(0, 0)), control->size());
            EXPECT_TRUE(control->isVisible());
            EXPECT_TRUE(w.rect().contains(box)) << control->metaObject()->className() << " at " << box.x() << "+"
                                                << box.width();
        }
        // Staying inside the window sideways is not enough: a wrapped bar could still overlap what
        // lies below, so its last field must stay above the status line.
        EXPECT_LT(w.mag_column_combo->mapTo(&w, QPoint(0, 0)).y(), w.status_label->mapTo(&w, QPoint(0, 0)).y())
            << "the rows below move down as the bar wraps";
    }
}

TEST(TablePaneTarget, FollowsTheHeightRule) {
    // Low panes get half the height (240 gives 120, 260 gives 130) and tall ones 62 percent (500
    // gives 310, 1000 gives 620). At 300 the result is 160, between the 150 and 186 that those two
    // shares would give, so this row covers the change from one to the other.
    const std::pair<int, int> cases[] = {{300, 160}, {260, 130}, {500, 310}, {240, 120}, {1000, 620}};
    for (const auto& [height, target] : cases) EXPECT_EQ(table_pane_target(height), target) << height;
}

}  // namespace
}  // namespace pelorn

// Widgets need a QApplication before the first one is built, so the tests run through their own
// entry function and not through GoogleTest's stock main.
int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
