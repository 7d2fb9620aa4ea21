/*
 * Writes the JSON result file, the HTML report and the table exports in two walks over the
 * results. The first walk writes the entries grouped by survey and lets the report and the tables
 * observe them; the second writes the flat row list and the rows of the report and tables. JSON
 * text gathers in a buffer and goes in pieces to a BackgroundFile, whose thread does the writing.
 * An error in writing the result file ends the work, while errors in the report or a table are
 * held back until the result file has been committed.
 */
#include "app/cli_result_file.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <optional>

#include "app/cli_entries.h"
#include "app/cli_mode.h"
#include "model/text_match.h"
#include "model/value_format.h"
#include "report/html_report.h"

namespace pelorn {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPieceBytes = 1u << 20;

Value text_list(const std::vector<std::string>& items) {
    ListBuilder l(items.size());
    for (const auto& s : items) l.push(Value::text(s));
    return l.build();
}

void write_plain(AtomicFileWriter& file, std::string_view piece) { file.write(piece); }

}  // namespace

// mutex guards pieces, closing and failure. ready wakes the writing thread, space wakes a put that
// waits for room.
struct BackgroundFile::Queue {
    // Bounds the memory held when the disk is slower than the producer: for the result file,
    // pieces of about 1 MiB make some 8 MiB waiting, besides the one being written and the one
    // being filled.
    static constexpr std::size_t kMaxPieces = 8;
    std::mutex mutex;
    std::condition_variable ready, space;
    std::deque<std::string> pieces;
    bool closing = false;
    std::exception_ptr failure;
    std::thread thread;
};

BackgroundFile::BackgroundFile(const fs::path& target, WritePiece write)
    : file_(target), write_(write), queue_(std::make_unique<Queue>()) {
    // Started in the body, when file_, write_ and queue_ exist. The thread captures this, so the
    // object must stay at its address while the thread runs.
    queue_->thread = std::thread([this] {
        Queue& q = *queue_;
        for (;;) {
            std::string piece;
            {
                std::unique_lock lock(q.mutex);
                q.ready.wait(lock, [&] { return !q.pieces.empty() || q.closing; });
                // Closing alone does not end the thread: pieces still waiting are written first,
                // and it returns once the queue is empty.
                if (q.pieces.empty()) return;
                piece = std::move(q.pieces.front());
                q.pieces.pop_front();
            }
            q.space.notify_one();
            try {
                write_(file_, piece);
            } catch (...) {
                std::lock_guard lock(q.mutex);
                q.failure = std::current_exception();
                // The thread is about to end, so the pieces are dropped and a waiting put is
                // woken; it finds failure set and rethrows it instead of waiting for good.
                q.pieces.clear();
                q.space.notify_all();
                return;
            }
        }
    });
}

// Without a commit the remaining pieces are still written and the thread is joined, but file_ is
// not committed. After a commit the thread is no longer joinable, so there is nothing left to wait
// for.
BackgroundFile::~BackgroundFile() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closing = true;
    }
    queue_->ready.notify_all();
    if (queue_->thread.joinable()) queue_->thread.join();
}

void BackgroundFile::put(std::string piece) {
    Queue& q = *queue_;
    std::unique_lock lock(q.mutex);
    q.space.wait(lock, [&] { return q.pieces.size() < Queue::kMaxPieces || q.failure; });
    if (q.failure) std::rethrow_exception(q.failure);
    q.pieces.push_back(std::move(piece));
    lock.unlock();
    q.ready.notify_one();
}

void BackgroundFile::commit() {
    Queue& q = *queue_;
    {
        std::lock_guard lock(q.mutex);
        q.closing = true;
    }
    q.ready.notify_all();
    // After the join the writing thread no longer touches failure or file_, so both are used
    // without the lock. A write error is thrown here before file_ can be committed.
    q.thread.join();
    if (q.failure) std::rethrow_exception(q.failure);
    file_.commit();
}

// Leaves the outer map and the "results" list open. The later calls rely on that nesting and must
// come as begin_result, result_entry and end_result for each survey, then begin_rows, row_entry
// and commit.
CliResultFileWriter::CliResultFileWriter(const fs::path& path, std::string_view generated_utc, const Value& config)
    : file_(std::make_unique<BackgroundFile>(path, write_plain)), json_(buffer_, {2, true}) {
    json_.begin_map();
    json_.key("generated_utc");
    json_.value(Value::text(generated_utc));
    json_.key("config");
    json_.value(config);
    json_.key("results");
    json_.begin_list();
}

