#pragma once
// The window's one Data Transfer job: its worker thread, run id and stop flag. The
// window keeps `_transfer_running` and its buttons; this keeps what the worker shares.
//
// A stop ends the job's running step: the transfer tool's process group is ended and its
// staging folder removed by the worker, which still sends its "transfer_error" and
// "transfer_finished".

#include <atomic>
#include <chrono>
#include <memory>

#include "model/event_flag.h"
#include "model/worker_message.h"
#include "transfer/data_transfer_job.h"

namespace pelorn {

class DataTransferJobControl {
public:
    explicit DataTransferJobControl(DataTransferJobSettings settings) : settings_(std::move(settings)) {}
    ~DataTransferJobControl();
    DataTransferJobControl(const DataTransferJobControl&) = delete;
    DataTransferJobControl& operator=(const DataTransferJobControl&) = delete;

    // Starts `_run_data_transfer_job_worker` on a thread of its own (not waited for at
    // exit); its messages carry request.run_id.
    void start(const DataTransferJobRequest& request, std::shared_ptr<MessageQueue> queue);
    // Whether a message belongs to the job started last.
    bool is_current(RunId run) const { return has_run_ && run == run_id_; }
    RunId run_id() const { return run_id_; }
    // Asks the running job to end; true when there was one still running.
    bool stop();
    bool stopped() const { return stop_ && stop_->is_set(); }
    // Whether the worker thread has returned (true when none was started).
    bool thread_ended() const { return !ended_ || ended_->load(); }
    // Waits at most `timeout` for the worker thread to return.
    bool wait_for_thread(std::chrono::milliseconds timeout) const;

    const DataTransferJobSettings& settings() const { return settings_; }

private:
    DataTransferJobSettings settings_;
    RunId run_id_ = 0;
    bool has_run_ = false;
    std::shared_ptr<Event> stop_;
    std::shared_ptr<std::atomic<bool>> ended_;
};

}  // namespace pelorn
