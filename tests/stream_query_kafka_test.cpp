// Stream queries end to end against a real Kafka broker on loopback: the user's
// registration, alerts framed as the broker frames them, every end rule.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "stream/connection_settings.h"
#include "tests/support/stream_test_support.h"
#include "tests/support/test_support.h"

namespace pelorn {
namespace {

using namespace std::chrono_literals;
using test::QueryRun;

// Takes fractions of a day: 7.2 becomes 622080 seconds. The cast is needed because the system
// clock counts in whole ticks.
std::chrono::system_clock::time_point days_ago(double days) {
    return std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(days * 86400));
}

// Id 7 gives the name "ZTF24a000007", and the tests find the id again as candid. Without a time
// the alert counts as observed now and so passes a day limit; a test that wants no time at all
// must reset the field afterwards. The buffer holds even a 20-character number.
testkit::AlertSpec spec(std::int64_t id, std::optional<std::chrono::system_clock::time_point> observed = {}) {
    testkit::AlertSpec s;
    s.id = id;
    char name[32];
    std::snprintf(name, sizeof name, "ZTF24a%06lld", static_cast<long long>(id));
    s.object_id = name;
    s.observed = observed ? observed : std::optional(std::chrono::system_clock::now());
    return s;
}

class StreamQueryKafka : public ::testing::Test {
protected:
    void SetUp() override {
        bootstrap_ = testkit::test_broker_bootstrap();
        // The skip returns from this function only. A derived SetUp has to ask IsSkipped before it
        // goes on.
        if (bootstrap_.empty()) GTEST_SKIP() << "no test broker";
        // The set-up cache (broker jars, the broker client's environments) lives under the real HOME.
        // Taken once, before the first test moves HOME.
        static const std::filesystem::path cache = [] {
            const char* c = std::getenv("PELORN_CACHE");
            const char* h = std::getenv("HOME");
            // An empty PELORN_CACHE counts as unset, and then the cache directory under HOME is
            // used.
            return c && *c ? std::filesystem::path(c) : std::filesystem::path(h ? h : "") / ".cache/pelorn";
        }();
        cache_ = cache;
        test::use_home(home_.path());
    }

    // A registration as the broker's 11.x command writes it, pointing at the test broker.
    void register_survey(const std::string& survey, int maxtimeout = 1, const std::string& extra = "") {
        // Every call writes a new group id, so registering again makes the next query read its
        // topic from the start. The servers line takes the current bootstrap_, so a test that
        // changes it must do so before calling this.
        test::write_registration(home_.path(), survey,
                                 "group_id: " + testkit::unique_topic("group") + "\nmaxtimeout: " +
                                     std::to_string(maxtimeout) + "\nmytopics: []\npassword: null\nservers: " +
                                     bootstrap_ + "\nsurvey: " + survey + "\nusername: observer\n" + extra);
    }

    std::string topic_with(const std::vector<testkit::Packet>& packets, const std::string& prefix = "ztf") {
        std::string topic = testkit::unique_topic(prefix);
        // The topic is created before anything is sent to it, and with an empty packet list it
        // stays as an existing but empty topic.
        testkit::create_topics(bootstrap_, {topic});
        publish(topic, packets);
        return topic;
    }

    void publish(const std::string& topic, const std::vector<testkit::Packet>& packets) {
        testkit::Publisher pub(bootstrap_);
        for (const auto& p : packets) pub.send(topic, p);
        pub.flush();
    }

    // A limit of 0 means no limit, although the status text then reads "max. 0 results". Such a
    // query ends by the stop flag, by empty polls or by another end rule.
    static StreamQuery query(const std::string& survey, std::vector<std::string> topics, std::int64_t limit = 0) {
        StreamQuery q;
        q.survey = survey;
        q.topics = std::move(topics);
        q.limit = limit;
        return q;
    }

    // Sets the stop flag once `rows` rows have arrived.
    static std::function<void(const WorkerMessage&)> stop_after_rows(Event& stop, int rows) {
        // std::function may copy the callback, so the counter is shared between the copies. The
        // stop event is held by reference and must outlive the run.
        auto seen = std::make_shared<int>(0);
        return [&stop, rows, seen](const WorkerMessage& m) {
            if (m.kind == MessageKind::row && ++*seen >= rows) stop.set();
        };
    }