void CliResultFileWriter::begin_result(std::string_view survey, const std::vector<std::string>& topics) {
    json_.begin_map();
    json_.key("survey");
    json_.value(Value::text(survey));
    json_.key("topics");
    json_.value(text_list(topics));
    json_.key("rows");
    json_.begin_list();
}

void CliResultFileWriter::result_entry(const Value& entry) {
    json_.value(entry);
    pass_on();
}

void CliResultFileWriter::end_result(const std::vector<std::string>& messages, std::int64_t collected,
                                     std::int64_t reported, bool error) {
    json_.end();
    json_.key("messages");
    json_.value(text_list(messages));
    json_.key("collected");
    json_.value(Value::integer(collected));
    json_.key("reported");
    json_.value(Value::integer(reported));
    json_.key("error");
    json_.value(Value::boolean(error));
    json_.end();
}

void CliResultFileWriter::begin_rows() {
    json_.end();
    json_.key("rows");
    json_.begin_list();
}

void CliResultFileWriter::row_entry(const Value& entry) {
    json_.value(entry);
    pass_on();
}

void CliResultFileWriter::commit(const std::vector<std::string>& errors) {
    json_.end();
    json_.key("errors");
    json_.value(text_list(errors));
    json_.end();
    file_->put(std::move(buffer_));
    buffer_.clear();
    file_->commit();
}

// Checks the size after a whole entry, so a piece can exceed 1 MiB by part of the last one. The
// next buffer reserves a quarter more, 1,310,720 bytes in total, which takes up an excess of up to
// 256 KiB without a reallocation.
void CliResultFileWriter::pass_on() {
    if (buffer_.size() < kPieceBytes) return;
    file_->put(std::move(buffer_));
    buffer_ = std::string();  // the writer's thread owns the old bytes now
    buffer_.reserve(kPieceBytes + kPieceBytes / 4);
}

namespace {

// The first failure of a series of steps, held back: once one step has failed, the
// steps after it are skipped, and `drop` has let go of what the failed writer held.
class HeldBackFailure {
public:
    template <typename Step, typename Drop>
    void attempt(Step&& step, Drop&& drop) {
        if (failure_) return;
        try {
            step();
        } catch (...) {
            failure_ = std::current_exception();
            drop();
        }
    }
    void rethrow() const {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    std::exception_ptr failure_;
};

// The report beside the result file: its failures are held back until the result file
// is in place.
class ReportBeside {
public:
    explicit ReportBeside(const fs::path& path) {
        attempt([&] { file_.emplace(path, write_report_text); });
    }

    void observe(const ReportEntry& e) {
        attempt([&] { writer_.observe(e); });
    }
    void begin() {
        attempt([&] {
            writer_.begin(format_utc_display(now_utc()), buffer_,
                          [this](std::string_view piece) { file_->put(std::string(piece)); });
        });
    }
    void write_row(const ReportEntry& e) {
        attempt([&] { writer_.write_row(e); });
    }
    void finish() {
        attempt([&] {
            writer_.finish();
            file_->commit();
        });
        // Stands outside attempt, which would catch the failure again.
        failure_.rethrow();
    }

private:
    template <typename F>
    void attempt(F&& step) {
        failure_.attempt(step, [this] { file_.reset(); });  // removes the temporary file
    }

