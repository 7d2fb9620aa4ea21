// The command-line mode end to end: the real program binary, run from a temporary project
// folder against the test broker, with the broker's real sample alerts and generated ones.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "model/json.h"
#include "tests/support/broker_faults.h"
#include "tests/support/test_support.h"
#include "tests/tools/kafka_testkit.h"

extern char** environ;

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of the program laid out as a packaged one (dist/pelorn/pelorn), so its project folder is
// the temporary folder, and a HOME of its own holding the registrations.
class CliMode : public ::testing::Test {
protected:
    void SetUp() override {
        bootstrap_ = testkit::test_broker_bootstrap();
        if (bootstrap_.empty()) GTEST_FAIL() << "no test broker (run through ctest after scripts/setup --tests)";
        fs::create_directories(dir_ / "dist" / "pelorn");
        fs::copy_file(fs::path(PELORN_BINARY_DIR) / "pelorn", dir_ / "dist" / "pelorn" / "pelorn");
        fs::create_directories(dir_ / "home");
    }

    // A registration per survey pointing at the test broker, with a consumer group of its
    // own for every run (a group that has read a topic once resumes after its end).
    void register_fresh_groups() {
        for (const char* survey : {"ztf", "lsst"})
            test::write_file(dir_ / "home" / ".finkclient" / (std::string(survey) + "_credentials.yml"),
                             "group_id: " + testkit::unique_topic("cli") + "\nmaxtimeout: 1\npassword: " +
                                 (survey == std::string("lsst") ? lsst_password_ : "null") + "\n" +
                                 "servers: " + bootstrap_ + "\nsurvey: " + survey + "\nusername: observer\n");
    }

    std::string topic_with(const std::vector<testkit::Packet>& packets, const std::string& prefix) {
        std::string topic = testkit::unique_topic(prefix);
        testkit::create_topics(bootstrap_, {topic});
        testkit::Publisher pub(bootstrap_);
        for (const auto& p : packets) pub.send(topic, p);
        pub.flush();
        return topic;
    }

    struct Outcome {
        int status = -1;
        std::string err;
        std::string out;
    };

    // Runs the program in the project folder; `on_started` runs while it runs.
    Outcome run(std::vector<std::string> args, const std::function<void(pid_t)>& on_started = {}) {
        register_fresh_groups();
        args.insert(args.begin(), (dir_ / "dist" / "pelorn" / "pelorn").string());
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("HOME=")) env_text.emplace_back(*e);
        env_text.push_back("HOME=" + (dir_ / "home").string());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        fs::path err_file = dir_ / "stderr.txt", out_file = dir_ / "stdout.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string cwd = dir_.path().string();
        pid_t pid = -1;
        // Work in the project folder, as a user would.
        fs::path old = fs::current_path();
        fs::current_path(dir_.path());
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        fs::current_path(old);
        posix_spawn_file_actions_destroy(&actions);
        Outcome out;
        if (rc != 0) return out;
        if (file_size_limit_) {
            // Writes beyond the limit fail with EFBIG, as on a full disk (SIGXFSZ is ignored).
            rlimit limit{file_size_limit_, file_size_limit_};
            prlimit(pid, RLIMIT_FSIZE, &limit, nullptr);
        }
        if (on_started) on_started(pid);
        int st = 0;
        waitpid(pid, &st, 0);
        out.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1000;
        out.err = test::read_file(err_file);
        out.out = test::read_file(out_file);
        return out;
    }

    Value read_json(const fs::path& p) { return parse_json(test::read_file(p)); }

    test::TempDir dir_;
    std::string bootstrap_;
    std::string lsst_password_ = "null";
    rlim_t file_size_limit_ = 0;
};

// Whether the running program holds its row spool open: it has taken its first row.
bool took_a_row(pid_t pid) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (fs::read_symlink(fd.path(), ec).string().find(".pelorn-spool-") != std::string::npos) return true;
    return false;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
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

std::vector<std::string> texts(const Value& list) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(list.at(i).as_text());
    return out;
}