    // Set anew for each test. register_survey, topic_with and publish all read it, so assigning it
    // moves them together to another broker.
    std::string bootstrap_;
    std::filesystem::path cache_;
    test::TempDir home_;
};

// A query over the broker's real samples: one row per alert, built from the alert as sent.
TEST_F(StreamQueryKafka, RealSamplesGiveOneRowPerAlert) {
    PELORN_REQUIRE_FIXTURES();
    struct Case {
        std::string survey;
        std::filesystem::path file;
    };
    for (const Case& c : {Case{"ztf", test::fixtures_dir() / "ztf-transfer-avro/part-3-305711.avro"},
                          Case{"lsst", test::fixtures_dir() / "lsst-transfer-avro/part-2-918301.avro"}}) {
        SCOPED_TRACE(c.survey);
        // Each survey reads its own credentials file, so both registrations can lie in the same
        // home.
        register_survey(c.survey);
        std::vector<Value> records = read_avro_file(c.file).records;
        std::string topic = topic_with(testkit::sample_packets(c.file), c.survey + "_samples");
        Event stop;
        // The callback stops the query once every record has become a row. Otherwise it would wait
        // through its empty polls before ending.
        QueryRun run = test::run_query(query(c.survey, {topic}), stop, nullptr, 120s,
                                       stop_after_rows(stop, static_cast<int>(records.size())));
        ASSERT_TRUE(run.finished) << run.dump();
        auto rows = run.of_type("row");
        ASSERT_EQ(rows.size(), records.size()) << run.dump();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const WorkerMessage& m = *rows[i];
            EXPECT_EQ(m.survey, c.survey);
            EXPECT_TRUE(m.raw_alert == records[i]) << "alert " << i << " arrived changed";
            // The expected row is built from the record in the container file, not from the
            // received alert, so a change on the way would show in the fields too.
            AlertRow expected = extract_alert_row(records[i], topic, c.survey);
            for (std::size_t k = 0; k < expected.size(); ++k) {
                // This row is extracted later than the query's own, so the two received values
                // need not agree.
                if (expected.key_at(k) == "received") continue;
                EXPECT_EQ(m.row.get(expected.key_at(k)), expected.text_at(k)) << expected.key_at(k);
            }
            // The asteroid columns are worked out apart from the row extraction, so they are
            // compared with a direct call of the classifier on the same record and topic.
            auto [asteroid, reason] = is_asteroid_like(records[i], topic);
            EXPECT_EQ(m.row.get("asteroid"), asteroid ? "yes" : "no");
            EXPECT_EQ(m.row.get("reason"), reason);
            EXPECT_EQ(m.row.get("topic"), topic);
        }
        const WorkerMessage& done = run.messages.back();
        EXPECT_EQ(done.kind, MessageKind::done);
        EXPECT_EQ(done.count, static_cast<std::int64_t>(records.size()));
    }
}

TEST_F(StreamQueryKafka, StopsAtTheLimitWithoutADecisionRecord) {
    register_survey("ztf");
    std::vector<testkit::Packet> packets;
    // Twelve alerts against a limit of 10: the last two stay unread, and the summary must say 10
    // seen.
    for (int i = 1; i <= 12; ++i) packets.push_back(testkit::ztf_alert(spec(i)));
    std::string topic = topic_with(packets);
    Event stop;
    // No decision object is passed, so nobody can be asked at the limit and the query ends there.
    // The survey name is given in capitals while the registration was written in lower case.
    QueryRun run = test::run_query(query("ZTF", {topic}, 10), stop);
    ASSERT_TRUE(run.finished) << run.dump();
    EXPECT_EQ(run.of_type("row").size(), 10u);
    std::vector<std::string> s;  // waiting statuses aside: joining the group may outlast a poll
    for (const auto& t : run.statuses())
        if (t.rfind("No new ZTF alert after", 0) != 0) s.push_back(t);
    // Texts and order are compared exactly. Progress is reported at the first and at the tenth
    // row, and nothing in between.
    std::vector<std::string> expected{
        "Reading ZTF credentials...",
        "Connecting to ZTF via " + bootstrap_ + ". Poll timeout: 1 seconds.",
        "Connected. Listening to: " + topic + " (max. 10 results), asteroid filter off.",
        "The first alert arrived. Checking time window, object fields, and asteroid indicators.",
        "First matching result found and written to the table.",
        "Collected 10 matching results. Continuing search.",
        "Done. Collected 10 result(s) for ZTF. Seen: 10, filtered: 0, too old: 0."};
    EXPECT_EQ(s, expected) << run.dump();
    EXPECT_EQ(run.messages.back().kind, MessageKind::done);
    EXPECT_EQ(run.messages.back().count, 10);
    EXPECT_TRUE(run.of_type("limit_reached").empty());
}

