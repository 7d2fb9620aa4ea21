#pragma once
// The LSST Data Transfer job: submit an extract on the broker's portal (imitating the
// portal's own web form), follow its batch log until the extract is ready, download the
// topic with the broker's transfer tool into the project folder, and tell the window
// which folder to load. Runs on a worker thread; reports only through messages.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/event_flag.h"
#include "model/worker_message.h"

namespace pelorn {

inline constexpr const char* DEFAULT_FINK_PORTAL_URL = "https://lsst.fink-portal.org";

// The job's parameters, taken on the GUI thread when it starts (texts trimmed).
struct DataTransferJobRequest {
    std::string start_date;  // YYYY-MM-DD
    std::string end_date;
    std::string block;       // comma-separated alert blocks
    std::string fields;      // comma-separated field selections
    std::string extra_condition;
    RunId run_id = 0;        // carried by every message of this job
};

// Where and how long. Tests shorten the waits and point at a stand-in portal.
struct DataTransferJobSettings {
    std::string portal_url = DEFAULT_FINK_PORTAL_URL;  // without a trailing "/"
    std::filesystem::path project_root;
    std::chrono::milliseconds open_timeout{std::chrono::seconds(30)};    // each of the two opening calls
    std::chrono::milliseconds submit_timeout{std::chrono::seconds(90)};
    std::chrono::milliseconds poll_timeout{std::chrono::seconds(30)};    // each batch-log call
    int max_polls = 120;
    std::chrono::milliseconds poll_pause{std::chrono::seconds(5)};
    std::chrono::milliseconds download_timeout{std::chrono::seconds(1800)};
    int tool_idle_seconds = 30;  // the tool's -maxtimeout: it stops after this long without data
    std::optional<std::string> search_path;  // where to look for the tool; nullopt: PATH
};

inline constexpr std::size_t BATCH_LOG_LINES_REPORTED = 4;
inline constexpr std::size_t BATCH_LOG_FAILURE_TAIL = 1000;   // characters
inline constexpr std::size_t PORTAL_ANSWER_HEAD = 500;        // characters
inline constexpr std::size_t TOOL_OUTPUT_FAILURE_TAIL = 2000; // characters
// Portal answers are outside input: deeper nesting is refused when decoding and never
// searched.
inline constexpr int PORTAL_JSON_MAX_DEPTH = 64;

class HttpSession;

// A step that gave up because the job's stop flag was set.
class DataTransferStopped : public std::runtime_error {
public:
    DataTransferStopped() : std::runtime_error("the job was stopped before its end") {}
};

// The steps of one job; one HTTP session (and cookie jar) from submission to the last poll.
// A set stop flag ends the step under way (the pause between looks at the batch log, a
// running download) with DataTransferStopped.
class DataTransferJob {
public:
    DataTransferJob(DataTransferJobSettings settings, std::shared_ptr<MessageQueue> queue, RunId run_id = 0,
                    std::shared_ptr<Event> stop_event = nullptr);
    ~DataTransferJob();

    // Submits the extract; gives the topic name and the batch id.
    std::pair<std::string, std::string> _submit_fink_data_transfer_job(const std::string& start_date,
                                                                       const std::string& end_date,
                                                                       const std::string& block,
                                                                       const std::string& fields,
                                                                       const std::string& extra_condition);
    // Follows the batch log until it shows its end; throws when it fails or never ends.
    void _poll_fink_transfer_batch(const std::string& batch_id);
    // Runs the transfer tool; the finished download ends up in `output_folder`.
    void _download_fink_transfer_topic(const std::string& topic, const std::filesystem::path& output_folder);

private:
    void status(std::string text);
    void check_stop() const;
    DataTransferJobSettings settings_;
    std::shared_ptr<MessageQueue> queue_;
    RunId run_id_;
    std::shared_ptr<Event> stop_;
    std::unique_ptr<HttpSession> http_;
};

// The whole job: always ends with "transfer_finished", after either "transfer_load_folder"
// or "transfer_error" (also when `stop_event` ended it early). Never throws. The worker
// keeps its own copies and a share of the queue and flag, so it may outlive its caller.
void _run_data_transfer_job_worker(DataTransferJobRequest request, DataTransferJobSettings settings,
                                   std::shared_ptr<MessageQueue> queue, std::shared_ptr<Event> stop_event = nullptr);

// Searches of a decoded portal answer (depth first, capped at PORTAL_JSON_MAX_DEPTH).
std::vector<std::string> _collect_strings(const nlohmann::ordered_json& value);
std::optional<std::string> _find_first_string(const nlohmann::ordered_json& value, std::string_view prefix);
std::optional<std::string> _find_batch_id(const nlohmann::ordered_json& value);

// Topic names become a folder name and a command argument: only "ftransfer_lsst_"
// followed by letters, digits, ".", "_" and "-", without "..".
bool is_safe_transfer_topic(std::string_view topic);

// Decodes a portal answer; throws std::runtime_error for bad JSON or deeper nesting
// than PORTAL_JSON_MAX_DEPTH.
nlohmann::ordered_json decode_portal_json(const std::string& text);

}  // namespace pelorn
