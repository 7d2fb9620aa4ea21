// The main window against a real Kafka broker on loopback, driven through its buttons:
// a query of the broker's sample alerts up to the limit question, and Stop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdlib>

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

}  // namespace
}  // namespace pelorn

int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
