#pragma once
// The broker-client consumer on librdkafka: a high-level consumer in the user's group
// that decodes each message as the broker frames it (key = Avro writer schema as JSON
// text, value = schemaless Avro datum).

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/value.h"
#include "stream/fink_client.h"

struct rd_kafka_s;
struct rd_kafka_message_s;

namespace pelorn {

class AvroSchema;

// Letters, digits, ".", "_" and "-", 1 to 249 characters. librdkafka would read a name
// starting with "^" as a pattern and subscribe to every topic it matches.
bool is_valid_topic_name(std::string_view topic);

// The librdkafka properties of a consumer configuration, in the order they are set:
// its dotted keys other than the ones below (unknown ones are skipped when set), then
// bootstrap.servers, group.id, auto.offset.reset=earliest, max.poll.interval.ms when
// present, and SASL/SCRAM only when both a username and a password are present.
// Registration keys (survey, username, password, servers, maxtimeout, topics, ...) are
// never properties themselves.
std::vector<std::pair<std::string, std::string>> kafka_consumer_properties(const Value& config);

class KafkaAlertConsumer : public AlertConsumer {
public:
    // Subscribes to `topics` after checking each one on the server, so a missing topic
    // fails here with "... Unknown topic or partition". Throws FinkClientError.
    static std::unique_ptr<KafkaAlertConsumer> create(const std::vector<std::string>& topics, const Value& config,
                                                      std::chrono::milliseconds metadata_timeout);
    ~KafkaAlertConsumer() override;
    KafkaAlertConsumer(const KafkaAlertConsumer&) = delete;
    KafkaAlertConsumer& operator=(const KafkaAlertConsumer&) = delete;

    PolledAlert poll(std::chrono::milliseconds timeout) override;
    void close() override;

    // What librdkafka reported outside of messages (its error callback).
    struct ClientErrors;

    class DecodeCrew;

private:
    // A message fetched and decoded ahead, waiting to be handed out.
    struct Ready {
        rd_kafka_message_s* message;
        Value alert;
    };

    KafkaAlertConsumer();
    void throw_pending_failure();
    void fetch_batch(rd_kafka_message_s* first);
    std::shared_ptr<const AvroSchema> schema_for(std::string_view key);
    PolledAlert hand_out();
    void drop_ready();

    std::shared_ptr<ClientErrors> errors_;  // shared with a destroy that outlives the consumer
    rd_kafka_s* rk_ = nullptr;
    std::deque<Ready> ready_;
    std::unique_ptr<DecodeCrew> crew_;
    // The schemas of the last keys, so a stream of one schema parses it once.
    std::string last_key_, last_bad_key_;
    std::shared_ptr<const AvroSchema> last_schema_;
};

// Most messages fetched (from what librdkafka holds already) and decoded in one go.
inline constexpr std::size_t KAFKA_DECODE_BATCH = 32;

// How long consumer creation waits for the server to describe the topics.
inline constexpr std::chrono::milliseconds KAFKA_METADATA_TIMEOUT{10000};
// How long closing waits for the group to let the consumer go.
inline constexpr std::chrono::milliseconds KAFKA_CLOSE_TIMEOUT{10000};

}  // namespace pelorn
