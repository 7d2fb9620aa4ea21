// The stream worker's failure path and set-up rules, with a scripted client where a
// real broker cannot be made to fail on cue.
#include <atomic>
#include <cmath>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "model/value_format.h"
#include "stream/stream_worker.h"
#include "tests/support/stream_test_support.h"
#include "tests/support/test_support.h"

namespace pelorn {
namespace {

using namespace std::chrono_literals;
using test::QueryRun;

// A client whose registration and consumer follow a script.
class ScriptedClient : public FinkClient {
public:
    // Holds no script of its own: it reads everything from the client, so one client can serve
    // several runs and be inspected after the consumer is gone.
    struct Consumer : AlertConsumer {
        // A plain pointer that owns nothing: the client must outlive its consumers.
        // create_consumer sets it before handing the consumer out.
        ScriptedClient* client;
        // Hands out the scripted alerts in order. When none are left it throws poll_failure or, if
        // that is empty, returns a default PolledAlert. The timeout is ignored, so it returns at
        // once in every case.
        PolledAlert poll(std::chrono::milliseconds) override {
            std::lock_guard lock(client->mutex);
            if (client->polls.empty()) {
                if (client->poll_failure.empty()) return {};
                throw FinkClientError(client->poll_failure);
            }
            PolledAlert p = std::move(client->polls.front());
            client->polls.pop_front();
            return p;
        }
        void close() override {
            // Counted before the throw, so a failing close is counted too and a second attempt
            // would show up as 2.
            ++client->closes;
            if (client->close_fails) throw FinkClientError("Closing the Kafka consumer failed: broken pipe");
        }
    };

    Value load_credentials(std::string_view, const std::filesystem::path&) override { return credentials; }
    std::unique_ptr<AlertConsumer> create_consumer(const std::vector<std::string>& topics, const Value& config,
                                                   std::string_view) override {
        // Topics and configuration are recorded before the scripted failure is thrown, so a test
        // can see what the latest attempt asked for even when no consumer came of it.
        last_topics = topics;
        last_config = config;
        if (!create_failure.empty()) throw FinkClientError(create_failure);
        auto c = std::make_unique<Consumer>();
        c->client = this;
        return c;
    }

    std::mutex mutex;
    Value credentials = make_map({{"group.id", Value::text("g")}, {"bootstrap.servers", Value::text("h:1")}});
    std::deque<PolledAlert> polls;
    std::string poll_failure;  // thrown once the script is used up
    std::string create_failure;
    bool close_fails = false;
    // Atomic because close may run on a worker's thread while the test owns the client.
    std::atomic<int> closes{0};
    std::vector<std::string> last_topics;
    Value last_config;
};

PolledAlert alert(std::int64_t candid) {
    PolledAlert p;
    p.topic = "t";
    p.alert = make_map({{"objectId", Value::text("ZTF21abc")}, {"candid", Value::integer(candid)}});
    return p;
}

// Fills in survey and topics only where the caller left them empty, so a test sets just what it is
// about.
QueryRun run_scripted(std::shared_ptr<ScriptedClient> client, StreamQuery q = {}) {
    if (q.survey.empty()) q.survey = "ztf";
    if (q.topics.empty()) q.topics = {"t"};
    // Nobody sets this flag, so a script needs a limit that can be reached or a failure to end the
    // run.
    Event stop;
    // The factory returns the caller's own client, which lets the test read closes, last_topics
    // and last_config afterwards.
    return test::run_query(q, stop, nullptr, 60s, {}, [client] { return client; });
}

// Checks the common end of a failed run: the last two messages are "error" and "done". Its count
// is 0 even when rows were sent before the failure.
void expect_error_then_done(const QueryRun& run, const std::string& error_start) {
    ASSERT_TRUE(run.finished) << run.dump();
    auto types = run.types();
    // The checks below index the second message from the end, so a shorter run has to stop here.
    ASSERT_GE(types.size(), 2u) << run.dump();
    EXPECT_EQ(types[types.size() - 2], "error") << run.dump();
    EXPECT_EQ(types.back(), "done");
    EXPECT_EQ(run.messages.back().count, 0);
    const std::string& text = run.messages[run.messages.size() - 2].text;
    // Only the start is compared, since the text goes on after a line break with where the failure
    // arose.
    EXPECT_EQ(text.rfind(error_start, 0), 0u) << text;
    EXPECT_NE(text.find("\n"), std::string::npos) << "the failure is followed by where it arose";
}

// Several senders, one reader: nothing lost, each sender's order kept, putting never waits.
TEST(MessageQueue, KeepsEachSendersOrder) {
    MessageQueue queue;
    constexpr int kSenders = 4, kEach = 20000;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&queue, s] {
            // The message's fields serve as test data: survey carries the sender's number and
            // count its position in that sender's sequence.
            for (int i = 0; i < kEach; ++i) queue.put(WorkerMessage::done(std::to_string(s), i));
        });
    std::vector<std::int64_t> next(kSenders, 0);
    // Reading starts while the senders are still putting, so get must be able to wait for a
    // message. The total is 4 * 20000 = 80000.
    for (int got = 0; got < kSenders * kEach; ++got) {
        auto m = queue.get(10s);
        ASSERT_TRUE(m.has_value());
        int s = std::stoi(m->survey);
        // Senders may interleave in any way, but each one's counts must arrive as 0, 1, 2 and so
        // on. A lost, repeated or swapped message breaks the match for its sender.
        EXPECT_EQ(m->count, next[s]++);
    }
    for (auto& t : senders) t.join();
    EXPECT_TRUE(queue.empty());
    // On an empty queue get gives up after its timeout and returns no value.
    EXPECT_FALSE(queue.get(10ms).has_value());
}