// The window's handshake at the limit: probe ahead, ask, then stop or go on.
TEST_F(StreamQueryKafka, LimitHandshakeAnsweredBothWays) {
    std::vector<testkit::Packet> packets;
    // One alert reaches the limit and 250 fill the probe, which leaves 49 unread. That surplus
    // makes the remaining count a truncated one, and it gives the continued query something to
    // poll for.
    for (int i = 1; i <= 300; ++i) packets.push_back(testkit::ztf_alert(spec(i)));
    std::string topic = topic_with(packets);
    for (bool go_on : {false, true}) {
        SCOPED_TRACE(go_on ? "continue" : "decline");
        register_survey("ztf");  // a fresh group: from the start of the topic
        Event stop;
        // Filled with a yes and an already set event before the start. If the worker did not clear
        // the event, it would take this for the answer and go on even in the decline run.
        auto decision = std::make_shared<LimitDecision>();
        decision->continue_query = true;  // stale answers from before must not count
        decision->event.set();
        int rows = 0;
        QueryRun run = test::run_query(query("ztf", {topic}, 1), stop, decision, 120s, [&](const WorkerMessage& m) {
            if (m.kind == MessageKind::limit_reached) {
                // The event must be cleared before limit_reached is sent, not after. Here the
                // answer comes from inside the callback, and a later clear would wipe it out.
                EXPECT_FALSE(decision->event.is_set());
                // The answer is written before the event is set, because the worker may read it as
                // soon as the event wakes it.
                decision->continue_query = go_on;
                decision->event.set();
            }
            // Only the run that continues gets this far. It has no limit any more, so it needs the
            // stop flag to end after the last alert.
            if (m.kind == MessageKind::row && ++rows == 300) stop.set();
        });
        ASSERT_TRUE(run.finished) << run.dump();
        auto limits = run.of_type("limit_reached");
        ASSERT_EQ(limits.size(), 1u) << run.dump();
        EXPECT_EQ(limits[0]->collected_count, 1);
        // The probe stops at its cap of 250, and the truncated flag says that the true number may
        // be higher.
        EXPECT_EQ(limits[0]->remaining_count, 250);
        EXPECT_TRUE(limits[0]->remaining_truncated);
        EXPECT_EQ(limits[0]->limit, 1);
        EXPECT_EQ(limits[0]->limit_probe_cap, 250);
        EXPECT_TRUE(run.has_status("Limit erreicht bei ZTF: 1 results. Checking additional results for decision..."));
        auto row_msgs = run.of_type("row");
        if (!go_on) {
            EXPECT_EQ(row_msgs.size(), 1u);
            // The 250 probed alerts are dropped on a decline and do not enter the summary: one
            // collected, one seen.
            EXPECT_EQ(run.statuses().back(), "Done. Collected 1 result(s) for ZTF. Seen: 1, filtered: 0, too old: 0.");
            EXPECT_EQ(run.messages.back().count, 1);
        } else {
            // The probed rows come first, in order, then polling goes on without a limit.
            ASSERT_EQ(row_msgs.size(), 300u) << run.dump();
            for (int i = 0; i < 300; ++i) EXPECT_EQ(row_msgs[i]->raw_alert.get("candid").as_int(), i + 1);
            EXPECT_EQ(run.messages.back().count, 300);
            // The first row and the 250 probed ones make 251, so the next multiple of ten after
            // the probe is 260. The status for 250 falls inside the probe and must be missing.
            EXPECT_TRUE(run.has_status("Collected 260 matching results.")) << "statuses resume after the probe";
            EXPECT_FALSE(run.has_status("Collected 250 matching results.")) << "no statuses for probed rows";
        }
    }
}

TEST_F(StreamQueryKafka, StopDuringTheLimitWaitEndsWithTheSummary) {
    register_survey("ztf");
    std::vector<testkit::Packet> packets;
    // More than 1 + 250 alerts, so the probe runs to its cap and the query reaches the wait for an
    // answer.
    for (int i = 1; i <= 260; ++i) packets.push_back(testkit::ztf_alert(spec(i)));
    std::string topic = topic_with(packets);
    Event stop;
    auto decision = std::make_shared<LimitDecision>();
    QueryRun run = test::run_query(query("ztf", {topic}, 1), stop, decision, 120s, [&](const WorkerMessage& m) {
        // The decision event is never set in this test. Only the stop flag can end the wait, and
        // the outcome must equal that of a decline.
        if (m.kind == MessageKind::limit_reached) stop.set();
    });
    ASSERT_TRUE(run.finished) << run.dump();
    ASSERT_EQ(run.of_type("limit_reached").size(), 1u);
    EXPECT_EQ(run.of_type("limit_reached")[0]->remaining_count, 250);
    EXPECT_EQ(run.statuses().back(), "Done. Collected 1 result(s) for ZTF. Seen: 1, filtered: 0, too old: 0.");
    EXPECT_EQ(run.messages.back().count, 1);
}

// However large "maxtimeout" is, a stop takes effect within about a second.
TEST_F(StreamQueryKafka, StopDuringPollingWithAHugePollTimeout) {
    register_survey("ztf", 1);
    std::string yaml = test::read_file(home_ / ".finkclient/ztf_credentials.yml");
    // Replaces exactly the 13 characters of "maxtimeout: 1" that register_survey has just written.
    // Counted in nanoseconds the new value would be 10 to the power of 23, far beyond a 64-bit
    // integer, so it also tries the conversion of the timeout.
    yaml.replace(yaml.find("maxtimeout: 1"), 13, "maxtimeout: 100000000000000");
    test::write_registration(home_.path(), "ztf", yaml);
    // An empty topic keeps the query inside its poll until the stop comes.
    std::string topic = topic_with({});
    Event stop;
    std::chrono::steady_clock::time_point stopped_at, done_at;
    std::thread stopper;
    QueryRun run = test::run_query(query("ztf", {topic}), stop, nullptr, 60s, [&](const WorkerMessage& m) {
        if (m.kind == MessageKind::status && m.text.rfind("Connected.", 0) == 0) {
            // The waiting is done on a thread of its own, because the callback has to return for
            // the query to go on into its poll. The 1.5 seconds let that poll begin before the
            // stop.
            stopper = std::thread([&stop, &stopped_at] {
                std::this_thread::sleep_for(1500ms);
                stopped_at = std::chrono::steady_clock::now();
                stop.set();
            });
        }
        if (m.kind == MessageKind::done) done_at = std::chrono::steady_clock::now();
    });
    // Joined before anything can leave the test, since destroying a running std::thread ends the
    // program. The join also makes stopped_at ready to read. If the "Connected." status never
    // came, no thread was started and there is nothing to join.
    if (stopper.joinable()) stopper.join();
    EXPECT_LT(done_at - stopped_at, 2500ms);
    ASSERT_TRUE(run.finished) << run.dump();
    // has_status finds a text anywhere in a status: this one stands at the end of the "Connecting
    // to" line.
    EXPECT_TRUE(run.has_status("Poll timeout: 100000000000000 seconds.")) << run.dump();
    EXPECT_EQ(run.statuses().back(),
              "Done: 0 results for ZTF. No usable alert arrived. Check server, topic, credentials, or let the query "
              "run longer.");
    EXPECT_EQ(run.messages.back().count, 0);
}

