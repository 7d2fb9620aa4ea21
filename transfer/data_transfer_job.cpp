/*
 * Takes a portal extract from web-form submission to a local folder, reporting progress through a
 * message queue. The worker at the end calls three job steps in order: submitting yields a topic
 * and a batch id, polling watches that batch's log until it shows an end, and downloading fills a
 * folder named after the topic. Submission and polling share one HTTP session, so the portal's
 * cookies carry over. A step that fails or sees the stop flag throws, and the worker turns the
 * exception into an error message. The JSON helpers search answers by content, not by a fixed
 * path.
 */
#include "transfer/data_transfer_job.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "transfer/child_process.h"
#include "transfer/http_session.h"

namespace fs = std::filesystem;

namespace pelorn {

using json = nlohmann::ordered_json;

namespace {

// Used both to find the topic in the portal's answer and to check it in is_safe_transfer_topic, so
// the two cannot drift apart.
constexpr std::string_view kTopicPrefix = "ftransfer_lsst_";
// Pieces of a portal text that may wrap a topic name.
constexpr std::string_view kWrapChars = ".,;:()[]{}'\"";

std::string trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Split at ",", pieces trimmed, empty pieces dropped.
std::vector<std::string> split_list(const std::string& text) {
    // A trailing comma is harmless: for "a," the last round starts at text.size(), where substr
    // still gives an empty piece, which is dropped. " a, ,b" gives "a" and "b".
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = trim(std::string_view(text).substr(start, end - start));
        if (!piece.empty()) out.push_back(std::move(piece));
        start = end + 1;
    }
    return out;
}

// Lines as Python's str.splitlines gives them for ASCII line breaks.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // is gathered.
            line.clear();
            // "\r\n" counts as one break: "a\r\nb" gives two lines, not three with an empty one
            // between.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    // Text after the last break is a line of its own, but a closing break adds no empty line.
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// The first `max_chars` characters of UTF-8 text.
std::string utf8_head(std::string_view text, std::size_t max_chars) {
    // Each character is one lead byte plus the continuation bytes (10xxxxxx) after it, so the cut
    // never splits a sequence. For "éa" (C3 A9 61) and a limit of 1, i stops at 2 and both bytes
    // of "é" are kept.
    std::size_t i = 0, chars = 0;
    while (i < text.size() && chars < max_chars) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++chars;
    }
    return std::string(text.substr(0, i));
}

// Strips all trailing slashes, because the callers append paths that begin with "/".
std::string portal_base(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Compact output. Invalid UTF-8 is replaced instead of making dump throw, so a broken answer can
// still be quoted in an error message.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Appends strings in document order. Numbers, booleans and nulls are skipped, and anything below
// the depth cap is silently left out, which also bounds the recursion.
void collect(const json& v, int depth, std::vector<std::string>& out) {
    if (depth > PORTAL_JSON_MAX_DEPTH) return;
    if (v.is_string()) {
        out.push_back(v.get<std::string>());
    } else if (v.is_structured()) {  // a mapping gives its values, never its keys
        for (const auto& item : v) collect(item, depth + 1, out);
    }
}

// A batch id as text: numbers in decimal, texts unchanged, null counts as none.
std::optional<std::string> batch_id_text(const json& v) {
    // The number 123 gives "123". An empty text is returned as such, so the caller must test for
    // emptiness as well as for a missing value.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::nullopt;
    return dump(v);
}

// Recognises two shapes: {"id": "batch_id", "children": 123} and {"batch_id": {"children": 123}};
// both give "123". The first match in document order wins. A match with null children gives
// nothing at its own level, and the enclosing levels then go on with their remaining items.
std::optional<std::string> find_batch_id(const json& v, int depth) {
    if (depth > PORTAL_JSON_MAX_DEPTH) return std::nullopt;
    if (v.is_object()) {
        auto id = v.find("id");
        auto children = v.find("children");
        if (id != v.end() && *id == "batch_id" && children != v.end()) return batch_id_text(*children);
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "batch_id" && it.value().is_object() && it.value().contains("children"))
                return batch_id_text(it.value()["children"]);
            if (auto found = find_batch_id(it.value(), depth + 1)) return found;
        }
    } else if (v.is_array()) {
        for (const auto& item : v)
            if (auto found = find_batch_id(item, depth + 1)) return found;
    }
    return std::nullopt;
}