// The window's pump takes what was queued when its pass began; later messages wait for the next pass.
TEST(MessageQueue, TakeAllTakesWhatIsQueuedAtThatMoment) {
    MessageQueue queue;
    for (int i = 0; i < 3; ++i) queue.put(WorkerMessage::done("ztf", i));
    std::deque<WorkerMessage> batch = queue.take_all();
    // Put after the batch was taken: it must not appear in batch, which is a separate deque, but
    // has to be there for the next take_all.
    queue.put(WorkerMessage::done("ztf", 3));
    ASSERT_EQ(batch.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(batch[i].count, i);
    auto later = queue.take_all();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later.front().count, 3);
    // The second take removed its message too, and taking from an empty queue gives an empty
    // deque.
    EXPECT_TRUE(queue.take_all().empty());
}

TEST(Event, WaitsUntilSetAndStaysSetUntilCleared) {
    Event e;
    // Nobody has set the event yet, so the wait runs out and reports false.
    EXPECT_FALSE(e.wait(20ms));
    std::thread setter([&e] {
        // The pause normally lets the main thread enter its wait first, so that set has to wake it
        // up.
        std::this_thread::sleep_for(50ms);
        e.set();
    });
    EXPECT_TRUE(e.wait(10s));
    setter.join();
    EXPECT_TRUE(e.is_set());
    // A successful wait does not use the event up: a second one, even with no time to spare, is
    // true until clear is called.
    EXPECT_TRUE(e.wait(0ms));
    e.clear();
    EXPECT_FALSE(e.is_set());
}

TEST(StreamWorker, AMissingRegistrationFailsBeforePolling) {
    test::TempDir home;
    // The home is an empty folder, so there is no registration for the worker to find.
    test::use_home(home.path());
    Event stop;
    StreamQuery q;
    // Given in capitals on purpose: the file lookup and the "done" message use "lsst", while the
    // texts for the user show "LSST".
    q.survey = "LSST";
    q.topics = {"fink_uniform_sample_lsst"};
    QueryRun run = test::run_query(q, stop);
    expect_error_then_done(run, "Error for LSST: No credentials found for survey lsst, did you register?");
    EXPECT_EQ(run.types().front(), "status");
    // Exactly one status: the worker stops at the credentials and never announces a connection.
    EXPECT_EQ(run.statuses(), (std::vector<std::string>{"Reading LSST credentials..."}));
    EXPECT_TRUE(run.of_type("row").empty());
    EXPECT_EQ(run.messages.back().survey, "lsst");
}

TEST(StreamWorker, AnUnreachableServerFailsTheQuery) {
    test::TempDir home;
    test::use_home(home.path());
    // Port 1 on the local machine is expected to refuse connections, and the short maxtimeout is
    // in the registration as a user would write it.
    test::write_registration(home.path(), "ztf", "group_id: g\nservers: 127.0.0.1:1\nmaxtimeout: 1\n");
    Event stop;
    StreamQuery q;
    q.survey = "ztf";
    q.topics = {"some_topic"};
    QueryRun run = test::run_query(q, stop);
    expect_error_then_done(run, "Error for ZTF: Cannot connect to the Kafka server:");
}