TEST_F(CliMode, BothSurveysWithTheRealSamplesWriteTheResultFileAndTheReport) {
    PELORN_REQUIRE_FIXTURES();
    std::string ztf = topic_with(testkit::sample_packets(test::fixtures_dir() / "ztf-transfer-avro" / "part-3-305711.avro"),
                                 "fink_sso_ztf");
    std::string lsst = topic_with(
        testkit::sample_packets(test::fixtures_dir() / "lsst-transfer-avro" / "part-2-918301.avro"), "lsst");
    Outcome o = run({"--save", "out/result.json", "--limit", "31", "--ztf-topic", ztf, "--lsst-topic", lsst + ";",
                     "--no-asteroid-only", "--lsst-server", "ignored:1"});
    // The LSST query stops at the end of its topic (24 empty polls of one second) with 7 rows.
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    Value file = read_json(dir_ / "out" / "result.json");
    ASSERT_EQ(file.size(), 5u);
    EXPECT_EQ(file.key_at(0), "generated_utc");
    EXPECT_EQ(file.key_at(4), "errors");
    const Value& config = file.get("config");
    EXPECT_EQ(texts(config.get("surveys")), (std::vector<std::string>{"ztf", "lsst"}));
    EXPECT_EQ(config.get("limit").as_int(), 31);
    EXPECT_FALSE(config.get("asteroid_only").as_bool());
    EXPECT_EQ(texts(config.get("topics").get("lsst")), std::vector<std::string>{lsst});
    EXPECT_EQ(config.get("servers").get("lsst").as_text(), "ignored:1");

    const Value& results = file.get("results");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results.at(0).get("survey").as_text(), "ztf");
    EXPECT_EQ(results.at(0).get("collected").as_int(), 31);
    EXPECT_EQ(results.at(0).get("reported").as_int(), 31);
    EXPECT_EQ(results.at(1).get("collected").as_int(), 7);
    EXPECT_FALSE(results.at(1).get("error").as_bool());
    const Value& rows = file.get("rows");
    ASSERT_EQ(rows.size(), 38u);
    const Value& first = rows.at(0);
    EXPECT_EQ(first.get("survey").as_text(), "ztf");
    EXPECT_EQ(first.get("row").get("objectId").as_text(), "ZTF26aamcbly");
    EXPECT_EQ(first.get("row").get("observed_utc").as_text(), "2026-03-22 11:06:52 UTC");
    EXPECT_EQ(first.get("raw_alert").get("candidate").get("jd").as_float(), 2461121.9631019);
    // Cutouts are byte blobs, written as their escaped literal.
    EXPECT_TRUE(first.get("raw_alert").get("cutoutScience").get("stampData").as_text().starts_with("b'\\x1f\\x8b"));
    EXPECT_EQ(rows.at(31).get("survey").as_text(), "lsst");
    EXPECT_TRUE(rows.at(31).get("raw_alert").get("diaSourceId").is_int());

    std::string json_text = test::read_file(dir_ / "out" / "result.json");
    for (unsigned char c : json_text) ASSERT_LT(c, 0x80u) << "the result file is ASCII";
    std::string html = test::read_file(dir_ / "out" / "result.html");
    EXPECT_NE(html.find("ZTF26aamcbly"), std::string::npos);
    EXPECT_NE(html.find("| 38 rows |"), std::string::npos);
}

