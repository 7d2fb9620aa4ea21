#pragma once
// Publishing alerts to a Kafka broker the way the alert broker does (key = Avro writer
// schema as JSON text, value = schemaless Avro datum), for tests and benchmarks: the
// broker's real samples, generated alerts and malformed packets; topic creation
// through librdkafka's Admin API (the test broker does not create topics by itself).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct rd_kafka_s;

namespace pelorn::testkit {

// The test broker's address: $PELORN_TEST_BOOTSTRAP, else the `bootstrap` file in
// $PELORN_TEST_BROKER_DIR (written by scripts/test-broker start). Empty when neither.
std::string test_broker_bootstrap();

// Creates the topics, with topic settings such as {"max.message.bytes", "8388608"}; an
// existing topic is an error unless `exist_ok`. Throws.
using TopicConfig = std::vector<std::pair<std::string, std::string>>;
void create_topics(const std::string& bootstrap, const std::vector<std::string>& topics, int partitions = 1,
                   bool exist_ok = false, const TopicConfig& config = {});
// Deletes the topics on the broker. Throws.
void delete_topics(const std::string& bootstrap, const std::vector<std::string>& topics);
// A topic name no earlier run has used, for tests sharing one broker.
std::string unique_topic(std::string_view prefix);

struct Packet {
    std::string key;
    std::string value;
    bool null_value = false;  // a message without any value
};

class Publisher {
public:
    // `max_message_bytes` above librdkafka's 1 MB default lets larger packets out (the
    // topic must take them too, see create_topics).
    explicit Publisher(const std::string& bootstrap, std::size_t max_message_bytes = 0);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    void send(const std::string& topic, const Packet& p, int partition = -1);
    // Waits until every message is on the broker; throws when any was refused.
    void flush(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    rd_kafka_s* rk_;
};

// Every record of one of the broker's Avro container files as a stream packet; the key
// is the writer schema exactly as the file holds it.
std::vector<Packet> sample_packets(const std::filesystem::path& avro_file);

// `count` real-size alerts: the file's records in turn, each with fresh identifiers
// (ZTF objectId and candid, LSST diaSourceId) counting up from `first_id`.
std::vector<Packet> renamed_sample_packets(const std::filesystem::path& avro_file, std::size_t count,
                                           std::int64_t first_id);

// A small generated alert. The observation time is UTC; absent leaves the alert without
// any time field.
struct AlertSpec {
    std::string object_id = "ZTF00aaaaaaa";
    std::int64_t id = 1;  // ZTF candid, LSST diaSourceId
    std::optional<std::chrono::system_clock::time_point> observed;
    std::optional<double> mag = 18.5;
    std::string ssnamenr;   // empty: none
    std::string cdsxmatch = "Unknown";
    double ra = 10.5;
    double dec = -20.25;
};
Packet ztf_alert(const AlertSpec& spec);
Packet lsst_alert(const AlertSpec& spec);
std::string ztf_alert_schema();
std::string lsst_alert_schema();

// Malformed packets: a key that is not a schema (an old-style version string), a value
// cut short, a value with trailing bytes and a message without value.
std::vector<Packet> malformed_packets();

}  // namespace pelorn::testkit
