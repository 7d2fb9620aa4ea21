#pragma once
// What a worker thread says to its reader: typed messages on a thread-safe queue. Both
// the stream worker and the Data Transfer job send them; the window and the command-line
// mode read them.

#include <cstdint>
#include <string>
#include <string_view>

#include "model/alert_row.h"
#include "model/blocking_queue.h"
#include "model/value.h"

namespace pelorn {

// Which start of a worker a message belongs to; 0 where the caller set none.
using RunId = std::uint64_t;

enum class MessageKind : std::uint8_t {
    status,
    row,
    limit_reached,
    done,
    error,
    transfer_status,
    transfer_error,
    transfer_load_folder,
    transfer_finished,
};

// The kind as text ("status", "row", ...), for logs and tests.
std::string_view message_kind_name(MessageKind kind);

// One record per message. Which fields are filled depends on `kind`:
//   status, error, transfer_status, transfer_error: text
//   row: row, raw_alert
//   limit_reached: collected_count, remaining_count, remaining_truncated, limit, limit_probe_cap
//   done: count
//   transfer_load_folder: path
//   transfer_finished: nothing
struct WorkerMessage {
    MessageKind kind = MessageKind::status;
    RunId run_id = 0;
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

    static WorkerMessage make(MessageKind kind, std::string survey, RunId run = 0) {
        WorkerMessage m;
        m.kind = kind;
        m.run_id = run;
        m.survey = std::move(survey);
        return m;
    }
    static WorkerMessage status(std::string survey, std::string text, RunId run = 0) {
        return textual(MessageKind::status, std::move(survey), std::move(text), run);
    }
    static WorkerMessage error(std::string survey, std::string text, RunId run = 0) {
        return textual(MessageKind::error, std::move(survey), std::move(text), run);
    }
    static WorkerMessage done(std::string survey, std::int64_t count, RunId run = 0) {
        WorkerMessage m = make(MessageKind::done, std::move(survey), run);
        m.count = count;
        return m;
    }
    static WorkerMessage row_message(std::string survey, AlertRow row, RawAlert raw, RunId run = 0) {
        WorkerMessage m = make(MessageKind::row, std::move(survey), run);
        m.row = std::move(row);
        m.raw_alert = std::move(raw);
        return m;
    }
    static WorkerMessage limit_reached(std::string survey, std::int64_t collected, std::int64_t remaining,
                                       bool truncated, std::int64_t limit, std::int64_t probe_cap, RunId run = 0) {
        WorkerMessage m = make(MessageKind::limit_reached, std::move(survey), run);
        m.collected_count = collected;
        m.remaining_count = remaining;
        m.remaining_truncated = truncated;
        m.limit = limit;
        m.limit_probe_cap = probe_cap;
        return m;
    }

    // The Data Transfer job's messages; its survey is always "lsst".
    static WorkerMessage transfer_status(std::string text, RunId run = 0) {
        return textual(MessageKind::transfer_status, "lsst", std::move(text), run);
    }
    static WorkerMessage transfer_error(std::string text, RunId run = 0) {
        return textual(MessageKind::transfer_error, "lsst", std::move(text), run);
    }
    static WorkerMessage transfer_load_folder(std::string path, RunId run = 0) {
        WorkerMessage m = make(MessageKind::transfer_load_folder, "lsst", run);
        m.path = std::move(path);
        return m;
    }
    static WorkerMessage transfer_finished(RunId run = 0) {
        return make(MessageKind::transfer_finished, "lsst", run);
    }

private:
    static WorkerMessage textual(MessageKind kind, std::string survey, std::string text, RunId run) {
        WorkerMessage m = make(kind, std::move(survey), run);
        m.text = std::move(text);
        return m;
    }
};

using MessageQueue = BlockingQueue<WorkerMessage>;

}  // namespace pelorn
