#pragma once
// Writing the command-line result file and its report as they are produced, entry by
// entry, so that memory stays with the number of columns, whatever the number of rows.
//
// The result file lists every entry twice, first in its survey result, then in "rows";
// the report walks them twice too (its column pass, then its rows). Both are written in
// two walks over the survey results' entries: the first writes "results" and feeds the
// report's column pass, the second writes "rows" and the report's rows. Each file goes
// through a temporary file that replaces the old one only once it is complete.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/atomic_file.h"
#include "model/json.h"
#include "model/value.h"
#include "report/table_export.h"

namespace pelorn {

struct CliSurveyResult;

// An atomic file written from a thread of its own: the caller hands over pieces and goes
// on producing the next while the system takes them (a write waits whenever the system
// holds as much unwritten data as it allows, which for files of gigabytes is most of the
// time). At most a few pieces wait. A failure to write is thrown by the next put() or by
// commit(); without commit() the temporary file is removed.
class BackgroundFile {
public:
    // How a piece goes into the file (the report's line ends differ by platform).
    using WritePiece = void (*)(AtomicFileWriter&, std::string_view);

    // Throws std::filesystem::filesystem_error when the temporary file cannot be made.
    BackgroundFile(const std::filesystem::path& target, WritePiece write);
    ~BackgroundFile();
    BackgroundFile(const BackgroundFile&) = delete;
    BackgroundFile& operator=(const BackgroundFile&) = delete;

    void put(std::string piece);
    // Writes what waits, then flushes, syncs and renames onto the target.
    void commit();

private:
    struct Queue;
    AtomicFileWriter file_;
    WritePiece write_;
    std::unique_ptr<Queue> queue_;
};

// The result file, written piece by piece in the form to_result_file_json gives the
// whole document: the head (generated time, configuration), each survey result with
// its entries, the entries again, the error list. The calls come in that order.
class CliResultFileWriter {
public:
    // Opens the temporary file beside `path` (creating missing folders) and writes the
    // head. Throws std::filesystem::filesystem_error when the file cannot be written.
    CliResultFileWriter(const std::filesystem::path& path, std::string_view generated_utc, const Value& config);

    void begin_result(std::string_view survey, const std::vector<std::string>& topics);
    void result_entry(const Value& entry);
    void end_result(const std::vector<std::string>& messages, std::int64_t collected, std::int64_t reported,
                    bool error);
    void begin_rows();
    void row_entry(const Value& entry);
    // Writes the error list and puts the file in place.
    void commit(const std::vector<std::string>& errors);

private:
    void pass_on();
    std::unique_ptr<BackgroundFile> file_;
    std::string buffer_;
    JsonStreamWriter json_;
};

// A table export beside the result file: its path and its format's writer.
struct CliTableExport {
    std::filesystem::path path;
    TableExportSinkFactory make = nullptr;
};

// Writes the result file to `save_path` and the report to `report_path` from `results`
// in query order. An entry whose record cannot be had (a Data Transfer record that fails
// to decode) is left out of both and its failure is added to its survey's messages (the
// survey then counts as failed) and to `errors`; "collected" counts the entries written.
// A failing report leaves the result file in place: the result file is always finished
// first, then the report's failure is thrown. The table exports take the entries of the
// "rows" list with the report's columns, in the same two walks; they are finished after
// the report, also when the report failed, and their first failure is thrown after the
// report's. Throws std::filesystem::filesystem_error (or std::runtime_error) when a file
// cannot be written; an old file is then untouched.
void write_cli_result_files(const std::filesystem::path& save_path, const std::filesystem::path& report_path,
                            std::string_view generated_utc, const Value& config,
                            std::vector<CliSurveyResult>& results, std::vector<std::string>& errors,
                            const std::vector<CliTableExport>& tables = {});

}  // namespace pelorn