TEST_F(StreamQueryKafka, StopDuringSetupStillSendsTheSummary) {
    register_survey("ztf");
    std::string topic = topic_with({testkit::ztf_alert(spec(1))});
    Event stop;
    // The flag is set before the query starts. It still connects and reports so, but the one alert
    // waiting in the topic must not become a row.
    stop.set();
    QueryRun run = test::run_query(query("ztf", {topic}), stop);
    ASSERT_TRUE(run.finished) << run.dump();
    EXPECT_TRUE(run.of_type("row").empty());
    EXPECT_TRUE(run.has_status("Connected. Listening to: " + topic));
    EXPECT_EQ(run.statuses().back().rfind("Done: 0 results for ZTF. No usable alert arrived.", 0), 0u);
    EXPECT_EQ(run.types().back(), "done");
}

// 24 empty polls end the query; alerts all beyond the day limit give the recommendation.
TEST_F(StreamQueryKafka, EmptyPollsEndTheQueryAndOldAlertsGetARecommendation) {
    register_survey("ztf", 1);
    std::vector<testkit::Packet> packets;
    // With a limit of 3 days, an age of 7.2 days is 4.2 too many. The recommendation is the next
    // whole day above the age, here 8.
    for (int i = 1; i <= 5; ++i) packets.push_back(testkit::ztf_alert(spec(i, days_ago(7.2))));
    std::string topic = topic_with(packets);
    Event stop;
    StreamQuery q = query("ztf", {topic});
    q.max_days = 3;
    QueryRun run = test::run_query(q, stop, nullptr, 120s);
    ASSERT_TRUE(run.finished) << run.dump();
    auto s = run.statuses();
    EXPECT_TRUE(run.has_status("Connected. Listening to: " + topic + " (max. 0 results), only last 3 day(s), "
                               "asteroid filter off."));
    // Only the first skipped alert is reported. With five in all, the next report, due at the
    // tenth, is never reached.
    EXPECT_TRUE(run.has_status("1 alert(s) stayed outside the time window. The last skipped alert was 7.20 days old "
                               "and therefore 4.20 days beyond the limit (3 days). Continuing through the stream."))
        << run.dump();
    // Counted from the alerts on (joining the group may take longer than a poll).
    std::vector<int> waits;
    int first_alert = run.find_status("The first alert arrived.");
    ASSERT_GE(first_alert, 0) << run.dump();
    // Starts at the first alert's status, so waiting lines from the time of joining the group are
    // left out.
    for (const auto& t : std::vector<std::string>(s.begin() + first_alert, s.end())) {
        int n = 0;
        // The %*d reads the seconds without storing them, so a match returns 1 for the poll number
        // alone. Other statuses fail on the first letters and are passed over.
        if (std::sscanf(t.c_str(), "No new ZTF alert after %*d seconds. Waiting (%d/24 empty polls).", &n) == 1)
            waits.push_back(n);
    }
    // Waiting is reported at the first, third and sixth empty poll and then at every sixth, up to
    // the 24th, which ends the query.
    EXPECT_EQ(waits, (std::vector<int>{1, 3, 6, 12, 18, 24})) << run.dump();
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[s.size() - 2], "No new alert arrived for a longer time. The query is ending now.");
    const std::string& summary = s.back();
    // The date of the oldest alert differs from run to run, so the summary is checked in two
    // parts, the text before it and the text after it.
    EXPECT_EQ(summary.rfind("Done: 0 results for ZTF. Seen 5 alert(s), but all were outside the day limit (3 days). "
                            "Oldest skipped alert: 7.20 days old (",
                            0),
              0u)
        << summary;
    EXPECT_NE(summary.find(" UTC); 4.20 days beyond the limit. Recommendation: set day limit to at least 8 days."),
              std::string::npos)
        << summary;
    EXPECT_EQ(run.messages.back().count, 0);
}

