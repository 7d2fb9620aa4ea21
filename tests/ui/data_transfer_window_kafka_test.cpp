// A Data Transfer from the main window's button against the stand-in portal, with the
// broker's real transfer tool (from the test-only environment of its client) downloading
// a topic from a real Kafka broker on loopback, where the test published it as the
// portal's job does; the folder then loads into the table.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "tests/support/fake_portal.h"
#include "tests/support/stream_test_support.h"
#include "tests/tools/kafka_testkit.h"
#include "tests/ui/window_test_support.h"
#include "transfer/child_process.h"
#include "ui/log_pane.h"
#include "ui/results_table.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::wait_until;

// Takes one job through all its stages: it publishes sample alerts to a new topic, lets a fake
// portal name that topic, clicks the button and checks the log, the table and the folders. The
// order of the set-up matters, because this function derives the tool's location from the
// environment, and HOME is later moved to the temporary folder where the tool finds its
// credentials.
fs::path client_bin() {
    const char* cache = std::getenv("PELORN_CACHE");
    const char* home = std::getenv("HOME");
    // PELORN_CACHE wins over HOME. With only HOME=/home/u set, the root is /home/u/.cache/pelorn.
    // A variable that is set but empty still counts as set.
    const fs::path root = cache ? fs::path(cache) : fs::path(home ? home : "/root") / ".cache" / "pelorn";
    return root / "venv-fink-client-12.3.0" / "bin";
}

TEST(DataTransferWindowKafka, JobFromTheButtonDownloadsAndLoadsTheTopic) {
    PELORN_REQUIRE_FIXTURES();
    // The macro also declares `bootstrap`, the broker address used below for publishing and for
    // the tool's settings.
    PELORN_REQUIRE_BROKER(bootstrap);
    const fs::path bin = client_bin();  // taken before HOME moves
    if (!fs::exists(bin / "python")) GTEST_FAIL() << "broker client venv missing (scripts/setup --tests)";
    test::TempDir dir;
    std::random_device rd;
    // A random number makes the topic new in each run, so messages left on the broker by an
    // earlier run are not counted.
    const std::string topic = "ftransfer_lsst_2026-12-15_" + std::to_string(rd() % 1000000000u);
    auto published = run_child_process({(bin / "python").string(),
                                        std::string(PELORN_SOURCE_DIR) + "/tests/tools/publish_transfer_topic.py",
                                        bootstrap, topic,
                                        (test::fixtures_dir() / "lsst-transfer-avro" / "part-2-918301.avro").string()},
                                       {{}, 120s});
    ASSERT_EQ(published.exit_status, 0) << published.stderr_tail;

    // The tool reads its registration from HOME.
    test::use_home(dir.path());
    // The group id contains the random topic name, so the consumer starts without offsets
    // committed by another run.
    test::write_file(dir / ".finkclient" / "lsst_credentials.yml",
                     "username: pelorn-test\npassword: null\ngroup_id: pelorn-" + topic + "\ngroupid: pelorn-" + topic +
                         "\nmytopics: []\nservers: " + bootstrap + "\nmaxtimeout: 5\nsurvey: lsst\n");
    test::FakePortal portal({{"topic", topic}, {"batch_id", 77}}, dir / "portal.jsonl");

    auto dialogs = std::make_shared<test::ScriptedDialogs>();
    GuiServices services;
    services.dialogs = dialogs;
    services.autoload_data_transfer = false;
    services.transfer_job.portal_url = portal.url();
    services.transfer_job.search_path = bin.string();
    services.transfer_job.poll_pause = 50ms;
    services.transfer_job.tool_idle_seconds = 5;
    services.transfer_job.download_timeout = 300s;
    PelornGUI w(test::project_paths(dir.path()), services);
    w._clear_object_filters();
    w.show();
    auto log = [&] { return w.log->toPlainText().toStdString(); };

    QTest::mouseClick(w.btn_create_data_transfer, Qt::LeftButton);
    ASSERT_TRUE(w.transfer_running());
    ASSERT_TRUE(wait_until([&] { return !w.transfer_running(); }, 300s)) << log();
    // The message operand is evaluated only when the expectation fails, and then there is an
    // element 0 to read.
    EXPECT_TRUE(dialogs->of_kind("error").empty()) << dialogs->of_kind("error")[0].text;
    EXPECT_NE(log().find("[DATA-TRANSFER] Download abgeschlossen: " + topic), std::string::npos) << log();
    EXPECT_NE(log().find("Data Transfer loaded: 7 alerts from " + topic + "."), std::string::npos) << log();
    EXPECT_EQ(w.results_table()->row_count(), 7u);
    // The download goes to this dot folder first, which must be gone once the job is done.
    EXPECT_FALSE(fs::exists(dir / (".download-" + topic)));
    EXPECT_TRUE(w.btn_create_data_transfer->isEnabled());
}

}  // namespace
}  // namespace pelorn

int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