json id_property(const char* id, const char* property) {
    json o = json::object();
    o["id"] = id;
    o["property"] = property;
    return o;
}

json id_property_value(const char* id, const char* property, json value) {
    json o = id_property(id, property);
    o["value"] = std::move(value);
    return o;
}

}  // namespace

json decode_portal_json(const std::string& text) {
    // The callback runs during parsing, so excessive nesting is refused before the whole tree is
    // built. It throws a std::runtime_error, which is no json::exception, and therefore passes the
    // catch below with its own text.
    json::parser_callback_t guard = [](int depth, json::parse_event_t, json&) {
        if (depth > PORTAL_JSON_MAX_DEPTH)
            throw std::runtime_error("the portal's answer is nested deeper than " +
                                     std::to_string(PORTAL_JSON_MAX_DEPTH) + " levels");
        return true;
    };
    try {
        return json::parse(text, guard);
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("the portal's answer is not JSON: ") + e.what());
    }
}

std::vector<std::string> _collect_strings(const json& value) {
    std::vector<std::string> out;
    collect(value, 0, out);
    return out;
}

// Cuts each string at white space, strips wrapping punctuation from both ends of a piece and
// returns the first piece with the prefix. In 'Topic: "ftransfer_lsst_1".' the second piece loses
// its quotes and full stop and gives ftransfer_lsst_1. Punctuation inside a piece stays, so the
// result still needs is_safe_transfer_topic.
std::optional<std::string> _find_first_string(const json& value, std::string_view prefix) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    for (const std::string& text : _collect_strings(value)) {
        std::size_t pos = 0;
        while ((pos = text.find_first_not_of(ws, pos)) != std::string::npos) {
            std::size_t end = text.find_first_of(ws, pos);
            if (end == std::string::npos) end = text.size();
            std::string_view piece(text.data() + pos, end - pos);
            // Advanced before the checks, so that the continue below cannot look at the same piece
            // again.
            pos = end;
            auto b = piece.find_first_not_of(kWrapChars);
            // The piece is punctuation only. Leaving here also guarantees that find_last_not_of
            // finds something in the next line.
            if (b == std::string_view::npos) continue;
            piece = piece.substr(b, piece.find_last_not_of(kWrapChars) - b + 1);
            if (piece.starts_with(prefix)) return std::string(piece);
        }
    }
    return std::nullopt;
}

std::optional<std::string> _find_batch_id(const json& value) { return find_batch_id(value, 0); }