// Nothing escapes the worker's thread: not even a failing first step.
TEST(StreamWorker, EveryFailureEndsWithErrorAndDone) {
    Event stop;
    StreamQuery q;
    q.survey = "ztf";
    q.topics = {"t"};
    // A std::runtime_error rather than a FinkClientError: the worker must catch more than its own
    // error type. The lambda spells out its return type because a body that only throws would give
    // void.
    QueryRun run = test::run_query(q, stop, nullptr, 60s, {},
                                   []() -> std::shared_ptr<FinkClient> { throw std::runtime_error("no client"); });
    expect_error_then_done(run, "Error for ZTF: no client");
    // A factory may also return a null pointer; the worker has to notice that before using the
    // client and report it in its own words.
    run = test::run_query(q, stop, nullptr, 60s, {}, [] { return std::shared_ptr<FinkClient>(); });
    expect_error_then_done(run, "Error for ZTF: The Fink client is not available.");
}

// Every message names its run, so a reader can tell an old query's stragglers from the new one's.
TEST(StreamWorker, EveryMessageCarriesTheRunId) {
    auto client = std::make_shared<ScriptedClient>();
    client->polls = {alert(1), alert(2)};
    client->close_fails = true;  // the late "error" and second "done" too
    StreamQuery q;
    // The limit equals the number of scripted alerts, so the run ends with its summary after the
    // second row and only then meets the failing close.
    q.limit = 2;
    q.run_id = 77;
    QueryRun run = run_scripted(client, q);
    ASSERT_TRUE(run.finished) << run.dump();
    EXPECT_EQ(run.of_type("row").size(), 2u) << run.dump();
    // One "done" is the summary and the other follows the close error, so both endings are covered
    // by the loop below.
    EXPECT_EQ(run.of_type("done").size(), 2u) << run.dump();
    for (const auto& m : run.messages) EXPECT_EQ(m.run_id, 77u) << message_kind_name(m.kind);
}

// A window closing without waiting for its workers: the worker keeps what it writes to alive.
TEST(StreamWorker, AWorkerOutlivesItsCaller) {
    auto client = std::make_shared<ScriptedClient>();
    // Weak pointers watch the queue and the flag without keeping them alive, so what the test sees
    // depends on the worker's shares alone.
    std::weak_ptr<MessageQueue> queue_seen;
    std::weak_ptr<Event> stop_seen;
    std::thread worker;
    {
        auto queue = std::make_shared<MessageQueue>();
        auto stop = std::make_shared<Event>();
        queue_seen = queue;
        stop_seen = stop;
        StreamQuery q;
        q.survey = "ztf";
        q.topics = {"t"};
        // std::thread copies its arguments, so the worker gets its own query and its own shares of
        // the queue and the flag. Passing references here would leave it with dangling ones once
        // the block ends.
        worker = std::thread(query_stream, q, queue, stop, nullptr, [client] { return client; });
        // Only the worker's shares remain: the caller's query, queue and flag are gone.
    }
    std::this_thread::sleep_for(200ms);  // polling by now, on its own copies
    // The lock succeeds only while the worker still holds the flag, which shows that it is running
    // on its own share.
    auto stop = stop_seen.lock();
    ASSERT_TRUE(stop);
    stop->set();
    // The test's share has to go before the check below, or stop_seen would not expire.
    stop.reset();
    worker.join();
    // Once the thread has ended nothing else may hold the queue or the flag; a leftover share
    // would be a leak.
    EXPECT_TRUE(queue_seen.expired());
    EXPECT_TRUE(stop_seen.expired());
}

TEST(StreamWorker, APollFailureAfterRowsEndsWithErrorAndClosesOnce) {
    auto client = std::make_shared<ScriptedClient>();
    // No limit is set, so the worker goes on polling after the two alerts and runs into the
    // scripted failure.
    client->polls = {alert(1), alert(2)};
    client->poll_failure =
        "Kafka consumer error _MAX_POLL_EXCEEDED: Application maximum poll interval (1800000ms) exceeded by 12ms";
    QueryRun run = run_scripted(client);
    EXPECT_EQ(run.of_type("row").size(), 2u);
    expect_error_then_done(run, "Error for ZTF: Kafka consumer error _MAX_POLL_EXCEEDED: Application maximum");
    // The consumer is closed on the failure path as well, and just once.
    EXPECT_EQ(client->closes, 1);
}

