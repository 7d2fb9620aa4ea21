/*
 * Runs each job on a detached thread and follows it through two shared flags: a stop event set
 * from this side and an ended flag the thread sets last.
 */
#include "ui/transfer_job_control.h"

#include <thread>

namespace pelorn {

DataTransferJobControl::~DataTransferJobControl() {
    // A job outliving its window keeps its own shares; it is asked to end.
    if (stop_) stop_->set();
}

void DataTransferJobControl::start(const DataTransferJobRequest& request, std::shared_ptr<MessageQueue> queue) {
    run_id_ = request.run_id;
    has_run_ = true;
    // Every start gets new flags, so an earlier job that is still running cannot mark this one as
    // ended.
    stop_ = std::make_shared<Event>();
    ended_ = std::make_shared<std::atomic<bool>>(false);
    std::thread([request, settings = settings_, queue = std::move(queue), stop = stop_, ended = ended_]() mutable {
        _run_data_transfer_job_worker(std::move(request), std::move(settings), std::move(queue), std::move(stop));
        ended->store(true);
    }).detach();
}

bool DataTransferJobControl::stop() {
    if (!stop_ || thread_ended() || stop_->is_set()) return false;
    stop_->set();
    return true;
}

bool DataTransferJobControl::wait_for_thread(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!thread_ended()) {
        // Checked after the ended flag, so a zero timeout still reports a finished thread.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace pelorn