TEST_F(CliMode, OneSurveyAndReportPathRules) {
    std::string topic = topic_with({testkit::ztf_alert({}), testkit::ztf_alert({})}, "fink_sso_ztf");
    struct Case {
        std::vector<std::string> extra;
        fs::path json;
        fs::path html;
    };
    const std::vector<Case> cases = {
        {{"--save", "plain"}, "plain", "plain.html"},
        {{"--save", "~/deep/r.json"}, "home/deep/r.json", "home/deep/r.html"},
        {{"--save", "a.json", "--html-report", "reports/x.htm"}, "a.json", "reports/x.htm"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--survey", "ztf", "--limit", "2", "--ztf-topic", topic};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Outcome o = run(args);
        EXPECT_EQ(o.status, 0) << o.err;
        Value file = read_json(dir_ / c.json);
        EXPECT_EQ(texts(file.get("config").get("surveys")), std::vector<std::string>{"ztf"});
        EXPECT_EQ(file.get("rows").size(), 2u);
        EXPECT_TRUE(fs::exists(dir_ / c.html)) << c.html;
    }
    // A save path ending in .html: the report replaces the result file.
    Outcome o = run({"--survey", "ztf", "--limit", "2", "--ztf-topic", topic, "--save", "both.html"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(test::read_file(dir_ / "both.html").starts_with("<!doctype html>"));
}

TEST_F(CliMode, ErrorsGiveStatusOneAndKeepWhatCanBeWritten) {
    std::string topic = topic_with({testkit::ztf_alert({})}, "fink_sso_ztf");

    // Empty --save: the queries still run, then nothing is written.
    Outcome o = run({"--survey", "ztf", "--limit", "1", "--ztf-topic", topic, "--save="});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("--save must be set for CLI mode"), std::string::npos) << o.err;

    // An empty LSST topic list: ZTF is still queried and written.
    o = run({"--limit", "1", "--ztf-topic", topic, "--lsst-topic", " ;, ", "--save", "e.json"});
    EXPECT_EQ(o.status, 1);
    Value file = read_json(dir_ / "e.json");
    EXPECT_EQ(file.get("results").size(), 1u);
    EXPECT_EQ(texts(file.get("errors")), std::vector<std::string>{"No topic configured for LSST."});

    // A worker failure (a topic the broker does not have): result file and report still
    // written, the survey's messages in the error list.
    o = run({"--survey", "ztf", "--ztf-topic", "no_such_topic_here", "--save", "f.json"});
    EXPECT_EQ(o.status, 1);
    file = read_json(dir_ / "f.json");
    const Value& result = file.get("results").at(0);
    EXPECT_TRUE(result.get("error").as_bool());
    EXPECT_EQ(result.get("reported").as_int(), 0);
    auto errors = texts(file.get("errors"));
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find("Unknown topic or partition"), std::string::npos) << errors.back();
    EXPECT_TRUE(fs::exists(dir_ / "f.html"));

    // A folder that cannot be created: status 1 and a diagnostic; with only the report's
    // folder unusable, the result file stays.
    test::write_file(dir_ / "blocker", "a file, not a folder");
    o = run({"--survey", "ztf", "--limit", "1", "--ztf-topic", topic, "--save", "blocker/r.json"});
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(o.err.empty());
    o = run({"--survey", "ztf", "--limit", "1", "--ztf-topic", topic, "--save", "kept.json", "--html-report",
             "blocker/r.html"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("blocker"), std::string::npos) << o.err;
    EXPECT_EQ(read_json(dir_ / "kept.json").get("rows").size(), 1u);
}

// A user who presses Ctrl-C again does not want to wait for the clean stop.
TEST_F(CliMode, ASecondInterruptEndsTheProgramAtOnce) {
    testkit::AlertSpec s;
    s.id = 1;
    std::string topic = topic_with({testkit::ztf_alert(s)}, "fink_sso_ztf");
    Outcome o = run({"--limit", "0", "--ztf-topic", topic, "--save", "twice.json"}, [&](pid_t pid) {
        std::this_thread::sleep_for(5s);
        kill(pid, SIGINT);
        // Two pending SIGINTs would merge into one; the clean stop takes up to a poll
        // slice (a second), far longer than this pause.
        std::this_thread::sleep_for(10ms);
        kill(pid, SIGINT);
    });
    EXPECT_EQ(o.status, -SIGINT) << o.err;
    EXPECT_FALSE(fs::exists(dir_ / "twice.json"));
}

TEST_F(CliMode, AnInterruptStopsTheQueryAndKeepsTheRowsThatArrived) {
    std::vector<testkit::Packet> packets;
    for (int i = 0; i < 5; ++i) {
        testkit::AlertSpec s;
        s.id = i + 1;
        packets.push_back(testkit::ztf_alert(s));
    }
    std::string topic = topic_with(packets, "fink_sso_ztf");
    // No limit: without the interrupt the query would wait for 24 empty polls.
    Outcome o = run({"--limit", "0", "--ztf-topic", topic, "--save", "i.json"}, [&](pid_t pid) {
        // The group is joined and the five alerts read within a few seconds; the query
        // itself would go on for 24 empty polls of one second.
        std::this_thread::sleep_for(10s);
        kill(pid, SIGTERM);
    });
    EXPECT_EQ(o.status, 1) << o.err;
    Value file = read_json(dir_ / "i.json");
    EXPECT_EQ(file.get("rows").size(), 5u);
    // The worker ended properly: its summary is the last message, and LSST never started.
    const Value& result = file.get("results").at(0);
    auto messages = texts(result.get("messages"));
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with("Done. Collected 5 result(s) for ZTF.")) << messages.back();
    EXPECT_EQ(file.get("results").size(), 1u);
    EXPECT_TRUE(fs::exists(dir_ / "i.html"));
}

// Every output of a run, one survey reading real alerts and the other with a password the
// test broker does not take: the password is in none of them.
TEST_F(CliMode, TheRegistrationsPasswordAppearsInNoOutput) {
    PELORN_REQUIRE_FIXTURES();
    const std::string password = "Pelorn-Secret-7f3Kq9zW";
    lsst_password_ = password;
    std::string ztf = topic_with(testkit::sample_packets(test::fixtures_dir() / "ztf-transfer-avro" / "part-3-305711.avro"),
                                 "fink_sso_ztf");
    std::string lsst = topic_with({}, "lsst");
    Outcome o = run({"--save", "out/secret.json", "--limit", "5", "--ztf-topic", ztf, "--lsst-topic", lsst});
    EXPECT_EQ(o.err.find(password), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find(password), std::string::npos) << o.out;
    Value file = read_json(dir_ / "out" / "secret.json");
    ASSERT_EQ(file.get("results").size(), 2u);
    EXPECT_EQ(file.get("rows").size(), 5u);
    EXPECT_TRUE(file.get("results").at(1).get("error").as_bool());  // the refused login, in the file
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        if (!entry.is_regular_file() || entry.path().parent_path().filename() == ".finkclient") continue;
        ++files;
        EXPECT_EQ(test::read_file(entry.path()).find(password), std::string::npos) << entry.path();
    }
    EXPECT_GE(files, 4);  // the program, its two outputs, stderr and stdout
}