// The prefix has 15 characters, so 1 to 234 more may follow. Since "/" and "\" are not accepted,
// the name stays a single path component, and the fixed start means it cannot be read as a command
// option.
bool is_safe_transfer_topic(std::string_view topic) {
    if (!topic.starts_with(kTopicPrefix) || topic.size() == kTopicPrefix.size() || topic.size() > 249) return false;  // Kafka's own limit
    if (topic.find("..") != std::string_view::npos) return false;
    // Explicit ranges keep the check to ASCII whatever the locale, which std::isalnum would not.
    return std::all_of(topic.begin(), topic.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// Without a queue or stop flag the job makes its own, so the other methods can use both without
// null checks.
DataTransferJob::DataTransferJob(DataTransferJobSettings settings, std::shared_ptr<MessageQueue> queue, RunId run_id,
                                 std::shared_ptr<Event> stop_event)
    : settings_(std::move(settings)),
      queue_(queue ? std::move(queue) : std::make_shared<MessageQueue>()),
      run_id_(run_id),
      stop_(stop_event ? std::move(stop_event) : std::make_shared<Event>()) {
    settings_.portal_url = portal_base(settings_.portal_url);
}

// Defined here because the header only forward-declares HttpSession, and unique_ptr needs the
// complete type to delete it.
DataTransferJob::~DataTransferJob() = default;

void DataTransferJob::status(std::string text) { queue_->put(WorkerMessage::transfer_status(std::move(text), run_id_)); }

// Called on entry to each step and before each look at the batch log, so a stop takes effect
// before new work begins.
void DataTransferJob::check_stop() const {
    if (stop_->is_set()) throw DataTransferStopped();
}

// Reads the portal's list of callbacks to learn the output name of the submit button, posts the
// request the form would send, and searches the answer for the topic and batch id. Throws if the
// form, the topic or the batch id cannot be found. The session it creates stays in http_ for the
// polling that follows.
std::pair<std::string, std::string> DataTransferJob::_submit_fink_data_transfer_job(
    const std::string& start_date, const std::string& end_date, const std::string& block, const std::string& fields,
    const std::string& extra_condition) {
    check_stop();
    const std::string& portal = settings_.portal_url;
    http_ = std::make_unique<HttpSession>();  // a fresh cookie jar for this job

    // The form page only sets the portal's cookies.
    http_->get(portal + "/download", settings_.open_timeout);

    HttpResponse deps = http_->get(portal + "/_dash-dependencies", settings_.open_timeout);
    json callbacks = decode_portal_json(deps.body);
    // Points into callbacks, which must therefore stay alive and unchanged until the output name
    // has been copied into the body.
    const json* submit = nullptr;
    if (callbacks.is_array()) {
        for (const auto& cb : callbacks) {
            // Entries of an unexpected shape are passed over instead of making the JSON library
            // throw.
            if (!cb.is_object()) continue;
            auto inputs = cb.find("inputs");
            if (inputs == cb.end() || !inputs->is_array()) continue;
            bool match = std::any_of(inputs->begin(), inputs->end(), [](const json& in) {
                return in.is_object() && in.contains("id") && in["id"] == "submit_datatransfer";
            });
            if (match) {
                submit = &cb;
                break;
            }
        }
    }
    if (!submit)
        throw std::runtime_error("the portal offers no Data Transfer form (no callback for submit_datatransfer in " +
                                 portal + "/_dash-dependencies)");
    // The output name is taken from the portal's own list and sent back as it stands, so it need
    // not be fixed in this code.
    auto output = submit->find("output");
    if (output == submit->end() || !output->is_string())
        throw std::runtime_error("the portal's submit_datatransfer callback names no output");

    std::vector<std::string> field_list = split_list(fields);
    // An empty field selection falls back to this one entry, whereas an empty block list is sent
    // as an empty array.
    if (field_list.empty()) field_list.push_back("Light SSO packet");
    std::vector<std::string> block_list = split_list(block);

    json body = json::object();
    body["output"] = *output;
    body["outputs"] = json::array({id_property("submit_datatransfer", "disabled"),
                                   id_property("notification-container", "sendNotifications"),
                                   id_property("batch_id", "children"), id_property("topic_name", "children")});
    // Together with changedPropIds this tells the portal that one click on the submit button set
    // off the callback.
    body["inputs"] = json::array({id_property_value("submit_datatransfer", "n_clicks", 1)});
    // Dash hands state values to a callback in list order, so entries must not be reordered or
    // dropped. Form parts the job does not offer are sent as null, an empty list or a fixed value.
    body["state"] = json::array({
        id_property_value("date-range-picker", "value", json::array({start_date, end_date})),
        id_property_value("tag_select", "data", json::array()),
        id_property_value("blocks_select", "data", block_list),
        id_property_value("field_select", "value", field_list),
        id_property_value("extra_cond", "value", extra_condition.empty() ? json(nullptr) : json(extra_condition)),
        id_property_value("object-catalog", "data", nullptr),
        id_property_value("upload-data", "filename", nullptr),
        id_property_value("ra-column", "value", nullptr),
        id_property_value("dec-column", "value", nullptr),
        id_property_value("radius_xmatch", "value", 2),
        id_property_value("id-column", "value", nullptr),
    });
    body["changedPropIds"] = json::array({"submit_datatransfer.n_clicks"});

    HttpResponse answer = http_->post_json(portal + "/_dash-update-component", dump(body), settings_.submit_timeout);
    // Tested before decoding, so that an HTML error page is reported by its status and not as bad
    // JSON.
    if (answer.status >= 400)
        throw std::runtime_error("the portal answered the submission with HTTP status " +
                                 std::to_string(answer.status));
    json decoded = decode_portal_json(answer.body);
    std::optional<std::string> topic = _find_first_string(decoded, kTopicPrefix);
    std::optional<std::string> batch = _find_batch_id(decoded);
    // Both are needed, the batch id for polling and the topic for the download. The message quotes
    // at most 500 characters of the answer.
    if (!topic || !batch || batch->empty())
        throw std::runtime_error("Fink did not return a topic/batch: " + utf8_head(dump(decoded), PORTAL_ANSWER_HEAD));
    // The name becomes a folder and a command argument: nothing but a plain topic name passes.
    if (!is_safe_transfer_topic(*topic))
        throw std::runtime_error("the portal returned a topic name that is not a plain Data Transfer topic: " +
                                 utf8_head(*topic, PORTAL_ANSWER_HEAD));
    return {*topic, *batch};
}

// Repeats the portal's timed refresh of the batch log. Returns when the log shows an end marker,
// and throws on a failure marker, a stop or after max_polls looks. With the defaults, 120 looks
// have 119 pauses of 5 s between them, 595 s plus the time of the calls.
void DataTransferJob::_poll_fink_transfer_batch(const std::string& batch_id) {
    // Allows polling without an earlier submission on this object, though then without that
    // submission's cookies.
    if (!http_) http_ = std::make_unique<HttpSession>();
    const std::string url = settings_.portal_url + "/_dash-update-component";
    for (int i = 0; i < settings_.max_polls; ++i) {
        check_stop();
        json body = json::object();
        body["output"] = "batch_log.children";
        body["outputs"] = id_property("batch_log", "children");
        body["inputs"] = json::array({id_property_value("batch_id", "children", batch_id),
                                      id_property_value("interval-component", "n_intervals", i)});
        body["state"] = json::array();
        body["changedPropIds"] = json::array({"interval-component.n_intervals"});

        std::string log;
        // A failed call or an undecodable answer becomes a log text and goes through the same
        // reporting and marker checks as a real log.
        try {
            HttpResponse answer = http_->post_json(url, dump(body), settings_.poll_timeout);
            std::vector<std::string> strings = _collect_strings(decode_portal_json(answer.body));
            for (std::size_t k = 0; k < strings.size(); ++k) {
                if (k) log += '\n';
                log += strings[k];
            }
        } catch (const std::exception& e) {
            log = std::string("Batch log is not readable yet: ") + e.what();
        }

        if (!log.empty()) {
            std::vector<std::string> lines = split_lines(log);
            std::size_t first = lines.size() > BATCH_LOG_LINES_REPORTED ? lines.size() - BATCH_LOG_LINES_REPORTED : 0;
            for (std::size_t k = first; k < lines.size(); ++k) {
                std::string line = trim(lines[k]);
                if (!line.empty()) status(std::move(line));
            }
        }
        // The end markers are tested first, so a log holding both kinds counts as finished. All
        // these searches are case-sensitive.
        if (log.find("End.") != std::string::npos || log.find("Data available at topic") != std::string::npos) return;
        if (log.find("Failed") != std::string::npos || log.find("Traceback") != std::string::npos)
            throw std::runtime_error(utf8_tail(log, BATCH_LOG_FAILURE_TAIL));
        // The wait doubles as the stop check, so a stop need not sit out the pause. After the last
        // look there is no pause, as nothing would follow it.
        if (i + 1 < settings_.max_polls && stop_->wait(settings_.poll_pause)) throw DataTransferStopped();
    }
    // Downloading a topic that is still being filled would give a partial extract that
    // looks finished.
    throw std::runtime_error("the Data Transfer did not finish in time: its batch log showed no end after " +
                             std::to_string(settings_.max_polls) + " looks");
}

// Finds the tool, lets it write into a staging folder, and moves the result to output_folder only
// after the tool ends with status 0. On a stop, time-out or failure the staging folder is removed
// and output_folder is left untouched.
void DataTransferJob::_download_fink_transfer_topic(const std::string& topic, const fs::path& output_folder) {
    check_stop();
    // Checked again because this method is public and may be called with a topic that did not come
    // from the submission.
    if (!is_safe_transfer_topic(topic)) throw std::runtime_error("not a plain Data Transfer topic: " + topic);
    // Client 12 renamed the tool to "finkctl transfer", with the same options.
    std::vector<std::string> command;
    if (auto tool = find_executable("fink_datatransfer", settings_.search_path)) {
        command = {tool->string()};
    } else if (auto ctl = find_executable("finkctl", settings_.search_path)) {
        command = {ctl->string(), "transfer"};
    } else {
        throw std::runtime_error("fink_datatransfer was not found in PATH.");
    }

    // The tool writes into a staging folder whose name is no Data Transfer folder's, so an
    // interrupted download is never taken for a finished one.
    const fs::path staging = output_folder.parent_path() / (".download-" + output_folder.filename().string());
    std::error_code ec;
    // Clears what an interrupted run may have left, so old files do not mix with the new ones. The
    // error code overload keeps a failed removal from throwing.
    fs::remove_all(staging, ec);

    for (const char* arg : {"-survey", "lsst", "-topic"}) command.push_back(arg);
    command.push_back(topic);
    command.push_back("-outdir");
    command.push_back(staging.string());
    for (const char* arg : {"--dump_schemas", "--verbose", "--restart_from_beginning", "-maxtimeout"})
        command.push_back(arg);
    command.push_back(std::to_string(settings_.tool_idle_seconds));

    // For messages only: parts are joined with spaces and not quoted, while the process gets the
    // argument list itself.
    std::string shown;
    for (const auto& part : command) shown += (shown.empty() ? "" : " ") + part;
    status("Download startet: " + shown);

    ChildProcessOptions options;
    options.working_dir = settings_.project_root;
    options.timeout = settings_.download_timeout;
    // A plain pointer is enough, since stop_ holds the flag for the whole of this blocking call.
    options.stop_event = stop_.get();
    ChildProcessResult result = run_child_process(command, options);
    if (result.stopped || result.timed_out || result.exit_status != 0) {
        // Done before any of the throws below, so each kind of failure leaves the same state.
        fs::remove_all(staging, ec);
        if (result.stopped) throw DataTransferStopped();
        if (result.timed_out) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings_.download_timeout).count();
            throw std::runtime_error("the command timed out after " + std::to_string(seconds) + " seconds: " + shown);
        }
        // Error output is preferred and standard output used only when that is empty. If the
        // chosen text is blank, the message names the tool and its exit status instead.
        std::string tail = utf8_tail(result.stderr_tail.empty() ? result.stdout_tail : result.stderr_tail,
                                     TOOL_OUTPUT_FAILURE_TAIL);
        if (trim(tail).empty())
            tail = fs::path(command[0]).filename().string() + " ended with status " +
                   std::to_string(result.exit_status) + " and no output";
        throw std::runtime_error(tail);
    }

    // A successful run may leave no staging folder. The target is then created, so the folder the
    // worker announces exists. Otherwise staging becomes the target in one rename, or its entries
    // are moved into a folder already there, replacing files of the same name.
    if (!fs::exists(staging)) {
        fs::create_directories(output_folder);
    } else if (!fs::exists(output_folder)) {
        fs::rename(staging, output_folder);
    } else {
        // An earlier download of the same topic: the new files join it.
        for (const auto& entry : fs::directory_iterator(staging))
            fs::rename(entry.path(), output_folder / entry.path().filename());
        fs::remove_all(staging);
    }
    status("Download abgeschlossen: " + topic);
}

