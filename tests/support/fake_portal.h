#pragma once
// The stand-in for the broker's LSST portal (tests/tools/fake_fink_portal.py), running on
// loopback while the object lives.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelorn::test {

class FakePortal {
public:
    // `config` as the script documents it; requests are logged to `request_log`.
    FakePortal(const nlohmann::ordered_json& config, const std::filesystem::path& request_log);
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    const std::string& url() const { return url_; }
    // Every request so far: method, path, cookie, content_type, body (each object of a
    // JSON body carries "__order__", its member names in the order sent).
    std::vector<nlohmann::ordered_json> requests() const;

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::string url_;
};

// A request body as it was sent, member order restored from "__order__".
nlohmann::ordered_json as_sent(const nlohmann::ordered_json& body);

}  // namespace pelorn::test
