#pragma once
// Ending the program while detached workers may still run (a window closed during a query
// or a download): no static destructors run under them, output is flushed, and running
// child processes are ended by their at_quick_exit handler.

namespace pelorn {

// Flushes standard output and error, then std::quick_exit(status). Call after the last save.
[[noreturn]] void end_program(int status);

}  // namespace pelorn
