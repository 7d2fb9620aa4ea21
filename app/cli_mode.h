#pragma once
// The command-line mode: one query per survey without a window, a JSON result file
// and an HTML report. With --transfer-folder, a Data Transfer folder instead of the
// stream queries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cli_options.h"
#include "report/report_entry.h"
#include "report/table_export.h"

namespace pelorn {

// What one survey's query gave.
struct CliSurveyResult {
    std::string survey;
    std::vector<std::string> topics;    // as handed to the worker
    std::shared_ptr<ReportEntrySource> rows;  // in order of arrival; kept out of memory, may be null
    std::vector<std::string> messages;  // non-empty status and error texts
    std::int64_t collected = 0;
    std::int64_t reported = 0;
    bool error = false;
};

// Runs one query to its end on a worker thread and collects its messages. Ctrl-C and
// SIGTERM (while run_cli runs) stop the worker, which still ends with its summary.
CliSurveyResult run_cli_query(const std::string& survey, const std::vector<std::string>& topics, std::int64_t limit,
                              std::optional<std::int64_t> max_days, const std::string& server, bool asteroid_only);

// The table writers that need more than the core: the VOTable writer uses Qt Core, so the
// program hands it in.
struct CliTableWriters {
    TableExportSinkFactory votable = nullptr;
};

// Runs the mode and gives the exit status (0 or 1). Throws on failures to write the
// result file, the report or a table export (the caller prints them and ends with
// status 1), and before any query when --votable is given without a VOTable writer.
int run_cli(const CliOptions& options, const CliTableWriters& writers = {});

}  // namespace pelorn
