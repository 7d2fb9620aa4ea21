#pragma once
// A thread-safe first-in first-out queue: any number of senders, one reader.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace pelorn {

// Unbounded; putting never blocks.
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
    // Everything queued at this moment, in order, under one lock: a reader that works
    // through a batch is not kept busy by senders that keep adding to it.
    std::deque<T> take_all() {
        std::deque<T> out;
        std::lock_guard lock(mutex_);
        out.swap(items_);
        return out;
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

}  // namespace pelorn
