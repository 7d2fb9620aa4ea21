#pragma once
// The command line: long options only, `--opt=value`, unambiguous abbreviations.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelorn {

struct CliOptions {
    std::optional<std::string> save;  // present (even empty) selects the command-line mode
    std::string survey = "both";
    std::int64_t limit = 20;
    std::int64_t days_back = 0;
    std::string ztf_topic = "fink_sso_ztf_candidates_ztf";
    std::string lsst_topic = "fink_uniform_sample_lsst";
    std::string ztf_server;   // defaults filled from the stream connection settings
    std::string lsst_server;
    std::string html_report;
    bool asteroid_only = true;
    std::optional<std::string> transfer_folder;
    std::optional<std::string> votable;  // table exports beside the result file
    std::optional<std::string> parquet;
};

// Thrown for a rejected command line; what() is the message after "error: ".
class CliUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when -h/--help is met; text() is the full help.
class CliHelpRequested : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name.
CliOptions parse_cli_args(const std::vector<std::string>& args);

std::string cli_usage_text(const std::string& prog);
std::string cli_help_text(const std::string& prog);

// The process-level handling: parses argv, prints help (status 0) or usage and
// error (status 2) and returns the status, or nullopt when the options are good.
std::optional<int> parse_cli_or_exit_status(int argc, char** argv, CliOptions& out);

}  // namespace pelorn