// Runs the steps in order and turns every exception, DataTransferStopped included, into a
// transfer_error message, so none leaves the thread. The caller's stop flag is shared with the
// job.
void _run_data_transfer_job_worker(DataTransferJobRequest request, DataTransferJobSettings settings,
                                   std::shared_ptr<MessageQueue> queue, std::shared_ptr<Event> stop_event) {
    if (!queue) return;  // nobody to tell anything
    const RunId run = request.run_id;
    try {
        // Copied before settings is moved into the job, because the target folder is built from it
        // later.
        const fs::path project_root = settings.project_root;
        DataTransferJob job(std::move(settings), queue, run, std::move(stop_event));
        auto [topic, batch_id] = job._submit_fink_data_transfer_job(request.start_date, request.end_date, request.block,
                                                                    request.fields, request.extra_condition);
        queue->put(WorkerMessage::transfer_status("Fink transfer topic created: " + topic + " (batch " + batch_id + ").",
                                                  run));
        job._poll_fink_transfer_batch(batch_id);
        fs::path folder = project_root / topic;
        job._download_fink_transfer_topic(topic, folder);
        queue->put(WorkerMessage::transfer_load_folder(folder.string(), run));
    } catch (const std::exception& e) {
        queue->put(WorkerMessage::transfer_error(std::string("Data Transfer failed: ") + e.what(), run));
    } catch (...) {
        queue->put(WorkerMessage::transfer_error("Data Transfer failed: unknown error", run));
    }
    // Outside the try block, so it follows both outcomes and is the last message of the run.
    queue->put(WorkerMessage::transfer_finished(run));
}

}  // namespace pelorn