// 50000 too-old alerts in a row end the query, with throttled statuses.
TEST_F(StreamQueryKafka, FiftyThousandOldAlertsInARowEndTheQuery) {
    register_survey("ztf", 5);
    std::string topic = testkit::unique_topic("old");
    testkit::create_topics(bootstrap_, {topic});
    {
        testkit::Publisher pub(bootstrap_);
        // Taken once so that all alerts have the same age. Rounded to two decimals, the age reads
        // 10.00 until about 432 seconds (0.005 day) have passed, which the publishing and the
        // query together must not exceed.
        auto when = days_ago(10);
        // One alert more than the rule needs. Without it the query could not be seen to stop by
        // itself at 50000.
        for (int i = 1; i <= 50001; ++i) pub.send(topic, testkit::ztf_alert(spec(i, when)));
        pub.flush();
    }
    Event stop;
    // No callback and no row will set the stop flag here; the run of old alerts must end the
    // query.
    StreamQuery q = query("ztf", {topic});
    q.max_days = 1;
    QueryRun run = test::run_query(q, stop, nullptr, 300s);
    ASSERT_TRUE(run.finished) << run.dump();
    std::vector<long> olds;
    for (const auto& t : run.statuses()) {
        long n = 0;
        if (std::sscanf(t.c_str(), "%ld alert(s) stayed outside the time window.", &n) == 1) {
            olds.push_back(n);
            EXPECT_NE(t.find("10.00 days old and therefore 9.00 days beyond the limit (1 day)."), std::string::npos)
                << t;
        }
    }
    // Reports come at these six counts and then at every 5000th, so 50000 skipped alerts give 16
    // statuses instead of 50000.
    std::vector<long> expected{1, 10, 50, 100, 500, 1000};
    for (long n = 5000; n <= 50000; n += 5000) expected.push_back(n);
    EXPECT_EQ(olds, expected);
    auto s = run.statuses();
    ASSERT_GE(s.size(), 2u);
    // The alerts are slightly older than 10 days by the time they are read, so the next whole day
    // is 11.
    EXPECT_EQ(s[s.size() - 2],
              "Skipped 50000 old alerts in a row. The current Kafka offset appears to be far before the time window "
              "(1 day). Recommendation: set day limit to at least 11 days.");
    EXPECT_EQ(s.back().rfind("Done: 0 results for ZTF. Seen 50000 alert(s), but all were outside the day limit "
                             "(1 day). Oldest skipped alert: 10.00 days old (",
                             0),
              0u)
        << s.back();
    EXPECT_TRUE(run.has_status("Seen 50000 alerts, with 0 matching result(s) in the table."));
    // The extra alert must not be counted, which shows that the query stopped exactly at the
    // 50000th.
    EXPECT_FALSE(run.has_status("Seen 50001"));
}

TEST_F(StreamQueryKafka, InvalidPacketsAreCountedOnASchedule) {
    register_survey("ztf");
    auto bad = testkit::malformed_packets();
    std::vector<testkit::Packet> packets;
    // The malformed samples are repeated in turn until there are 20, the count at which the
    // schedule reports again.
    for (int i = 0; i < 20; ++i) packets.push_back(bad[i % bad.size()]);
    testkit::AlertSpec without_time = spec(7);
    // spec has filled in the current time, so it is removed here to get an alert with no
    // observation time.
    without_time.observed.reset();
    packets.push_back(testkit::ztf_alert(without_time));
    std::string topic = topic_with(packets);
    Event stop;
    StreamQuery q = query("ztf", {topic});
    q.max_days = 1;  // an alert without any time passes the day limit
    // The only valid alert is the last packet, so its row shows that all 20 bad ones have been
    // passed.
    QueryRun run = test::run_query(q, stop, nullptr, 120s, stop_after_rows(stop, 1));
    ASSERT_TRUE(run.finished) << run.dump();
    std::vector<std::string> skipped;
    for (const auto& t : run.statuses())
        if (t.rfind("Skipped ", 0) == 0) skipped.push_back(t);
    auto text = [](int n) {
        return "Skipped " + std::to_string(n) + " alert packet(s), because they were not expected JSON objects.";
    };
    // The first three bad packets are reported one by one, then nothing until the twentieth.
    EXPECT_EQ(skipped, (std::vector<std::string>{text(1), text(2), text(3), text(20)})) << run.dump();
    ASSERT_EQ(run.of_type("row").size(), 1u);
    EXPECT_EQ(run.of_type("row")[0]->row.get("observed_utc"), "");
    // Bad packets have their own counter. Twenty were skipped, yet the summary counts only the one
    // real alert as seen.
    EXPECT_EQ(run.statuses().back(), "Done. Collected 1 result(s) for ZTF. Seen: 1, filtered: 0, too old: 0.");
}

TEST_F(StreamQueryKafka, AsteroidFilterKeepsOnlyAsteroidLikeAlerts) {
    register_survey("ztf");
    std::vector<testkit::Packet> packets;
    for (int i = 1; i <= 11; ++i) packets.push_back(testkit::ztf_alert(spec(i)));  // cdsxmatch "Unknown"
    testkit::AlertSpec sso = spec(12);
    sso.cdsxmatch = "Solar System MPC";
    packets.push_back(testkit::ztf_alert(sso));
    std::string plain_topic = topic_with(packets);
    // The same packets go to a topic with "sso" in its name, so a different outcome below can come
    // only from the topic.
    std::string sso_topic = topic_with(packets, "fink_sso_test");

    Event stop;
    StreamQuery q = query("ztf", {plain_topic});
    q.filter_asteroid_only = true;
    // The twelfth alert is the only one to pass the filter, so the stop after one row comes when
    // all eleven others have been removed.
    QueryRun run = test::run_query(q, stop, nullptr, 120s, stop_after_rows(stop, 1));
    ASSERT_TRUE(run.finished) << run.dump();
    ASSERT_EQ(run.of_type("row").size(), 1u);
    EXPECT_EQ(run.of_type("row")[0]->row.get("asteroid"), "yes");
    EXPECT_EQ(run.of_type("row")[0]->row.get("reason"), "matched 'solar system'");
    EXPECT_TRUE(run.has_status("Seen 1 alert(s), but they were removed by the asteroid filter. The query continues."));
    // Removals are reported at the first and the tenth alert. The eleventh falls between two
    // reports, so it must not show up.
    EXPECT_TRUE(run.has_status("Seen 10 alert(s), but they were removed by the asteroid filter."));
    EXPECT_FALSE(run.has_status("Seen 11 alert(s), but"));
    EXPECT_EQ(run.statuses().back(), "Done. Collected 1 result(s) for ZTF. Seen: 12, filtered: 11, too old: 0.");

    register_survey("ztf");
    q.topics = {sso_topic};
    Event stop2;
    // The filter is still on in q, yet all twelve alerts pass, because the topic alone marks them
    // as asteroids.
    run = test::run_query(q, stop2, nullptr, 120s, stop_after_rows(stop2, 12));
    ASSERT_EQ(run.of_type("row").size(), 12u) << run.dump();
    // This holds for the twelfth alert too, although its class would match by itself: the topic is
    // judged before the alert's content.
    for (const auto* m : run.of_type("row")) EXPECT_EQ(m->row.get("reason"), "SSO-Topic");
}