// A full disk while the result file and the report are written: status 1, a message that
// names the file, and the files of the run before stay whole, with nothing left beside them.
TEST_F(CliMode, AFullDiskKeepsTheFilesOfTheRunBefore) {
    std::string topic = topic_with({testkit::ztf_alert({}), testkit::ztf_alert({})}, "fink_sso_ztf");
    const std::vector<std::string> args{"--survey", "ztf", "--limit", "2", "--ztf-topic", topic, "--save", "full.json"};
    ASSERT_EQ(run(args).status, 0);
    const std::string old_json = test::read_file(dir_ / "full.json"), old_html = test::read_file(dir_ / "full.html");
    std::vector<fs::path> before;
    for (const auto& entry : fs::directory_iterator(dir_.path())) before.push_back(entry.path());

    std::signal(SIGXFSZ, SIG_IGN);
    file_size_limit_ = 1024;
    Outcome o = run(args);
    file_size_limit_ = 0;
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("full.json"), std::string::npos) << o.err;
    EXPECT_EQ(test::read_file(dir_ / "full.json"), old_json);
    EXPECT_EQ(test::read_file(dir_ / "full.html"), old_html);
    std::vector<fs::path> after;
    for (const auto& entry : fs::directory_iterator(dir_.path())) after.push_back(entry.path());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
}

