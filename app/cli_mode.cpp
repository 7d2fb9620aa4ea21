#include "app/cli_mode.h"

#include <iostream>

namespace pelorn {

int run_cli(const CliOptions&) {
    std::cerr << "pelorn: the command-line mode is not available in this build yet\n";
    return 1;
}

}  // namespace pelorn