    std::optional<BackgroundFile> file_;
    HtmlReportWriter writer_;
    ReportBuffer buffer_;
    HeldBackFailure failure_;
};

// A table export's writer whose failure is held back like the report's; after a failure
// it takes nothing more (its temporary file is gone).
class GuardedTableSink final : public TableExportSink {
public:
    GuardedTableSink(const fs::path& path, TableExportSinkFactory make) {
        attempt([&] { sink_ = make(path); });
    }
    void begin(const std::vector<ExportColumn>& columns, std::size_t rows) override {
        // After a failure sink_ is null, but attempt then skips the step, so the pointer is not
        // followed. The caller sees no exception from the sink, and the other tables go on.
        attempt([&] { sink_->begin(columns, rows); });
    }
    void row(const std::vector<ExportCell>& cells) override {
        attempt([&] { sink_->row(cells); });
    }
    void finish() override {
        attempt([&] { sink_->finish(); });
    }
    void rethrow() const { failure_.rethrow(); }

private:
    template <typename F>
    void attempt(F&& step) {
        failure_.attempt(step, [this] { sink_.reset(); });
    }
    std::unique_ptr<TableExportSink> sink_;
    HeldBackFailure failure_;
};

// The table exports beside the result file, sharing one column survey.
class TablesBeside {
public:
    explicit TablesBeside(const std::vector<CliTableExport>& tables) : table_(standard_column_keys()) {
        for (const CliTableExport& t : tables) sinks_.push_back(std::make_unique<GuardedTableSink>(t.path, t.make));
    }
    void observe(const ReportEntry& e) {
        if (!sinks_.empty()) table_.observe(e);
    }
    void begin() {
        std::vector<TableExportSink*> sinks;
        for (auto& s : sinks_) sinks.push_back(s.get());
        table_.begin(sinks);
    }
    void write_row(const ReportEntry& e) {
        if (!sinks_.empty()) table_.write_row(e);
    }
    void finish() {
        table_.finish();
        // The tables have been finished by now, so throwing the first failure found does not cut
        // another table short.
        for (auto& s : sinks_)
            s->rethrow();
    }

private:
    ReportTableExport table_;
    std::vector<std::unique_ptr<GuardedTableSink>> sinks_;
};

}  // namespace

void write_cli_result_files(const fs::path& save_path, const fs::path& report_path, std::string_view generated_utc,
                            const Value& config, std::vector<CliSurveyResult>& results,
                            std::vector<std::string>& errors, const std::vector<CliTableExport>& tables) {
    CliResultFileWriter file(save_path, generated_utc, config);
    ReportBeside report(report_path);
    TablesBeside exports(tables);

    // Entries that could not be had on the first walk, per result, in index order: the
    // second walk leaves them out too, so both lists hold the same entries.
    std::vector<std::vector<std::size_t>> left_out(results.size());
    auto failed_entry = [&](CliSurveyResult& r, std::size_t index, const std::exception& e) {
        // Indexes count from 0 but the text from 1: index 2 of "ztf" is reported as "ZTF row 3".
        // This has to run before end_result, which writes the messages and the error mark.
        std::string text = to_upper_ascii(r.survey) + " row " + std::to_string(index + 1) + " could not be read: " + e.what();
        r.messages.push_back(text);
        errors.push_back(std::move(text));
        r.error = true;
    };

    for (std::size_t k = 0; k < results.size(); ++k) {
        CliSurveyResult& r = results[k];
        file.begin_result(r.survey, r.topics);
        const std::size_t n = r.rows ? r.rows->size() : 0;
        std::int64_t written = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::optional<ReportEntry> e;
            try {
                e = r.rows->entry(i);
            } catch (const std::exception& ex) {
                failed_entry(r, i, ex);
                left_out[k].push_back(i);
                continue;
            }
            file.result_entry(cli_entry_value(*e));
            report.observe(*e);
            exports.observe(*e);
            ++written;
        }
        // With 5 entries of which index 2 fails, collected becomes 4. When nothing was left out
        // the count stays as given, since it may include rows that arrived but were not kept.
        if (!left_out[k].empty()) r.collected = written;
        file.end_result(r.messages, r.collected, r.reported, r.error);
    }

    file.begin_rows();
    report.begin();
    exports.begin();
    for (std::size_t k = 0; k < results.size(); ++k) {
        CliSurveyResult& r = results[k];
        const std::size_t n = r.rows ? r.rows->size() : 0;
        // left_out is in ascending order, so one iterator moving along with i finds the entries to
        // skip without searching.
        auto skip = left_out[k].begin();
        for (std::size_t i = 0; i < n; ++i) {
            if (skip != left_out[k].end() && *skip == i) {
                ++skip;
                continue;
            }
            std::optional<ReportEntry> e;
            try {
                e = r.rows->entry(i);
            } catch (const std::exception& ex) {
                // Read once, failed now: its survey result above lists it already.
                errors.push_back(to_upper_ascii(r.survey) + " row " + std::to_string(i + 1) +
                                 " could not be read again: " + ex.what());
                continue;
            }
            file.row_entry(cli_entry_value(*e));
            report.write_row(*e);
            exports.write_row(*e);
        }
    }
    // Committed first, so a failing report or table does not cost the user the result file.
    file.commit(errors);
    try {
        report.finish();
    } catch (...) {
        // The tables are finished even when the report failed; the report's failure is the one
        // passed on and a table's is dropped.
        try {
            exports.finish();
        } catch (...) {
        }
        throw;
    }
    exports.finish();
}

}  // namespace pelorn
