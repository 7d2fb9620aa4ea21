// The main window against a real Kafka broker on loopback, driven through its buttons:
// a query of the broker's sample alerts up to the limit question, and Stop; a query whose
// registration holds a password, which no text or file may show.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "tests/support/stream_test_support.h"
#include "tests/tools/kafka_testkit.h"
#include "tests/ui/window_test_support.h"
#include "ui/gui_application.h"
#include "ui/log_pane.h"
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
// registration holds a password the test broker does not take.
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
    std::vector<std::string> status_texts;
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
        w.close();
    }
    // The refused login reached the user as an error box, whose text is checked below.
    EXPECT_FALSE(dialogs->of_kind("error").empty());
    for (const auto& text : status_texts) EXPECT_EQ(text.find(password), std::string::npos) << text;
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
    EXPECT_GE(files, 2);
}

}  // namespace
}  // namespace pelorn

int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
