#pragma once
// Running an outside command: an argument list (no shell), a working folder, both output
// streams captured while it runs, and a time-out. The command runs in a process group
// of its own so that it can be ended together with whatever it starts.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorn {

class Event;

struct ChildProcessOptions {
    std::filesystem::path working_dir;  // empty: the program's own
    std::chrono::milliseconds timeout{std::chrono::hours(1)};
    std::size_t tail_bytes = 64 * 1024;  // of each stream, kept for messages
    std::chrono::milliseconds stop_grace{std::chrono::seconds(3)};  // TERM before KILL
    const Event* stop_event = nullptr;  // when set, the command is ended as at the time-out
};

struct ChildProcessResult {
    int exit_status = -1;  // the exit code, or minus the signal that ended it
    bool timed_out = false;
    bool stopped = false;  // ended because the stop flag was set
    std::string stdout_tail;
    std::string stderr_tail;
};

// Runs argv[0] (a path) with the remaining arguments and the program's environment,
// standard input from /dev/null. Reads both streams while it runs so that a full pipe
// never blocks it. At the time-out the whole process group gets SIGTERM, then SIGKILL.
// Throws std::system_error when the command cannot be started.
ChildProcessResult run_child_process(const std::vector<std::string>& argv, const ChildProcessOptions& options);

// The first executable regular file called `name` in the folders of `search_path`
// (a PATH-style list; nullopt: the PATH of the environment). Empty entries are skipped
// rather than meaning the current folder.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const std::optional<std::string>& search_path = std::nullopt);

// Ends every command still running through run_child_process, with its process group.
// Registered to run at program exit (std::exit and std::quick_exit), so that quitting
// during a download leaves nothing behind; callers may also call it themselves.
void end_running_child_processes();

// The last `max_chars` characters of UTF-8 text (never splitting a character).
std::string utf8_tail(std::string_view text, std::size_t max_chars);

}  // namespace pelorn
