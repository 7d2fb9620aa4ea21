// The main window against a real Kafka broker on loopback, driven through its buttons:
// a query of the broker's sample alerts up to the limit question, and Stop; a query whose
// registration holds a password, which no text or file may show; brokers that fail under
// a query (stopped and restarted, a topic deleted, a packet beyond the fetch size, a slow
// broker).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <cstdlib>
#include <filesystem>

#include "tests/support/broker_faults.h"
#include "tests/support/stream_test_support.h"
#include "tests/tools/kafka_testkit.h"
#include "tests/ui/window_test_support.h"
#include "ui/gui_application.h"
#include "ui/log_pane.h"
#include "ui/report_window.h"
#include "model/value_format.h"
#include "ui/results_table.h"

namespace pelorn {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

QPushButton* button(QWidget& window, const char* label) {
    for (auto* b : window.findChildren<QPushButton*>())
        if (b->text() == label) return b;
    ADD_FAILURE() << "no button " << label;
    return nullptr;
}

TEST(MainWindowKafka, QueriesTheBrokerFromItsButtonsAndStops) {
    PELORN_REQUIRE_FIXTURES();
    PELORN_REQUIRE_BROKER(bootstrap);
    test::TempDir dir;
    test::use_home(dir.path());
    test::write_registration(dir.path(), "ztf",
                             "group_id: " + testkit::unique_topic("group") +
                                 "\nmaxtimeout: 1\nmytopics: []\npassword: null\nservers: " + bootstrap +
                                 "\nsurvey: ztf\nusername: observer\n");
    const std::string topic = testkit::unique_topic("fink_sso_ztf_candidates_ztf");
    testkit::create_topics(bootstrap, {topic});
    {
        testkit::Publisher publisher(bootstrap);
        for (const auto& p : testkit::sample_packets(test::fixtures_dir() / "ztf-transfer-avro" / "part-3-305711.avro"))
            publisher.send(topic, p);
        publisher.flush();
    }

    auto dialogs = std::make_shared<test::ScriptedDialogs>();
    dialogs->answers = {false};
    GuiServices services;
    services.dialogs = dialogs;
    services.autoload_data_transfer = false;
    PelornGUI w(test::project_paths(dir.path()), services);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    auto log = [&] { return w.log->toPlainText().toStdString(); };
    EXPECT_NE(log().find("[ZTF] Fink registration found: "), std::string::npos) << log();

    w.topic_entries[0]->setText(QString::fromStdString(topic));
    w.limit_entry->setText("10");
    QTest::mouseClick(button(w, "Query ZTF now"), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dialogs->of_kind("question").empty(); }, 60s)) << log();
    ASSERT_TRUE(wait_until([&] { return w.running_jobs().empty(); }, 60s)) << log();
    EXPECT_EQ(w.results_table()->row_count(), 10u);
    EXPECT_NE(log().find("[ZTF] Limit decision: Cancel"), std::string::npos);
    EXPECT_NE(log().find("[ZTF] Results: 10"), std::string::npos) << log();

    // A second query finds the topic drained and waits; Stop ends it at once.
    w.limit_entry->setText("1000");
    QTest::mouseClick(button(w, "Query ZTF now"), Qt::LeftButton);
    ASSERT_EQ(w.running_jobs().size(), 1u);
    QTest::qWait(1500);
    EXPECT_FALSE(w.running_jobs().empty());
    const auto stop_pressed = std::chrono::steady_clock::now();
    QTest::mouseClick(button(w, "Stop"), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return w.running_jobs().empty(); }, 30s)) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_pressed, 5s);
    EXPECT_NE(log().find("Stop signal sent."), std::string::npos);
    EXPECT_TRUE(dialogs->of_kind("error").empty()) << dialogs->of_kind("error")[0].text;
}

