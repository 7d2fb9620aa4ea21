/*
 * Runs the survey queries, or loads a transfer folder, without a window and hands the outcome to
 * the result file writer. run_cli takes the surveys one after another; for each, run_cli_query
 * starts a worker thread, drains its message queue on the calling thread and spools the rows.
 * Failures reported by a query become texts in its result, are gathered into one error list and
 * turn the exit status to 1. The signal handler shares just one flag with this code, and the
 * reading loop passes it on to the worker as a stop event.
 */
#include "app/cli_mode.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/cli_entries.h"
#include "app/cli_result_file.h"
#include "model/data_transfer_row.h"
#include "model/json.h"
#include "model/value_format.h"
#include "model/worker_message.h"
#include "report/html_report.h"
#include "report/parquet_table_writer.h"
#include "report/report_entry.h"
#include "stream/connection_settings.h"
#include "stream/stream_worker.h"
#include "transfer/data_transfer_folder.h"

namespace pelorn {

namespace fs = std::filesystem;

namespace {

// Set from the signal handler; the reading loop turns it into the workers' stop event.
std::atomic<bool> g_interrupted{false};

// Stores a flag and nothing more, because a signal may arrive while the interrupted thread holds a
// lock or is allocating memory.
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// Ctrl-C and SIGTERM stop the running query instead of killing the process, so the
// rows that arrived still reach the result file and the report; a second one kills.
class InterruptGuard {
public:
    InterruptGuard() {
        // Clears an interrupt left from an earlier run in the same process, which would otherwise
        // end this one before its first query.
        g_interrupted.store(false);
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        // The first signal asks for a clean stop; the handler then reverts to the default
        // action, so a second Ctrl-C ends the process at once.
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
    }
    // Puts back the actions that were in force before, so the special handling lasts as long as
    // the guard.
    ~InterruptGuard() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

Value text_list(const std::vector<std::string>& items) {
    ListBuilder l(items.size());
    for (const auto& s : items) l.push(Value::text(s));
    return l.build();
}

// With HOME set to /home/me, "~/out.json" becomes /home/me/out.json and a lone "~" becomes the
// home folder; without HOME the path stays as typed.
fs::path expand_home(const std::string& path) {
    if (!path.starts_with("~")) return path;
    std::size_t slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    if (!user.empty()) return path;  // ~user is left as typed
    const char* home = std::getenv("HOME");
    if (!home || !*home) return path;
    return fs::path(home) / (slash == std::string::npos ? "" : path.substr(slash + 1));
}

// The Data Transfer folder given instead of the stream queries, as one LSST result.
CliSurveyResult load_transfer_folder_result(const std::string& folder_text) {
    CliSurveyResult result;
    result.survey = "lsst";
    fs::path folder = expand_home(folder_text);
    result.topics = {folder.lexically_normal().filename().string()};
    auto fail = [&](const std::string& text) {
        result.messages.push_back(text);
        result.error = true;
    };
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        fail("Not a Data Transfer folder: " + folder_text);
        return result;
    }
    DataTransferFolder loaded = read_data_transfer_folder(folder);
    result.topics = {loaded.topic};
    if (loaded.files.empty()) {
        fail("No *.parquet files in " + folder_text);
        return result;
    }
    // A file that fails marks the result as an error, yet the rows of the files that loaded are
    // still reported.
    for (const auto& f : loaded.failures) fail(f);
    result.collected = static_cast<std::int64_t>(loaded.rows.size());
    result.reported = result.collected;
    // The row count is taken above because loaded is moved from here.
    result.rows = std::make_shared<DataTransferEntries>(std::move(loaded));
    return result;
}

}  // namespace

CliSurveyResult run_cli_query(const std::string& survey, const std::vector<std::string>& topics, std::int64_t limit,
                              std::optional<std::int64_t> max_days, const std::string& server, bool asteroid_only) {
    CliSurveyResult result;
    result.survey = survey;
    result.topics = topics;
    auto queue = std::make_shared<MessageQueue>();
    auto stop = std::make_shared<Event>();
    StreamQuery query{survey, topics, limit, max_days, server, asteroid_only};
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own shared references to the queue, the stop event and the flag.
    // finished is stored last, after query_stream has returned, so once it reads true the query is
    // over.
    std::thread worker([query, queue, stop, finished] {
        query_stream(query, queue, stop);
        finished->store(true);
    });
    // Joined on every way out of here, also when taking a message throws.
    struct Joiner {
        std::thread& thread;
        Event& stop;
        // Destroying a std::thread that is still joinable ends the process. The stop event is set
        // before the join, so that an exception does not have to wait for the query's natural end;
        // on the normal path the thread is joined already and this returns at once.
        ~Joiner() {
            if (!thread.joinable()) return;
            stop.set();
            thread.join();
        }
    } joiner{worker, *stop};
    std::optional<std::int64_t> reported;
    auto spooled = std::make_shared<SpooledEntries>(survey);
    // The result shares the spool with take, so rows kept before a failure stay available to the
    // report.
    result.rows = spooled;
    bool spool_failed = false;
    auto take = [&](WorkerMessage& m) {
        switch (m.kind) {
            case MessageKind::status:
                if (!m.text.empty()) result.messages.push_back(std::move(m.text));
                break;
            case MessageKind::row:
                // Counts arrivals, not stored rows: if the spool fails at row 51, that row and
                // later ones still raise collected, though they are not kept.
                ++result.collected;
                if (spool_failed) break;
                try {
                    spooled->append(m.row, m.raw_alert);
                } catch (const std::exception& e) {
                    // Without room for the rows the query cannot go on: stop it, keep what is kept.
                    spool_failed = true;
                    result.messages.push_back(std::string("Cannot keep the rows of the query: ") + e.what());
                    result.error = true;
                    stop->set();
                }
                break;
            case MessageKind::error:
                if (!m.text.empty()) result.messages.push_back(std::move(m.text));
                result.error = true;
                break;
            case MessageKind::done:
                reported = m.count;
                break;
            default:
                break;  // not sent by a stream query
        }
    };
    for (;;) {
        if (g_interrupted.load() && !stop->is_set()) stop->set();
        // The wait is bounded so that an interrupt is noticed within about a tenth of a second
        // even when no message comes. While messages keep coming, finished is not looked at.
        if (auto m = queue->get(std::chrono::milliseconds(100))) {
            take(*m);
            continue;
        }
        if (finished->load()) break;
    }
    // The worker has ended: join it, then take whatever it put after our last look.
    worker.join();
    for (auto& m : queue->take_all()) take(m);
    // Without a done message, the number of rows that arrived serves as the reported count.
    result.reported = reported.value_or(result.collected);
    return result;
}

int run_cli(const CliOptions& options, const CliTableWriters& writers) {
    if (options.votable && !writers.votable) throw std::runtime_error("--votable: no VOTable writer in this program");
    InterruptGuard interrupts;
    ensure_home_for_fink_client();

    std::vector<std::string> surveys;
    if (options.survey == "both") surveys = {"ztf", "lsst"};
    else surveys = {options.survey};
    const std::vector<std::string> ztf_topics = normalize_topics(options.ztf_topic);
    const std::vector<std::string> lsst_topics = normalize_topics(options.lsst_topic);

    std::vector<CliSurveyResult> results;
    std::vector<std::string> errors;
    if (options.transfer_folder) {
        results.push_back(load_transfer_folder_result(*options.transfer_folder));
        // A failed survey contributes its status texts too, since both kinds share one message
        // list.
        if (results.back().error)
            errors.insert(errors.end(), results.back().messages.begin(), results.back().messages.end());
    } else {
        for (const auto& survey : surveys) {
            // An interrupt during one survey keeps the next from starting; the surveys already
            // done are still written.
            if (g_interrupted.load()) break;
            const auto& topics = survey == "ztf" ? ztf_topics : lsst_topics;
            if (topics.empty()) {
                errors.push_back("No topic configured for " + upper(survey) + ".");
                continue;
            }
            std::optional<std::int64_t> max_days;
            // Zero means no day filter, which the query expresses as an empty optional; another
            // value is passed on unchanged.
            if (options.days_back != 0) max_days = options.days_back;
            results.push_back(run_cli_query(survey, topics, options.limit, max_days,
                                            survey == "ztf" ? options.ztf_server : options.lsst_server,
                                            options.asteroid_only));
            if (results.back().error)
                errors.insert(errors.end(), results.back().messages.begin(), results.back().messages.end());
        }
    }
    if (g_interrupted.load()) errors.push_back("Interrupted: the query was stopped before its end.");

    if (!options.save || options.save->empty()) throw std::runtime_error("--save must be set for CLI mode");

    Value config = make_map({{"surveys", text_list(surveys)},
                             {"limit", Value::integer(options.limit)},
                             {"days_back", Value::integer(options.days_back)},
                             {"asteroid_only", Value::boolean(options.asteroid_only)},
                             {"topics", make_map({{"ztf", text_list(ztf_topics)}, {"lsst", text_list(lsst_topics)}})},
                             {"servers", make_map({{"ztf", Value::text(options.ztf_server)},
                                                   {"lsst", Value::text(options.lsst_server)}})}});
    fs::path save_path = expand_home(*options.save);
    fs::path report_path = options.html_report.empty() ? _default_report_path(save_path) : fs::path(options.html_report);
    std::vector<CliTableExport> tables;
    if (options.votable) tables.push_back({expand_home(*options.votable), writers.votable});
    if (options.parquet) tables.push_back({expand_home(*options.parquet), make_parquet_table_writer});
    write_cli_result_files(save_path, report_path, format_utc_display(now_utc()), config, results, errors, tables);
    // Writing can add to errors, for entries that cannot be read back, so the status is taken only
    // afterwards.
    return errors.empty() ? 0 : 1;
}

}  // namespace pelorn
