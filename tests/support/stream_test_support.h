#pragma once
// Running stream queries in tests: a worker thread, its messages, registrations.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/stream_worker.h"
#include "tests/tools/kafka_testkit.h"

namespace pelorn::test {

struct QueryRun {
    std::vector<WorkerMessage> messages;
    bool finished = false;  // a "done" arrived and the thread ended within the time allowed
    std::chrono::milliseconds duration{0};

    std::vector<std::string> statuses() const;
    std::vector<std::string> types() const;
    std::vector<const WorkerMessage*> of_type(std::string_view type) const;
    // Index of the first status containing `part`, or -1.
    int find_status(std::string_view part) const;
    bool has_status(std::string_view part) const { return find_status(part) >= 0; }
    std::string dump() const;  // every message, for failure output
};

// Runs query_stream on its own thread until it has sent "done" (and a short grace for a
// second one), or `timeout` passes. `on_message` sees every message as it arrives and
// may set the events.
QueryRun run_query(const StreamQuery& query, Event& stop, std::shared_ptr<LimitDecision> decision = nullptr,
                   std::chrono::seconds timeout = std::chrono::seconds(120),
                   const std::function<void(const WorkerMessage&)>& on_message = {},
                   const FinkClientLoader& load_client = load_fink_client);

// Writes `<home>/.finkclient/<survey>_credentials.yml`.
void write_registration(const std::filesystem::path& home, const std::string& survey, const std::string& yaml);

// Points HOME at `home` for this process; call before any worker starts.
void use_home(const std::filesystem::path& home);

// The test broker's address; fails the test without one.
#define PELORN_REQUIRE_BROKER(var)                                                                  \
    std::string var = ::pelorn::testkit::test_broker_bootstrap();                                   \
    if (var.empty()) GTEST_FAIL() << "no test broker (PELORN_TEST_BROKER_DIR / PELORN_TEST_BOOTSTRAP)"

}  // namespace pelorn::test