// Every text of the window and every file it writes, read after a query whose
// registration holds a password the test broker does not take, and after the report
// export of its table.
TEST(MainWindowKafka, TheRegistrationsPasswordAppearsInNoOutput) {
    PELORN_REQUIRE_BROKER(bootstrap);
    const std::string password = "Pelorn-Secret-7f3Kq9zW";
    test::TempDir dir;
    test::use_home(dir.path());
    test::write_registration(dir.path(), "ztf",
                             "group_id: " + testkit::unique_topic("group") + "\nmaxtimeout: 1\npassword: " + password +
                                 "\nservers: " + bootstrap + "\nsurvey: ztf\nusername: observer\n");
    const std::string topic = testkit::unique_topic("fink_sso_ztf_candidates_ztf");
    testkit::create_topics(bootstrap, {topic});

    auto dialogs = std::make_shared<test::ScriptedDialogs>();
    GuiServices services;
    services.dialogs = dialogs;
    services.autoload_data_transfer = false;
    services.open_url = [](const QUrl&) { return true; };
    std::vector<std::string> status_texts, report_texts;
    {
        PelornGUI w(test::project_paths(dir.path()), services);
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        w.topic_entries[0]->setText(QString::fromStdString(topic));
        w.limit_entry->setText("10");
        QTest::mouseClick(button(w, "Query ZTF now"), Qt::LeftButton);
        // The broker refuses the login; the query ends with an error (or is stopped).
        wait_until(
            [&] {
                status_texts.push_back(w.status_label->text().toStdString());
                return w.running_jobs().empty();
            },
            20s);
        if (!w.running_jobs().empty()) QTest::mouseClick(button(w, "Stop"), Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return w.running_jobs().empty(); }, 30s));
        status_texts.push_back(w.status_label->text().toStdString());
        const std::string log = w.log->toPlainText().toStdString();
        EXPECT_NE(log.find("[ZTF]"), std::string::npos) << log;
        EXPECT_EQ(log.find(password), std::string::npos) << log;
        // The report of the table, and every text of its window.
        w._export_html_report();
        ASSERT_EQ(w.report_windows().size(), 1u);
        for (ReportWindow* r : w.report_windows()) {
            report_texts.push_back(r->windowTitle().toStdString());
            for (auto* label : r->findChildren<QLabel*>()) report_texts.push_back(label->text().toStdString());
            report_texts.push_back(r->preview->toPlainText().toStdString());
        }
        w.close();
    }
    // The refused login reached the user as an error box, whose text is checked below.
    EXPECT_FALSE(dialogs->of_kind("error").empty());
    for (const auto& text : status_texts) EXPECT_EQ(text.find(password), std::string::npos) << text;
    for (const auto& text : report_texts) EXPECT_EQ(text.find(password), std::string::npos) << text;
    for (const auto& shown : dialogs->shown) {
        EXPECT_EQ(shown.title.find(password), std::string::npos) << shown.title;
        EXPECT_EQ(shown.text.find(password), std::string::npos) << shown.text;
    }
    const auto registration = dir / ".finkclient" / "ztf_credentials.yml";
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file() || entry.path() == registration) continue;
        ++files;
        EXPECT_EQ(test::read_file(entry.path()).find(password), std::string::npos) << entry.path();
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "settings" / "pelorn_settings.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "pelorn.log"));
    EXPECT_TRUE(std::filesystem::exists(dir / "reports" / "pelorn_report_latest.html"));
    EXPECT_GE(files, 3);
}

std::vector<testkit::Packet> numbered_alerts(int first, int count) {
    std::vector<testkit::Packet> out;
    for (int i = first; i < first + count; ++i) {
        testkit::AlertSpec s;
        s.id = i;
        s.object_id = "ZTF00fault" + std::to_string(i);
        out.push_back(testkit::ztf_alert(s));
    }
    return out;
}

void publish(const std::string& bootstrap, const std::string& topic, const std::vector<testkit::Packet>& packets,
             std::size_t max_message_bytes = 0) {
    testkit::Publisher publisher(bootstrap, max_message_bytes);
    for (const auto& p : packets) publisher.send(topic, p);
    publisher.flush();
}

