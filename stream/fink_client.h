#pragma once
// The broker-client operations a stream query uses: the user's registration per survey,
// and a consumer of the broker's topics that gives decoded alerts. The real client sits
// on librdkafka and the Avro decoder; tests may put a scripted one in its place.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/value.h"

namespace pelorn {

// The client's own failure kind. Its text never holds a configuration value.
class FinkClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One poll: topic of the message (may be missing), the decoded alert (absent when
// nothing arrived; not a mapping when the packet could not be decoded) and the key.
struct PolledAlert {
    std::optional<std::string> topic;
    Value alert;
    std::string key;
};

class AlertConsumer {
public:
    virtual ~AlertConsumer() = default;
    // Waits at most `timeout` for one message. Throws FinkClientError on a consumer
    // error (the text keeps librdkafka's error name, e.g. _MAX_POLL_EXCEEDED).
    virtual PolledAlert poll(std::chrono::milliseconds timeout) = 0;
    // Leaves the group and frees the consumer; throws FinkClientError when leaving
    // failed (the consumer is freed all the same). Call it once.
    virtual void close() = 0;
};

class FinkClient {
public:
    virtual ~FinkClient() = default;
    // The registration of `survey` ("ztf" or "lsst") under `home`/.finkclient.
    virtual Value load_credentials(std::string_view survey, const std::filesystem::path& home) = 0;
    // A consumer subscribed to `topics`, configured from `config` (a mapping).
    virtual std::unique_ptr<AlertConsumer> create_consumer(const std::vector<std::string>& topics,
                                                           const Value& config, std::string_view survey) = 0;
};

// The real client.
std::shared_ptr<FinkClient> load_fink_client();

}  // namespace pelorn
