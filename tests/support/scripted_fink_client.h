#pragma once
// A broker client whose registration and consumer follow a script, for tests where a real
// broker cannot be made to fail (or pause) on cue. Thread-safe: the worker polls while the
// test adds to the script.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream/fink_client.h"
#include "stream/stream_worker.h"

namespace pelorn::test {

class ScriptedClient : public FinkClient, public std::enable_shared_from_this<ScriptedClient> {
public:
    struct Consumer : AlertConsumer {
        ScriptedClient* client = nullptr;
        PolledAlert poll(std::chrono::milliseconds timeout) override;
        void close() override;
    };

    Value load_credentials(std::string_view survey, const std::filesystem::path& home) override;
    std::unique_ptr<AlertConsumer> create_consumer(const std::vector<std::string>& topics, const Value& config,
                                                   std::string_view survey) override;

    // Appends to the script of polls.
    void add_polls(std::vector<PolledAlert> more);
    // A loader that hands out this client (which must be owned by a shared_ptr).
    FinkClientLoader loader();

    std::mutex mutex;
    Value credentials = make_map({{"group.id", Value::text("g")}, {"bootstrap.servers", Value::text("h:1")}});
    std::deque<PolledAlert> polls;
    std::string poll_failure;    // thrown once the script is used up
    std::string create_failure;  // thrown by create_consumer
    std::string credentials_failure;
    bool close_fails = false;
    bool idle_waits = false;     // an empty script makes poll wait its timeout (a quiet topic)
    std::atomic<int> closes{0};
    std::atomic<int> consumers{0};
    std::vector<std::string> last_topics;
    Value last_config;
};

// A decoded ZTF-like alert with the given candidate id.
PolledAlert scripted_alert(std::int64_t candid, const std::string& object_id = "ZTF21abc");

}  // namespace pelorn::test
