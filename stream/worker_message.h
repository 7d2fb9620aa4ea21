#pragma once
// What a worker thread says to its reader: typed messages on a thread-safe queue.

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "model/alert_row.h"
#include "model/value.h"

namespace pelorn {

// One record per message. Which fields are filled depends on `type`:
//   "status", "error", "transfer_status", "transfer_error": text
//   "row": row, raw_alert
//   "limit_reached": collected_count, remaining_count, remaining_truncated, limit, limit_probe_cap
//   "done": count
//   "transfer_load_folder": path
//   "transfer_finished": nothing
struct WorkerMessage {
    std::string type;
    std::string survey;  // "ztf" or "lsst"
    std::string text;
    AlertRow row;
    RawAlert raw_alert;
    std::int64_t count = 0;
    std::int64_t collected_count = 0;
    std::int64_t remaining_count = 0;
    bool remaining_truncated = false;
    std::int64_t limit = 0;
    std::int64_t limit_probe_cap = 250;
    std::string path;

    static WorkerMessage make(std::string type, std::string survey) {
        WorkerMessage m;
        m.type = std::move(type);
        m.survey = std::move(survey);
        return m;
    }
    static WorkerMessage status(std::string survey, std::string text) {
        return textual("status", std::move(survey), std::move(text));
    }
    static WorkerMessage error(std::string survey, std::string text) {
        return textual("error", std::move(survey), std::move(text));
    }
    static WorkerMessage done(std::string survey, std::int64_t count) {
        WorkerMessage m = make("done", std::move(survey));
        m.count = count;
        return m;
    }
    static WorkerMessage row_message(std::string survey, AlertRow row, RawAlert raw) {
        WorkerMessage m = make("row", std::move(survey));
        m.row = std::move(row);
        m.raw_alert = std::move(raw);
        return m;
    }
    static WorkerMessage limit_reached(std::string survey, std::int64_t collected, std::int64_t remaining,
                                       bool truncated, std::int64_t limit, std::int64_t probe_cap) {
        WorkerMessage m = make("limit_reached", std::move(survey));
        m.collected_count = collected;
        m.remaining_count = remaining;
        m.remaining_truncated = truncated;
        m.limit = limit;
        m.limit_probe_cap = probe_cap;
        return m;
    }
    static WorkerMessage textual(std::string type, std::string survey, std::string text) {
        WorkerMessage m = make(std::move(type), std::move(survey));
        m.text = std::move(text);
        return m;
    }
};

// Unbounded first-in first-out queue; putting never blocks.
template <typename T>
class BlockingQueue {
public:
    void put(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }
    // Waits up to `timeout` for an item.
    std::optional<T> get(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    std::optional<T> try_get() { return get(std::chrono::milliseconds(0)); }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

using MessageQueue = BlockingQueue<WorkerMessage>;

// A settable flag threads can wait on.
class Event {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            flag_ = true;
        }
        changed_.notify_all();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        flag_ = false;
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return flag_;
    }
    // True when the flag is set within `timeout`.
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return flag_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool flag_ = false;
};

}  // namespace pelorn