// LSST topics that cannot work are repaired; a missing one falls back to a known topic.
class LsstTopicsKafka : public StreamQueryKafka {
protected:
    void SetUp() override {
        StreamQueryKafka::SetUp();
        // The base SetUp may have skipped for want of a broker, which does not stop this function.
        // Without the check it would go on to create topics with an empty server address.
        if (IsSkipped()) return;
        // Fixed names on a shared broker: created empty, never filled, never deleted.
        // "fink_early_snia_candidate_lsst" and "fink_in_tns_lsst" stay missing on purpose.
        testkit::create_topics(bootstrap_, {"fink_uniform_sample_lsst", "fink_extragalactic_lt20mag_candidate_lsst"},
                               1, true);
        register_survey("lsst");
    }
    // Stops at the "Connected." status, so the run covers only the choice of topics and the
    // connection. If the connection fails, the query ends by itself.
    QueryRun connect_only(std::vector<std::string> topics) {
        Event stop;
        return test::run_query(query("lsst", std::move(topics)), stop, nullptr, 60s, [&](const WorkerMessage& m) {
            if (m.kind == MessageKind::status && m.text.rfind("Connected.", 0) == 0) stop.set();
        });
    }
};

TEST_F(LsstTopicsKafka, AZtfTopicIsRepaired) {
    QueryRun run = connect_only({"fink_sso_ztf_candidates_ztf"});
    ASSERT_TRUE(run.finished) << run.dump();
    // The name is replaced before connecting and without asking, so the user must be told which
    // topic is read instead.
    EXPECT_TRUE(run.has_status("Adjusted the LSST topic to an available standard topic: fink_uniform_sample_lsst"));
    EXPECT_TRUE(run.has_status("Connected. Listening to: fink_uniform_sample_lsst (max. 0 results)")) << run.dump();
    EXPECT_TRUE(run.of_type("error").empty());
}

TEST_F(LsstTopicsKafka, AMissingTopicFallsBackToTheFirstKnownOneThatExists) {
    std::string missing = testkit::unique_topic("missing");
    // The known topic in this list exists, but one bad name spoils the whole subscription. The
    // fallback passes over the topic already asked for and takes the next known one that exists.
    QueryRun run = connect_only({"fink_uniform_sample_lsst", missing});
    ASSERT_TRUE(run.finished) << run.dump();
    EXPECT_TRUE(run.has_status("LSST topic 'fink_uniform_sample_lsst, " + missing +
                               "' is not available. Falling back to 'fink_extragalactic_lt20mag_candidate_lsst'."))
        << run.dump();
    EXPECT_TRUE(run.has_status("Connected. Listening to: fink_extragalactic_lt20mag_candidate_lsst (max. 0"));

    // Now the first known topic was not part of the request, so it is the one chosen.
    run = connect_only({missing});
    EXPECT_TRUE(run.has_status("Falling back to 'fink_uniform_sample_lsst'.")) << run.dump();
}

TEST_F(LsstTopicsKafka, OnlyKnownTopicsMeansNoFallback) {
    // Both names are known standard topics, and the second one is missing on the broker. A list
    // with no unknown name in it gets the error instead of a replacement.
    QueryRun run = connect_only({"fink_uniform_sample_lsst", "fink_in_tns_lsst"});
    ASSERT_TRUE(run.finished) << run.dump();
    auto types = run.types();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[types.size() - 2], "error");
    EXPECT_EQ(types.back(), "done");
    const std::string& error = run.of_type("error")[0]->text;
    // Only the first line of the error is fixed here. More text follows after the line break, so
    // the check is for the beginning.
    EXPECT_EQ(error.rfind("Error for LSST: Subscribed topic not available: fink_in_tns_lsst: Broker: Unknown topic or "
                          "partition\n",
                          0),
              0u)
        << error;
    EXPECT_FALSE(run.has_status("Falling back"));
}

TEST_F(LsstTopicsKafka, FilterNoteForATopicWithoutSso) {
    Event stop;
    StreamQuery q = query("lsst", {"fink_uniform_sample_lsst"});
    // The topic is a general sample, so with this filter a query may rightly find nothing. The
    // note tells the user that before the wait begins.
    q.filter_asteroid_only = true;
    QueryRun run = test::run_query(q, stop, nullptr, 60s, [&](const WorkerMessage& m) {
        if (m.kind == MessageKind::status && m.text.rfind("Note:", 0) == 0) stop.set();
    });
    EXPECT_TRUE(run.has_status("Note: the current LSST topic is not a dedicated SSO/asteroid topic. With the asteroid "
                               "filter enabled, 0 results can therefore be correct."))
        << run.dump();
}

