#pragma once
// Frees large containers on a worker thread: emptying a table of a million rows releases
// millions of blocks, which would otherwise freeze the window for a second. Values count
// their references atomically, so blocks they share with live rows are safe to release
// there.

#include <thread>
#include <utility>

namespace pelorn {

class BackgroundDisposal {
public:
    BackgroundDisposal() = default;
    BackgroundDisposal(const BackgroundDisposal&) = delete;
    BackgroundDisposal& operator=(const BackgroundDisposal&) = delete;
    ~BackgroundDisposal() = default;  // std::jthread joins

    template <typename T>
    void dispose(T&& garbage) {
        if (worker_.joinable()) worker_.join();  // one at a time; the previous one is long done
        worker_ = std::jthread([g = std::move(garbage)]() mutable { T().swap(g); });
    }

private:
    std::jthread worker_;
};

}  // namespace pelorn