// The window on a registration for one broker, with every object class shown, driven
// through its buttons.
class MainWindowFaults : public ::testing::Test {
protected:
    void open(const std::string& bootstrap, int maxtimeout = 1) {
        test::use_home(dir.path());
        test::write_registration(dir.path(), "ztf",
                                 "group_id: " + testkit::unique_topic("group") + "\nmaxtimeout: " +
                                     std::to_string(maxtimeout) + "\nmytopics: []\npassword: null\nservers: " + bootstrap +
                                     "\nsurvey: ztf\nusername: observer\n");
        GuiServices services;
        services.dialogs = dialogs;
        services.autoload_data_transfer = false;
        window = std::make_unique<PelornGUI>(test::project_paths(dir.path()), services);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->_select_all_object_filters();
    }
    void query(const std::string& topic, int limit) {
        window->topic_entries[0]->setText(QString::fromStdString(topic));
        window->limit_entry->setText(QString::number(limit));
        QTest::mouseClick(button(*window, "Query ZTF now"), Qt::LeftButton);
        ASSERT_EQ(window->running_jobs().size(), 1u) << log();
    }
    bool rows_reach(std::size_t n, std::chrono::seconds timeout = 90s) {
        return wait_until([&] { return window->results_table()->row_count() >= n; }, timeout);
    }
    bool query_ends(std::chrono::seconds timeout) {
        return wait_until([&] { return window->running_jobs().empty(); }, timeout);
    }
    std::string log() const { return window->log->toPlainText().toStdString(); }
    std::vector<std::string> object_ids() const {
        std::vector<std::string> out;
        for (RowId id : window->results_table()->row_ids_in_order())
            out.emplace_back(window->results_table()->row_values(id).get("objectId"));
        return out;
    }

    test::TempDir dir;
    std::shared_ptr<test::ScriptedDialogs> dialogs = std::make_shared<test::ScriptedDialogs>();
    std::unique_ptr<PelornGUI> window;
};

// The broker goes away while the query waits for more and comes back: an error box, the
// rows stay, and the next query reads on from the restarted broker.
TEST_F(MainWindowFaults, ABrokerRestartedMidQueryShowsTheErrorAndKeepsTheRows) {
    test::PrivateBroker broker;
    const std::string topic = testkit::unique_topic("fink_sso_ztf_candidates_ztf");
    testkit::create_topics(broker.bootstrap(), {topic});
    publish(broker.bootstrap(), topic, numbered_alerts(1, 3));
    // Polls of 3 s: the query after the restart waits 72 s for alerts, longer than the
    // group's session timeout (45 s), after which the broker lets go of the member that
    // could not leave the group when the broker went.
    open(broker.bootstrap(), 3);
    query(topic, 10);
    ASSERT_TRUE(rows_reach(3)) << log();
    broker.stop();
    const auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(query_ends(60s)) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 30s);
    ASSERT_EQ(dialogs->of_kind("error").size(), 1u) << log();
    EXPECT_EQ(dialogs->of_kind("error")[0].title, "Error");
    EXPECT_TRUE(dialogs->of_kind("error")[0].text.starts_with("Error for ZTF: Kafka consumer error "))
        << dialogs->of_kind("error")[0].text;
    EXPECT_NE(log().find("[ZTF] Results: 0"), std::string::npos) << log();
    EXPECT_EQ(object_ids(), (std::vector<std::string>{"ZTF00fault1", "ZTF00fault2", "ZTF00fault3"}));

    broker.restart();
    publish(broker.bootstrap(), topic, numbered_alerts(4, 2));
    query(topic, 10);
    ASSERT_TRUE(rows_reach(5, 120s)) << log();
    window->stop_queries();
    ASSERT_TRUE(query_ends(30s)) << log();
    EXPECT_EQ(object_ids(), (std::vector<std::string>{"ZTF00fault1", "ZTF00fault2", "ZTF00fault3", "ZTF00fault4",
                                                      "ZTF00fault5"}));
    EXPECT_EQ(dialogs->of_kind("error").size(), 1u) << dialogs->of_kind("error").back().text;
}

