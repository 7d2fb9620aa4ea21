#pragma once
// Brokers that fail under a query: a broker of the test's own that can be stopped and
// restarted, and a proxy on loopback that passes every byte on late.

#include <sys/types.h>

#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace pelorn::test {

// A single-node broker in a folder of its own (scripts/test-broker), stopped with the
// object. Throws when it does not start.
class PrivateBroker {
public:
    // With `advertised_port`, clients are sent to that loopback port after their first
    // contact (a SlowProxy in front of the broker).
    explicit PrivateBroker(std::optional<int> advertised_port = std::nullopt);
    ~PrivateBroker();
    PrivateBroker(const PrivateBroker&) = delete;
    PrivateBroker& operator=(const PrivateBroker&) = delete;

    const std::string& bootstrap() const { return bootstrap_; }
    int port() const;
    void stop();
    // Starts it again on the same port with its topics and offsets; throws on failure.
    void restart();

private:
    int run(const std::string& command) const;
    std::string error_tail() const;  // what scripts/test-broker said, for the failure
    TempDir dir_;
    std::string bootstrap_;
};

// python3 tests/tools/slow_proxy.py: a loopback port whose bytes reach `target` (and
// come back) `delay` seconds late; with no target it takes every byte and answers none.
class SlowProxy {
public:
    SlowProxy(const std::string& target, double delay_seconds, int listen_port = 0);
    ~SlowProxy();
    SlowProxy(const SlowProxy&) = delete;
    SlowProxy& operator=(const SlowProxy&) = delete;
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A free loopback port (bound and released: free at the time of asking).
int free_port();

}  // namespace pelorn::test
