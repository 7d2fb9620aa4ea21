/*
 * Wraps one libcurl handle as a session that keeps cookies between calls. The constructor sets the
 * options that hold for the whole session, get and post_json set the method and headers, and both
 * end in perform, which sets the per-call options, runs the transfer and turns libcurl errors into
 * HttpError. Callbacks collect the body up to a size limit and watch an optional stop flag.
 */
#include "transfer/http_session.h"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>

#include "model/event_flag.h"
#include "model/text_match.h"

namespace pelorn {

namespace {

// Lives on perform's stack for one call. The flag separates an oversized answer from other write
// errors.
struct Sink {
    std::string body;
    bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    // Tested before appending, so the body never grows beyond MAX_ANSWER_BYTES (33,554,432).
    if (sink->body.size() + n > HttpSession::MAX_ANSWER_BYTES) {
        sink->too_large = true;
        return 0;  // makes libcurl stop with a write error
    }
    sink->body.append(data, n);
    return n;
}

CURL* handle(void* p) { return static_cast<CURL*>(p); }

// libcurl asks this often during a transfer (about once a second when idle); non-zero aborts.
int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stop = static_cast<const Event*>(user);
    // Without a stop flag the transfer simply goes on.
    return stop && stop->is_set() ? 1 : 0;
}

// Whole seconds lose their decimals: 30000 ms gives "30", 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", ms.count() / 1000.0);
    return buf;
}

}  // namespace

HttpSession::HttpSession() {
    static std::once_flag once;
    // libcurl's global set-up must happen once per process, whichever session comes first.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
    if (!curl_) throw HttpError("cannot create an HTTP client");
    CURL* c = handle(curl_);
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // cookies kept in memory for this session only
    // Keeps libcurl from using signals for time-outs, which would be unsuitable on a worker
    // thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "pelorn");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_stop);
    // Progress callbacks are off by default; without this, check_stop would not be called.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

HttpSession::~HttpSession() { curl_easy_cleanup(handle(curl_)); }

HttpResponse HttpSession::get(const std::string& url, std::chrono::milliseconds timeout) {
    CURL* c = handle(curl_);
    // Options persist on the handle, so the method and headers of an earlier POST must be reset.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    return perform(url, timeout);
}

HttpResponse HttpSession::post_json(const std::string& url, const std::string& json_body,
                                    std::chrono::milliseconds timeout) {
    CURL* c = handle(curl_);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Set before COPYPOSTFIELDS, which uses this size to decide how much to copy.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, json_body.c_str());
    // libcurl keeps only the pointer. The list must outlive the transfer and be detached before it
    // is freed, on the normal and the exception path alike.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    try {
        HttpResponse r = perform(url, timeout);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        return r;
    } catch (...) {
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        throw;
    }
}

const char* HttpSession::redirect_protocols(std::string_view url) {
    constexpr std::string_view kPlain = "http://";
    // Compared without regard to case; substr copes with shorter addresses.
    return iequals_ascii(url.substr(0, kPlain.size()), kPlain) ? "http,https" : "https";
}

// An HTTP error status is not an exception here: a 404 is returned in the response for the caller
// to judge.
HttpResponse HttpSession::perform(const std::string& url, std::chrono::milliseconds timeout) {
    CURL* c = handle(curl_);
    Sink sink;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(url));
    // Set on each call, so a flag given between calls takes effect.
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, stop_.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(c);
    // The buffer is local while the handle lives on, so it is detached before returning or
    // throwing.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    // Comes before the rc check, which would only show a general write error.
    if (sink.too_large)
        throw HttpError("the answer from " + url + " is larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes");
    if (rc != CURLE_OK) {
        if (rc == CURLE_ABORTED_BY_CALLBACK) throw HttpError("the job was stopped before its end");
        if (rc == CURLE_OPERATION_TIMEDOUT)
            throw HttpError("no answer from " + url + " within " + seconds_text(timeout) + " seconds (time-out)");
        throw HttpError("request to " + url + " failed: " + (error[0] ? error : curl_easy_strerror(rc)));
    }
    HttpResponse r;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(sink.body);
    return r;
}

}  // namespace pelorn