// A close that fails after the summary: error and a second "done"; close is not retried.
TEST(StreamWorker, ACloseFailureAfterTheSummaryAddsErrorAndDone) {
    auto client = std::make_shared<ScriptedClient>();
    client->polls = {alert(1)};
    client->close_fails = true;
    StreamQuery q;
    q.limit = 1;
    QueryRun run = run_scripted(client, q);
    ASSERT_TRUE(run.finished) << run.dump();
    auto types = run.types();
    // Guards the iterator arithmetic below, which steps back four messages from the end.
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(types.end() - 4, types.end()),
              (std::vector<std::string>{"status", "done", "error", "done"}))
        << run.dump();
    // The first "done" is the true summary with its one row; the second only marks the end after
    // the error and counts 0.
    EXPECT_EQ(run.of_type("done")[0]->count, 1);
    EXPECT_EQ(run.of_type("done")[1]->count, 0);
    EXPECT_EQ(run.of_type("error")[0]->text.rfind("Error for ZTF: Closing the Kafka consumer failed", 0), 0u);
    EXPECT_EQ(client->closes, 1);

    // The second part reuses the client with close_fails still on, so both polling and closing
    // fail. The poll failure must be the one reported, with no further error from the close after
    // it.
    client->polls.clear();
    client->poll_failure = "Kafka consumer error _ALL_BROKERS_DOWN: 1/1 brokers are down";
    // The count goes back to zero because the first run has already closed once.
    client->closes = 0;
    run = run_scripted(client);
    expect_error_then_done(run, "Error for ZTF: Kafka consumer error _ALL_BROKERS_DOWN");
    EXPECT_EQ(client->closes, 1);
}

TEST(StreamWorker, SettingsReadFromTheRegistration) {
    struct Case {
        Value credentials;
        std::string expect;  // a status part, or the error start
        // 0 marks the case that must fail before a consumer is made; otherwise this is the value
        // expected in the consumer's configuration.
        std::int64_t max_poll;
    };
    // Builds a registration with the alias "servers" rather than the dotted key, so these cases
    // also pass through the normalizing of credentials.
    auto creds = [](std::initializer_list<std::pair<std::string_view, Value>> extra) {
        MapBuilder m;
        m.add("group.id", Value::text("g"));
        m.add("servers", Value::text("stored:1"));
        for (const auto& [k, v] : extra) m.add(k, v);
        return m.build();
    };
    // maxtimeout is lenient: "3" is read as 3, while -4 and "soon" fall back to 10 seconds.
    // max.poll.interval.ms is strict about text that is no number. A larger value such as 3600000
    // is kept, but 1000.7 ends up as 1800000.
    std::vector<Case> cases{
        {creds({}), "Connecting to ZTF via stored:1. Poll timeout: 10 seconds.", 1800000},
        {creds({{"maxtimeout", Value::text("3")}, {"max.poll.interval.ms", Value::integer(3600000)}}),
         "Poll timeout: 3 seconds.", 3600000},
        {creds({{"maxtimeout", Value::integer(-4)}, {"max.poll.interval.ms", Value::real(1000.7)}}),
         "Poll timeout: 10 seconds.", 1800000},
        {creds({{"maxtimeout", Value::text("soon")}}), "Poll timeout: 10 seconds.", 1800000},
        {creds({{"max.poll.interval.ms", Value::text("lots-secret")}}),
         "Error for ZTF: The registration's max.poll.interval.ms is not a whole number.", 0},
    };
    for (const auto& c : cases) {
        auto client = std::make_shared<ScriptedClient>();
        client->credentials = c.credentials;
        Event stop;
        // The flag is set before the run starts, so the worker still reads its settings and
        // creates the consumer but has no reason to keep polling.
        stop.set();
        StreamQuery q;
        q.survey = "ztf";
        q.topics = {"t"};
        // The server typed by the user loses against the stored one, which is why the first case
        // expects "via stored:1".
        q.server_override = "typed:2";
        QueryRun run = test::run_query(q, stop, nullptr, 30s, {}, [client] { return client; });
        ASSERT_TRUE(run.finished) << run.dump();
        if (c.max_poll == 0) {
            expect_error_then_done(run, c.expect);
            // The error names the key but must not repeat its value, since a registration may hold
            // secrets under any key.
            EXPECT_EQ(run.dump().find("lots-secret"), std::string::npos);
            continue;
        }
        EXPECT_TRUE(run.has_status(c.expect)) << run.dump();
        EXPECT_EQ(client->last_config.get("max.poll.interval.ms").as_int(), c.max_poll);
        // The default of 10 seconds is used without being written into the configuration:
        // maxtimeout is there only if the registration had it.
        EXPECT_TRUE(client->last_config.contains("maxtimeout") == c.credentials.contains("maxtimeout"));
    }
}

