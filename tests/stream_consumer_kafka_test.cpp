// The librdkafka consumer against a real broker: framing, decoding, failures.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "model/avro_decoder.h"
#include "stream/connection_settings.h"
#include "stream/kafka_alert_consumer.h"
#include "tests/support/stream_test_support.h"
#include "tests/support/test_support.h"

namespace pelorn {
namespace {

using namespace std::chrono_literals;

// Each call makes up a new group, so a consumer built from it has no committed offsets and sees
// what was published before it existed. Two consumers that must share a group need the same
// returned value, not two calls.
Value consumer_config(const std::string& bootstrap, std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
    MapBuilder m;
    m.add("group.id", Value::text(testkit::unique_topic("group")));
    for (const auto& [k, v] : extra) m.add(k, v);
    return normalize_credentials(m.build(), bootstrap);
}

// Polls until `n` messages arrived or `timeout` passed.
std::vector<PolledAlert> poll_n(AlertConsumer& c, std::size_t n, std::chrono::seconds timeout = 60s) {
    std::vector<PolledAlert> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is looked at only between polls, so the wait can overrun by about one poll. On
    // a timeout the list is shorter than n, which is why callers assert its size before indexing.
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        PolledAlert p = c.poll(1000ms);
        // An absent alert means that the poll brought no message. A packet that could not be
        // decoded is present but not a map, and it counts here.
        if (!p.alert.is_absent()) out.push_back(std::move(p));
    }
    return out;
}

TEST(KafkaAlertConsumerBroker, DecodesTheBrokersSamplesAsFramed) {
    PELORN_REQUIRE_FIXTURES();
    PELORN_REQUIRE_BROKER(bootstrap);
    std::string topic = testkit::unique_topic("samples");
    testkit::create_topics(bootstrap, {topic});
    std::vector<std::filesystem::path> files{test::fixtures_dir() / "ztf-transfer-avro/part-3-305711.avro",
                                             test::fixtures_dir() / "lsst-transfer-avro/part-2-918301.avro"};
    std::vector<Value> expected;
    {
        // The packets are sent and the records collected file by file in the same order, so index
        // i means the same alert in both lists. The flush comes before any consumer exists, so the
        // whole set is waiting on the broker.
        testkit::Publisher pub(bootstrap);
        for (const auto& f : files) {
            for (const auto& p : testkit::sample_packets(f)) pub.send(topic, p);
            for (auto& r : read_avro_file(f).records) expected.push_back(r);
        }
        pub.flush();
    }
    // Pins the size of the fixtures. With an empty or shortened file the loop below would compare
    // less and still pass.
    ASSERT_EQ(expected.size(), 38u);

    auto consumer = KafkaAlertConsumer::create({topic}, consumer_config(bootstrap), KAFKA_METADATA_TIMEOUT);
    auto got = poll_n(*consumer, expected.size());
    ASSERT_EQ(got.size(), expected.size());
    // The comparison goes by index, so it checks the order of delivery as well as the content.
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].topic, topic);
        ASSERT_TRUE(got[i].alert.is_map()) << i;
        EXPECT_TRUE(got[i].alert == expected[i]) << "alert " << i << " differs from the container's record";
        EXPECT_EQ(got[i].key.substr(0, 1), "{");
    }
    EXPECT_EQ(got[0].alert.get("objectId").as_text(), expected[0].get("objectId").as_text());
    // One field from each survey is read by name, so that equality of two wrongly decoded maps is
    // not the only evidence.
    EXPECT_TRUE(got[31].alert.get("diaSource").is_map());
    consumer->close();
    consumer->close();  // a second close is harmless
}

TEST(KafkaAlertConsumerBroker, UndecodablePacketsAreNoMappingsAndTheConsumerGoesOn) {
    PELORN_REQUIRE_BROKER(bootstrap);
    std::string topic = testkit::unique_topic("malformed");
    testkit::create_topics(bootstrap, {topic});
    auto bad = testkit::malformed_packets();
    {
        testkit::Publisher pub(bootstrap);
        for (const auto& p : bad) pub.send(topic, p);
        testkit::AlertSpec good;
        good.object_id = "ZTF21goodone";
        pub.send(topic, testkit::ztf_alert(good));
        pub.flush();
    }
    auto consumer = KafkaAlertConsumer::create({topic}, consumer_config(bootstrap), KAFKA_METADATA_TIMEOUT);
    // The good alert is sent last. Receiving it shows that no bad packet before it stopped the
    // consumer or was silently dropped from the count.
    auto got = poll_n(*consumer, bad.size() + 1);
    ASSERT_EQ(got.size(), bad.size() + 1);
    for (std::size_t i = 0; i < bad.size(); ++i) {
        // Both conditions matter. Absent would look like an idle poll and hide the bad packet,
        // while a map would let it pass for an alert.
        EXPECT_FALSE(got[i].alert.is_absent()) << i;
        EXPECT_FALSE(got[i].alert.is_map()) << i;
    }
    EXPECT_EQ(got.back().alert.get("objectId").as_text(), "ZTF21goodone");
    consumer->close();
}