// A consumer that records whether it was closed.
class CountingClient : public FinkClient {
public:
    struct Consumer : AlertConsumer {
        std::unique_ptr<AlertConsumer> inner;
        // Points to the counter in the client, not in the consumer, so the count can be read after
        // the query has destroyed its consumer. The client must outlive every consumer it made.
        std::atomic<int>* closes;
        PolledAlert poll(std::chrono::milliseconds t) override { return inner->poll(t); }
        void close() override {
            // Counted before the call is passed on, so a close that throws is counted as well.
            ++*closes;
            inner->close();
        }
    };
    Value load_credentials(std::string_view s, const std::filesystem::path& h) override {
        return real->load_credentials(s, h);
    }
    std::unique_ptr<AlertConsumer> create_consumer(const std::vector<std::string>& t, const Value& c,
                                                   std::string_view s) override {
        auto out = std::make_unique<Consumer>();
        out->inner = real->create_consumer(t, c, s);
        out->closes = &closes;
        // Reached only if the real client returned a consumer. A failed creation throws above and
        // counts as neither created nor closed.
        ++created;
        return out;
    }
    std::shared_ptr<FinkClient> real = load_fink_client();
    // Atomic, because the query may use the client on another thread than the one that reads the
    // counters.
    std::atomic<int> closes{0}, created{0};
};

// The broker goes away in the middle of a query: "error" then "done", consumer closed.
TEST_F(StreamQueryKafka, ABrokerStoppedMidQueryEndsWithErrorAndDone) {
    test::TempDir dir;
    // The cache path is handed over explicitly: HOME already points to the test's own directory,
    // where the script would not find the broker's files.
    std::string script = "PELORN_CACHE='" + cache_.string() + "' " + PELORN_SOURCE_DIR + "/scripts/test-broker";
    std::string start = script + " start '" + dir.path().string() + "' >/dev/null";
    ASSERT_EQ(std::system(start.c_str()), 0) << "a second broker did not start";
    std::string own = test::read_file(dir / "bootstrap");
    // Cuts the line end from the address. If the file held nothing but line breaks, the search
    // gives npos, the sum wraps to 0 and the string becomes empty.
    own.erase(own.find_last_not_of("\n") + 1);
    // Stops the second broker on every way out of the test, failed assertions included. It is
    // declared after dir and so destroyed before it, while the broker's directory still exists.
    struct Stopper {
        std::string cmd;
        ~Stopper() { (void)std::system(cmd.c_str()); }
    } stopper{script + " stop '" + dir.path().string() + "' >/dev/null 2>&1"};

    // Must come before the registration and the topic, as both take the server from this member.
    // The shared test broker is left alone.
    bootstrap_ = own;
    register_survey("ztf", 2);
    std::vector<testkit::Packet> packets;
    for (int i = 1; i <= 3; ++i) packets.push_back(testkit::ztf_alert(spec(i)));
    std::string topic = topic_with(packets);

    auto client = std::make_shared<CountingClient>();
    Event stop;
    std::chrono::steady_clock::time_point stopped_at, done_at;
    QueryRun run = test::run_query(
        query("ztf", {topic}), stop, nullptr, 180s,
        [&](const WorkerMessage& m) {
            // The broker is stopped from inside the callback for the last row, so all three alerts
            // have arrived and the query is in the middle of its work. The destructor later runs
            // the same stop command again and ignores its result.
            if (m.kind == MessageKind::row && m.raw_alert.get("candid").as_int() == 3) {
                (void)std::system(stopper.cmd.c_str());
                stopped_at = std::chrono::steady_clock::now();
            }
            if (m.kind == MessageKind::done) done_at = std::chrono::steady_clock::now();
        },
        [client] { return client; });
    ASSERT_TRUE(run.finished) << run.dump();
    EXPECT_EQ(run.of_type("row").size(), 3u);
    auto types = run.types();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[types.size() - 2], "error") << run.dump();
    EXPECT_EQ(types.back(), "done");
    // After an error the closing count is 0, even though three rows were delivered before it.
    EXPECT_EQ(run.messages.back().count, 0);
    EXPECT_EQ(run.of_type("error")[0]->text.rfind("Error for ZTF: ", 0), 0u);
    EXPECT_EQ(client->created, 1);
    // Exactly one close: the error path has to close the consumer, and must not do it twice.
    EXPECT_EQ(client->closes, 1);
    // From the broker's end to "done": nothing may wait out the group's session timeout.
    EXPECT_LT(done_at - stopped_at, 30s) << run.dump();
}

// Registrations written by the broker's own registration commands, in test-only
// environments of its client, are read and used.
class RegistrationCommandKafka : public StreamQueryKafka {
protected:
    std::filesystem::path venv(const std::string& version) const {
        return cache_ / ("venv-fink-client-" + version) / "bin";
    }
    // Runs a command with HOME at the test's home; gives its exit status.
    int run(const std::string& command, const std::string& input = "") {
        // printf turns a backslash and n in the input into a line break, so callers write "y\\n"
        // to answer a prompt. Input must hold no single quote or percent sign. In the pipe, the
        // last command's exit status is the one returned.
        std::string cmd = "cd '" + home_.path().string() + "' && " + (input.empty() ? "" : "printf '" + input + "' | ") +
                          "HOME='" + home_.path().string() + "' " + command + " >/dev/null 2>&1";
        return std::system(cmd.c_str());
    }
};