// The broker goes away while the query waits for more alerts, and comes back: the run
// ends with the query's error, the rows that arrived are in the result file and the
// report, and the next run reads the broker as before.
TEST_F(CliMode, ABrokerRestartedMidQueryEndsWithItsErrorAndKeepsTheRows) {
    test::PrivateBroker broker;
    bootstrap_ = broker.bootstrap();
    const std::string topic = topic_with(numbered_alerts(1, 3), "fink_sso_ztf");
    const std::vector<std::string> args{"--survey", "ztf", "--limit", "10", "--ztf-topic", topic, "--save", "r.json"};
    bool stopped = false;
    std::chrono::steady_clock::time_point stopped_at;
    const auto started = std::chrono::steady_clock::now();
    Outcome o = run(args, [&](pid_t pid) {
        if (!wait_for([&] { return took_a_row(pid); }, 90s)) return;
        std::this_thread::sleep_for(1s);  // the other two rows came in the same fetch
        broker.stop();
        stopped = true;
        stopped_at = std::chrono::steady_clock::now();
        broker.restart();
    });
    ASSERT_TRUE(stopped) << "no row arrived: " << o.err;
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
    Value file = read_json(dir_ / "r.json");
    ASSERT_EQ(file.get("rows").size(), 3u);
    EXPECT_EQ(file.get("rows").at(2).get("row").get("objectId").as_text(), "ZTF00fault3");
    const Value& result = file.get("results").at(0);
    EXPECT_TRUE(result.get("error").as_bool());
    EXPECT_EQ(result.get("collected").as_int(), 3);
    auto errors = texts(file.get("errors"));
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors.back().starts_with("Error for ZTF: Kafka consumer error ")) << errors.back();
    EXPECT_NE(test::read_file(dir_ / "r.html").find("ZTF00fault3"), std::string::npos);

    Outcome again = run({"--survey", "ztf", "--limit", "3", "--ztf-topic", topic, "--save", "again.json"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_json(dir_ / "again.json").get("rows").size(), 3u);
}

// The topic goes while it is read: the run ends, and the rows read before stay.
TEST_F(CliMode, ATopicDeletedWhileReadEndsTheQueryAndKeepsTheRows) {
    const std::string topic = topic_with(numbered_alerts(1, 3), "fink_sso_ztf");
    bool deleted = false;
    const auto started = std::chrono::steady_clock::now();
    Outcome o = run({"--survey", "ztf", "--limit", "10", "--ztf-topic", topic, "--save", "d.json"}, [&](pid_t pid) {
        if (!wait_for([&] { return took_a_row(pid); }, 90s)) return;
        std::this_thread::sleep_for(1s);
        testkit::delete_topics(bootstrap_, {topic});
        deleted = true;
    });
    ASSERT_TRUE(deleted) << "no row arrived: " << o.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
    Value file = read_json(dir_ / "d.json");
    EXPECT_EQ(file.get("rows").size(), 3u);
    const Value& result = file.get("results").at(0);
    auto messages = texts(result.get("messages"));
    auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
    // The deleted topic reads as one without new alerts: the query ends after its empty polls.
    EXPECT_TRUE(has("No new alert arrived for a longer time. The query is ending now.")) << o.err;
    EXPECT_TRUE(has("Done. Collected 3 result(s) for ZTF. Seen: 3, filtered: 0, too old: 0.")) << o.err;
    // librdkafka 2.0 does not finish destroying a consumer whose topic went: the query says
    // so after its summary rather than hanging.
    if (result.get("error").as_bool()) {
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(messages.back().starts_with("Error for ZTF: Closing the Kafka consumer failed: the Kafka client "
                                                "did not end within 10 seconds"))
            << messages.back();
    } else {
        EXPECT_EQ(o.status, 0) << o.err;
    }
}

