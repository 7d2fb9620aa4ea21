#pragma once
// A settable flag threads can wait on: the stop request of a worker, the answer of a
// question put to the user.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pelorn {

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
