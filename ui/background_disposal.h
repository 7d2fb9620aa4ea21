#pragma once
// Frees large containers on a worker thread: emptying a table of a million rows releases
// millions of blocks, which would otherwise freeze the window for a second. Values count
// their references atomically, so blocks they share with live rows are safe to release
// there. Handing garbage over never waits: a deletion right after a clear must not sit
// out the clear's freeing.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace pelorn {

class BackgroundDisposal {
public:
    BackgroundDisposal() = default;
    BackgroundDisposal(const BackgroundDisposal&) = delete;
    BackgroundDisposal& operator=(const BackgroundDisposal&) = delete;
    // Frees what is still queued, then ends the worker (the jthread asks it to stop and
    // joins).
    ~BackgroundDisposal() = default;

    // From the owner's thread only.
    template <typename T>
    void dispose(T garbage) {
        auto item = std::make_unique<Holder<T>>(std::move(garbage));
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(item));
        }
        if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
        wake_.notify_one();
    }

private:
    struct Item {
        virtual ~Item() = default;
    };
    template <typename T>
    struct Holder : Item {
        explicit Holder(T&& v) : value(std::move(v)) {}
        T value;
    };

    void run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, stop, [&] { return !queue_.empty(); });
            if (queue_.empty()) return;  // asked to stop, nothing left
            std::unique_ptr<Item> item = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            item.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::unique_ptr<Item>> queue_;
    std::jthread worker_;  // last: it stops and joins before the queue goes
};

}  // namespace pelorn
