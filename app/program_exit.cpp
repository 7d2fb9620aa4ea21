#include "app/program_exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace pelorn {

void end_program(int status) {
    // quick_exit neither flushes streams nor runs atexit handlers.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::quick_exit(status);
}

}  // namespace pelorn