TEST(StreamWorker, APasswordNeverReachesAnyText) {
    auto client = std::make_shared<ScriptedClient>();
    // The password also appears inside the server's address, so the status that names the server
    // would show it unless the worker masks every text it sends.
    client->credentials = make_map({{"username", Value::text("u")},
                                    {"password", Value::text("hunter2-pass")},
                                    {"servers", Value::text("hunter2-pass@h:1")}});
    client->create_failure = "SASL authentication error for hunter2-pass";
    QueryRun run = run_scripted(client);
    expect_error_then_done(run, "Error for ZTF: SASL authentication error for ***");
    // Looks for the first part of the password only, so a partly masked text fails too.
    for (const auto& m : run.messages) EXPECT_EQ(m.text.find("hunter2"), std::string::npos) << m.text;
    EXPECT_EQ(client->last_config.get("password").as_text(), "hunter2-pass");  // the consumer still gets it
}

TEST(StreamWorker, ADayLimitBeyondTheTimeRangeMeansNoCutoff) {
    auto client = std::make_shared<ScriptedClient>();
    PolledAlert old = alert(1);
    old.alert = make_map({{"objectId", Value::text("ZTF")}, {"candidate", make_map({{"jd", Value::real(2451545.0)}})}});
    client->polls = {old};
    StreamQuery q;
    q.limit = 1;
    // Turning this many days into seconds would multiply the largest 64-bit integer by 86400. An
    // overflow there could give a cutoff in the future and drop the row, so the expected result is
    // no cutoff at all.
    q.max_days = std::numeric_limits<std::int64_t>::max();
    QueryRun run = run_scripted(client, q);
    ASSERT_TRUE(run.finished) << run.dump();
    EXPECT_EQ(run.of_type("row").size(), 1u) << run.dump();
    // The row alone is not enough: the huge limit must not be reported as an error either.
    EXPECT_TRUE(run.of_type("error").empty());
}

TEST(StreamWorker, LsstFallbackPassesOverFailedTries) {
    auto client = std::make_shared<ScriptedClient>();
    // The worker tells a missing topic from other failures by this text, and only a missing topic
    // starts the fallback. The script fails each attempt in the same way.
    client->create_failure = "Subscribed topic not available: x: Broker: Unknown topic or partition";
    StreamQuery q;
    q.survey = "lsst";
    q.topics = {"x"};
    QueryRun run = run_scripted(client, q);
    // Every try failed: the first attempt's failure is reported.
    expect_error_then_done(run, "Error for LSST: Subscribed topic not available: x:");
    // last_topics holds just the latest attempt, so a name other than "x" shows that the worker
    // went on to the fallback topics although they failed as well.
    EXPECT_EQ(client->last_topics, std::vector<std::string>{"fink_sn_near_galaxy_candidate_lsst"});

    client->create_failure = "Cannot reach the server";  // any other failure: no fallback
    run = run_scripted(client, q);
    expect_error_then_done(run, "Error for LSST: Cannot reach the server");
    // Still "x": the first attempt was also the last.
    EXPECT_EQ(client->last_topics, std::vector<std::string>{"x"});
}

TEST(ReadConfigInteger, NumbersLoseTheirFractionTextsMustBeWhole) {
    EXPECT_EQ(read_config_integer(Value::integer(5)), 5);
    EXPECT_EQ(read_config_integer(Value::real(7.9)), 7);
    // The fraction is cut off towards zero, so -7.9 gives -7 and not -8.
    EXPECT_EQ(read_config_integer(Value::real(-7.9)), -7);
    EXPECT_EQ(read_config_integer(Value::text(" 1800000 ")), 1800000);
    EXPECT_EQ(read_config_integer(Value::text("-3")), -3);
    // Numbers beyond the 64-bit range are held at its maximum, whether they come as a float or as
    // text, because converting such a float directly is undefined in C++.
    EXPECT_EQ(read_config_integer(Value::real(1e300)), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(read_config_integer(Value::text("99999999999999999999999")), std::numeric_limits<std::int64_t>::max());
    // "1.5" is refused as text although the float 7.9 is accepted. NaN has no whole part to keep,
    // and an empty text, a null or a list is no number; each gives an empty optional rather than
    // 0, which a caller could mistake for a setting.
    for (Value bad : {Value::text("1.5"), Value::text("ten"), Value::text(""), Value(),
                      Value::real(std::numeric_limits<double>::quiet_NaN()), make_list({})})
        EXPECT_FALSE(read_config_integer(bad).has_value()) << plain_text(bad);
}

}  // namespace
}  // namespace pelorn