// The topic goes while it is read, and a packet larger than the consumer's default fetch
// size (1 MB a partition) arrives on a topic that takes it.
TEST_F(MainWindowFaults, ATopicDeletedWhileReadAndAPacketBeyondTheFetchSize) {
    PELORN_REQUIRE_BROKER(bootstrap);
    const std::string deleted = testkit::unique_topic("fink_sso_ztf_deleted");
    testkit::create_topics(bootstrap, {deleted});
    publish(bootstrap, deleted, numbered_alerts(1, 3));
    open(bootstrap);
    query(deleted, 10);
    ASSERT_TRUE(rows_reach(3)) << log();
    testkit::delete_topics(bootstrap, {deleted});
    ASSERT_TRUE(query_ends(90s)) << log();
    EXPECT_EQ(window->results_table()->row_count(), 3u);
    // The deleted topic reads as one without new alerts: the query ends after its empty polls.
    EXPECT_NE(log().find("[ZTF] Done. Collected 3 result(s) for ZTF."), std::string::npos) << log();
    // librdkafka 2.0 does not finish destroying a consumer whose topic went: the worker
    // says so after its summary rather than hanging.
    if (wait_until([&] { return !dialogs->of_kind("error").empty(); }, 20s)) {
        EXPECT_EQ(dialogs->of_kind("error")[0].title, "Error");
        EXPECT_TRUE(dialogs->of_kind("error")[0].text.starts_with(
            "Error for ZTF: Closing the Kafka consumer failed: the Kafka client did not end within 10 seconds"))
            << dialogs->of_kind("error")[0].text;
    }

    const std::string large = testkit::unique_topic("fink_sso_ztf_large");
    testkit::create_topics(bootstrap, {large}, 1, false, {{"max.message.bytes", "8388608"}});
    testkit::AlertSpec big;
    big.id = 5;
    big.object_id = "ZTF00large5";
    big.ssnamenr = std::string(3 << 20, 'L');
    std::vector<testkit::Packet> packets = numbered_alerts(4, 1);
    packets.push_back(testkit::ztf_alert(big));
    for (auto& p : numbered_alerts(6, 1)) packets.push_back(p);
    publish(bootstrap, large, packets, 8 << 20);
    dialogs->shown.clear();
    query(large, 3);
    ASSERT_TRUE(query_ends(90s)) << log();
    EXPECT_TRUE(dialogs->of_kind("error").empty()) << dialogs->of_kind("error")[0].text;
    ASSERT_EQ(object_ids(), (std::vector<std::string>{"ZTF00fault1", "ZTF00fault2", "ZTF00fault3", "ZTF00fault4",
                                                      "ZTF00large5", "ZTF00fault6"}));
    const RowId big_row = window->results_table()->row_ids_in_order()[4];
    EXPECT_EQ(plain_text(window->results_table()->row_alert(big_row).get("candidate").get("ssnamenr")).size(),
              big.ssnamenr.size());
}

// A server that never answers, and a broker whose every byte comes late: the query ends
// by its own time limits, with its message, and the window stays usable.
TEST_F(MainWindowFaults, ASlowBrokerEndsTheQueryByItsTimeLimits) {
    {
        test::SlowProxy silent("", 0);
        open(silent.address());
        query("fink_sso_ztf_silent", 3);
        ASSERT_TRUE(query_ends(60s)) << log();
        ASSERT_EQ(dialogs->of_kind("error").size(), 1u) << log();
        EXPECT_TRUE(dialogs->of_kind("error")[0].text.starts_with(
            "Error for ZTF: The Kafka server did not describe the topic 'fink_sso_ztf_silent'"))
            << dialogs->of_kind("error")[0].text;
        window.reset();
    }
    const int proxy_port = test::free_port();
    test::PrivateBroker broker(proxy_port);
    const std::string topic = testkit::unique_topic("fink_sso_ztf_candidates_ztf");
    {
        test::SlowProxy direct(broker.bootstrap(), 0, proxy_port);
        testkit::create_topics(broker.bootstrap(), {topic});
        publish(broker.bootstrap(), topic, numbered_alerts(1, 3));
    }
    test::SlowProxy proxy(broker.bootstrap(), 4.0, proxy_port);
    dialogs->shown.clear();
    open(broker.bootstrap());
    const auto started = std::chrono::steady_clock::now();
    query(topic, 3);
    // Joining the consumer group through the proxy takes longer than the 24 empty polls.
    ASSERT_TRUE(query_ends(120s)) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_NE(log().find("[ZTF] No new alert arrived for a longer time. The query is ending now."), std::string::npos)
        << log();
    EXPECT_NE(log().find("[ZTF] Done: 0 results for ZTF. No usable alert arrived."), std::string::npos) << log();
    EXPECT_TRUE(dialogs->shown.empty()) << dialogs->shown[0].text;
    EXPECT_EQ(window->results_table()->row_count(), 0u);
}

}  // namespace
}  // namespace pelorn

int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