// Alerts are decoded ahead in batches; those never handed out must stay unread for the group.
TEST(KafkaAlertConsumerBroker, TheGroupResumesAfterTheLastAlertHandedOut) {
    PELORN_REQUIRE_BROKER(bootstrap);
    std::string topic = testkit::unique_topic("resume");
    testkit::create_topics(bootstrap, {topic});
    {
        testkit::Publisher pub(bootstrap);
        for (int i = 1; i <= 10; ++i) {
            testkit::AlertSpec s;
            s.id = i;
            pub.send(topic, testkit::ztf_alert(s));
        }
        pub.flush();
    }
    // Kept in a variable because both consumers must belong to the same group. A second
    // consumer_config call would start a new group at alert 1.
    Value config = consumer_config(bootstrap);
    auto first = KafkaAlertConsumer::create({topic}, config, KAFKA_METADATA_TIMEOUT);
    auto got = poll_n(*first, 3);
    ASSERT_EQ(got.size(), 3u);
    // The first consumer leaves before the second joins, so the group's position is settled and
    // the topic is free to be assigned.
    first->close();
    auto second = KafkaAlertConsumer::create({topic}, config, KAFKA_METADATA_TIMEOUT);
    got = poll_n(*second, 7);
    ASSERT_EQ(got.size(), 7u);
    // Three of the ten alerts were handed out, so the second consumer gets candid 4 at index 0 and
    // 10 at index 6. Had the alerts decoded ahead been committed too, fewer than seven would be
    // left and the size check above would fail.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i].alert.get("candid").as_int(), i + 4);
    second->close();
}

TEST(KafkaAlertConsumerBroker, AMissingTopicFailsCreation) {
    PELORN_REQUIRE_BROKER(bootstrap);
    std::string present = testkit::unique_topic("present");
    testkit::create_topics(bootstrap, {present});
    try {
        // One of the two topics exists, so this shows that a single missing topic fails the whole
        // creation and that the text names the missing one.
        KafkaAlertConsumer::create({present, "no_such_topic_here"}, consumer_config(bootstrap), KAFKA_METADATA_TIMEOUT);
        FAIL() << "created a consumer for a missing topic";
    } catch (const FinkClientError& e) {
        std::string t = e.what();
        EXPECT_NE(t.find("Unknown topic or partition"), std::string::npos) << t;
        EXPECT_NE(t.find("no_such_topic_here"), std::string::npos) << t;
    }
}

TEST(KafkaAlertConsumerBroker, AnUnreachableServerFailsCreationClearly) {
    // Nothing is expected to listen on loopback port 1, so the connection is refused at once. The
    // credentials are there only to check that the error text does not repeat the password.
    Value config = consumer_config("127.0.0.1:1", {{"password", Value::text("pw-never-shown")},
                                                   {"username", Value::text("u")}});
    auto started = std::chrono::steady_clock::now();
    try {
        KafkaAlertConsumer::create({"topic"}, config, KAFKA_METADATA_TIMEOUT);
        FAIL();
    } catch (const FinkClientError& e) {
        std::string t = e.what();
        EXPECT_NE(t.find("Cannot connect to the Kafka server: _ALL_BROKERS_DOWN"), std::string::npos) << t;
        EXPECT_NE(t.find("Connection refused"), std::string::npos) << t;
        EXPECT_EQ(t.find("pw-never-shown"), std::string::npos) << t;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "it need not wait out the metadata timeout";
}

// librdkafka's own name for the failure must survive into the text: the window looks for it.
TEST(KafkaAlertConsumerBroker, APollTooLateReportsMaxPollExceeded) {
    PELORN_REQUIRE_BROKER(bootstrap);
    std::string topic = testkit::unique_topic("maxpoll");
    testkit::create_topics(bootstrap, {topic});
    {
        testkit::Publisher pub(bootstrap);
        for (int i = 0; i < 3; ++i) pub.send(topic, testkit::ztf_alert({}));
        pub.flush();
    }
    // librdkafka wants max.poll.interval.ms to be no smaller than session.timeout.ms, so both are
    // lowered together. 6000 ms is also the shortest session a broker accepts by default.
    auto consumer = KafkaAlertConsumer::create(
        {topic},
        consumer_config(bootstrap, {{"session.timeout.ms", Value::integer(6000)},
                                    {"max.poll.interval.ms", Value::integer(6000)}}),
        KAFKA_METADATA_TIMEOUT);
    // Receiving one alert proves that the consumer has joined the group. Without that, the pause
    // below would not count as a missed poll.
    ASSERT_EQ(poll_n(*consumer, 1).size(), 1u);
    // 7.5 seconds without a poll is longer than the 6-second interval set above.
    std::this_thread::sleep_for(7500ms);
    std::string text;
    // Two of the three alerts are still unread and may be handed out before the error, so several
    // polls are allowed. The loop ends at the first error; with none the text stays empty and the
    // check below fails.
    for (int i = 0; i < 10 && text.empty(); ++i) {
        try {
            consumer->poll(1000ms);
        } catch (const FinkClientError& e) {
            text = e.what();
        }
    }
    EXPECT_NE(text.find("MAX_POLL_EXCEEDED"), std::string::npos) << text;
    consumer->close();
}

}  // namespace
}  // namespace pelorn