// A packet larger than the consumer's default fetch size (1 MB a partition) on a topic
// that takes up to 8 MB: it is read whole, between two ordinary ones.
TEST_F(CliMode, APacketLargerThanTheFetchSizeIsReadWhole) {
    const std::string topic = testkit::unique_topic("fink_sso_ztf_large");
    testkit::create_topics(bootstrap_, {topic}, 1, false, {{"max.message.bytes", "8388608"}});
    testkit::AlertSpec big;
    big.id = 2;
    big.object_id = "ZTF00large2";
    big.ssnamenr = std::string(3 << 20, 'L');
    std::vector<testkit::Packet> packets = numbered_alerts(1, 1);
    packets.push_back(testkit::ztf_alert(big));
    for (auto& p : numbered_alerts(3, 1)) packets.push_back(p);
    ASSERT_GT(packets[1].value.size(), 3u << 20);
    {
        testkit::Publisher pub(bootstrap_, 8 << 20);
        for (const auto& p : packets) pub.send(topic, p);
        pub.flush();
    }
    Outcome o = run({"--survey", "ztf", "--limit", "3", "--ztf-topic", topic, "--save", "l.json"});
    EXPECT_EQ(o.status, 0) << o.err;
    Value file = read_json(dir_ / "l.json");
    ASSERT_EQ(file.get("rows").size(), 3u);
    const Value& raw = file.get("rows").at(1).get("raw_alert");
    EXPECT_EQ(raw.get("objectId").as_text(), "ZTF00large2");
    EXPECT_EQ(raw.get("candidate").get("ssnamenr").as_text(), big.ssnamenr);
    EXPECT_EQ(file.get("rows").at(2).get("row").get("objectId").as_text(), "ZTF00fault3");
}

// A server that takes the connection and never answers, and a broker whose every byte
// comes late: each run ends by the query's own time limits with its message.
TEST_F(CliMode, ASlowBrokerEndsTheQueryByItsTimeLimits) {
    {
        test::SlowProxy silent("", 0);
        bootstrap_ = silent.address();
        const auto started = std::chrono::steady_clock::now();
        Outcome o = run({"--survey", "ztf", "--limit", "3", "--ztf-topic", "fink_sso_ztf_silent", "--save", "s.json"});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
        EXPECT_EQ(o.status, 1) << o.err;
        auto errors = texts(read_json(dir_ / "s.json").get("errors"));
        ASSERT_FALSE(errors.empty());
        EXPECT_TRUE(errors.back().starts_with("Error for ZTF: The Kafka server did not describe the topic "
                                              "'fink_sso_ztf_silent'"))
            << errors.back();
    }
    // After the first contact the client talks to the broker through the proxy only.
    const int proxy_port = test::free_port();
    test::PrivateBroker broker(proxy_port);
    bootstrap_ = broker.bootstrap();
    std::string topic;
    {
        test::SlowProxy direct(bootstrap_, 0, proxy_port);
        topic = topic_with(numbered_alerts(1, 3), "fink_sso_ztf");
    }
    struct Case {
        double delay;
        std::size_t rows;
        const char* last_message;
    };
    // A little late, the query reads its rows; 4 s late both ways, joining the consumer
    // group takes longer than the 24 empty polls of a second.
    for (const Case& c : {Case{0.3, 3, "Done. Collected 3 result(s) for ZTF."},
                          Case{4.0, 0, "Done: 0 results for ZTF. No usable alert arrived."}}) {
        SCOPED_TRACE(c.delay);
        test::SlowProxy proxy(bootstrap_, c.delay, proxy_port);
        const auto started = std::chrono::steady_clock::now();
        Outcome o = run({"--survey", "ztf", "--limit", "3", "--ztf-topic", topic, "--save", "slow.json"});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
        EXPECT_EQ(o.status, 0) << o.err;
        Value file = read_json(dir_ / "slow.json");
        EXPECT_EQ(file.get("rows").size(), c.rows);
        EXPECT_TRUE(texts(file.get("errors")).empty());
        auto messages = texts(file.get("results").at(0).get("messages"));
        ASSERT_FALSE(messages.empty());
        EXPECT_TRUE(messages.back().starts_with(c.last_message)) << messages.back();
    }
}

}  // namespace
}  // namespace pelorn
