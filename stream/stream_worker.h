#pragma once
// One live query against the topics of one survey, run on a thread of its own: load the
// registration, open a consumer, turn alerts into rows until an end rule fires, and
// report every step as WorkerMessage records.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/fink_client.h"
#include "model/event_flag.h"
#include "model/worker_message.h"

namespace pelorn {

// Most matching alerts read ahead when the limit is reached.
inline constexpr std::int64_t LIMIT_REMAINING_PROBE_SIZE = 250;

// The caller's answer at the limit. The caller writes `continue_query` first and then
// sets `event`; the worker clears both before it asks.
struct LimitDecision {
    Event event;
    std::atomic<bool> continue_query{false};
};

struct StreamQuery {
    std::string survey;               // "ztf" or "lsst", any letter case
    std::vector<std::string> topics;
    std::int64_t limit = 0;           // zero or negative: no limit
    std::optional<std::int64_t> max_days;
    std::string server_override;      // empty: the survey's default server
    bool filter_asteroid_only = false;
    RunId run_id = 0;                 // carried by every message of this query
};

using FinkClientLoader = std::function<std::shared_ptr<FinkClient>()>;

// Runs the query to its end and never throws: every failure becomes an "error" message
// followed by "done". HOME must have been settled on the main thread before
// (ensure_home_for_fink_client); the worker only reads it. Without `limit_decision` the
// query stops at the limit; with it the worker probes ahead, sends "limit_reached" and
// waits for the answer. `load_client` stands in for the broker client in tests.
// The worker keeps its own copy of the query and a share of everything it writes to, so
// it may outlive its caller (a window that closes without waiting for it).
void query_stream(StreamQuery query, std::shared_ptr<MessageQueue> out_queue, std::shared_ptr<Event> stop_event,
                  std::shared_ptr<LimitDecision> limit_decision = nullptr,
                  FinkClientLoader load_client = load_fink_client);

// Reads a registration value as a whole number: numbers lose their fraction (beyond
// 64 bits they saturate), texts must hold a whole decimal number; nullopt otherwise.
std::optional<std::int64_t> read_config_integer(const Value& v);

}  // namespace pelorn
