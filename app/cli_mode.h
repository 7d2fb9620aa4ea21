#pragma once
// The command-line mode: one query per survey without a window, a JSON result file
// and an HTML report.

#include "app/cli_options.h"

namespace pelorn {

// Runs the mode and gives the exit status (0 or 1).
int run_cli(const CliOptions& options);

}  // namespace pelorn
