#pragma once
// A small HTTP client for the broker's portal: one cookie jar per session, per-call
// time-outs, JSON bodies, TLS certificates verified.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelorn {

class Event;

struct HttpResponse {
    long status = 0;
    std::string body;
};

// A call that did not get an answer (connection, time-out, TLS, oversized answer).
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Not thread-safe: one session belongs to one thread (a Data Transfer job's worker).
class HttpSession {
public:
    // Answers beyond this size are refused: the portal's answers are outside input.
    static constexpr std::size_t MAX_ANSWER_BYTES = 32 * 1024 * 1024;

    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Where a call to `url` may be redirected: "https" only, so that cookies and bodies
    // never travel in clear, unless `url` itself is plain "http" (a stand-in portal on
    // loopback), which may also be redirected to "http".
    static const char* redirect_protocols(std::string_view url);

    // A set flag ends a call under way with an HttpError, well before its time-out.
    void set_stop_event(std::shared_ptr<Event> stop) { stop_ = std::move(stop); }

    HttpResponse get(const std::string& url, std::chrono::milliseconds timeout);
    HttpResponse post_json(const std::string& url, const std::string& json_body, std::chrono::milliseconds timeout);

private:
    HttpResponse perform(const std::string& url, std::chrono::milliseconds timeout);
    void* curl_;
    std::shared_ptr<Event> stop_;
};

}  // namespace pelorn