TEST_F(RegistrationCommandKafka, RegistrationsOfBothClientVersionsAreUsed) {
    auto v11 = venv("11.0"), v12 = venv("12.3.0");
    if (!std::filesystem::exists(v11 / "fink_client_register") || !std::filesystem::exists(v12 / "finkctl"))
        GTEST_SKIP() << "the broker client's test environments are missing (scripts/setup-python-clients.sh)";
    std::vector<testkit::Packet> packets;
    for (int i = 1; i <= 9; ++i) packets.push_back(testkit::ztf_alert(spec(i)));
    std::string topic = testkit::unique_topic("registered");
    testkit::create_topics(bootstrap_, {topic});
    // The nine alerts are published in three lots of three, each just before the query that is to
    // notice it or not.
    publish(topic, {packets.begin(), packets.begin() + 3});
    std::string g11 = testkit::unique_topic("g11"), g12 = testkit::unique_topic("g12");

    // With a limit of 3 and no decision object the query ends by itself at the third row, which
    // leaves the group's position at the next alert. EXPECT is used throughout, because ASSERT
    // cannot be used in a function that returns a value.
    auto query_three = [&](std::int64_t first_candid) {
        Event stop;
        QueryRun r = test::run_query(query("ztf", {topic}, 3), stop, nullptr, 120s);
        EXPECT_TRUE(r.finished) << r.dump();
        auto rows = r.of_type("row");
        EXPECT_EQ(rows.size(), 3u) << r.dump();
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i]->raw_alert.get("candid").as_int(), first_candid + static_cast<std::int64_t>(i));
        return r;
    };

    ASSERT_EQ(run(v11.string() + "/fink_client_register -survey ztf -username observer -group_id " + g11 +
                  " -servers " + bootstrap_ + " -maxtimeout 1"),
              0);
    QueryRun r = query_three(1);
    EXPECT_TRUE(r.has_status("Poll timeout: 1 seconds.")) << r.dump();

    // 12.3.0 over the 11.0 file keeps both group keys; the 11.x key comes first.
    ASSERT_EQ(run(v12.string() + "/finkctl auth register -survey ztf -username observer -groupid " + g12 +
                      " -servers " + bootstrap_ + " -maxtimeout 2",
                  "y\\n"),
              0);
    std::string both = test::read_file(home_ / ".finkclient/ztf_credentials.yml");
    // The second command must have added its key and kept the older one. Only with both in the
    // file does the next query show which of them is used.
    ASSERT_NE(both.find("group_id: " + g11), std::string::npos) << both;
    ASSERT_NE(both.find("groupid: " + g12), std::string::npos) << both;
    publish(topic, {packets.begin() + 3, packets.begin() + 6});
    // Starting at 4 proves that the older group key was used, since the other group has read
    // nothing yet and would start at 1. The timeout of 2 seconds shows that the newer command's
    // other values do count.
    r = query_three(4);  // the group's committed offsets: only the new alerts
    EXPECT_TRUE(r.has_status("Poll timeout: 2 seconds.")) << r.dump();

    // A fresh 12.3.0 registration alone.
    std::filesystem::remove(home_ / ".finkclient/ztf_credentials.yml");
    ASSERT_EQ(run(v12.string() + "/finkctl auth register -survey ztf -username observer -groupid " + g12 +
                  " -servers " + bootstrap_ + " -maxtimeout 1"),
              0);
    publish(topic, {packets.begin() + 6, packets.end()});
    // All nine alerts are in the topic by now, but the limit ends the query after the first three.
    // This also confirms that this group was not used by the query before.
    query_three(1);  // a new group starts from the beginning
}

}  // namespace
}  // namespace pelorn

namespace pelorn {
namespace {

// A stored password against servers without SASL: a clear failure, and the password nowhere.
TEST_F(StreamQueryKafka, AStoredPasswordFailsClearlyAndStaysSecret) {
    register_survey("ztf", 1);
    std::string yaml = test::read_file(home_ / ".finkclient/ztf_credentials.yml");
    // Replaces the 14 characters of "password: null" that register_survey wrote, so a change to
    // that line there has to be made here too.
    yaml.replace(yaml.find("password: null"), 14, "password: 'Sup3r-Secret!'");
    test::write_registration(home_.path(), "ztf", yaml);
    std::string topic = topic_with({testkit::ztf_alert(spec(1))});
    Event stop;
    QueryRun run = test::run_query(query("ztf", {topic}), stop, nullptr, 120s);
    ASSERT_TRUE(run.finished) << run.dump();
    ASSERT_EQ(run.of_type("error").size(), 1u) << run.dump();
    EXPECT_EQ(run.types().back(), "done");
    // Goes through every message, not just the error. Only the first part of the password is
    // searched for, so a shortened copy would be found as well.
    for (const auto& m : run.messages) EXPECT_EQ(m.text.find("Sup3r"), std::string::npos) << m.text;
    // The library's own name for the failure must be in the text, so that a refused login can be
    // told from an unreachable server.
    EXPECT_NE(run.of_type("error")[0]->text.find("_AUTHENTICATION"), std::string::npos) << run.dump();
    EXPECT_LT(run.duration, 8s) << "a refused login ends the wait at once";
}

}  // namespace
}  // namespace pelorn
