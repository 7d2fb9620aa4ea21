/*
 * Starts outside commands with posix_spawn, keeps the end of what they print, and ends them at a
 * time-out or on request. run_child_process gives the command its own process group, enters that
 * group in a registry shared by all threads, then loops over checking for exit, signalling and
 * reading until the command has exited and its output is finished or cut off. The exit handler
 * works from the same registry, so a group is entered as it starts and taken out before its leader
 * is reaped. The PATH lookup and the UTF-8 cut stand apart from this and share no state with it.
 */
#include "transfer/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "model/event_flag.h"

extern char** environ;

namespace pelorn {

namespace {

using Clock = std::chrono::steady_clock;

// After the command itself has ended, how long its output may still arrive (from
// something it started that kept the pipes) before that group is ended too.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);

// Process groups of running commands, for ending them at program exit. Never destroyed:
// the exit handler may run while a worker thread still uses it.
struct Registry {
    std::mutex mutex;
    // Each id is the pid of a started command, which leads its own group; `mutex` guards the set.
    std::set<pid_t> groups;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

void ensure_exit_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(end_running_child_processes);
        std::at_quick_exit(end_running_child_processes);
    });
}

void unregister_group(pid_t pid) {
    std::lock_guard lock(registry().mutex);
    registry().groups.erase(pid);
}

// Lets the tail grow well past the limit, so that the costly move to the front is rare. With a
// limit of 65536 the cut comes once the size exceeds 196608 and leaves the last 65536 bytes;
// run_child_process makes the exact cut at the end.
void append_tail(std::string& tail, const char* data, std::size_t n, std::size_t limit) {
    tail.append(data, n);
    if (tail.size() > 2 * limit + 65536) tail.erase(0, tail.size() - limit);
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// -1 marks a closed end, so closing twice does nothing. Close-on-exec keeps these descriptors out
// of other commands started meanwhile; a write end held there would put off the end of file that
// the reader waits for.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe2(fd, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (fd[0] >= 0) ::close(fd[0]);
        fd[0] = -1;
    }
    void close_write() {
        if (fd[1] >= 0) ::close(fd[1]);
        fd[1] = -1;
    }
};

}  // namespace

ChildProcessResult run_child_process(const std::vector<std::string>& argv, const ChildProcessOptions& options) {
    if (argv.empty()) throw std::invalid_argument("no command");
    Pipe out, err;
    SpawnSetup setup;
    int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 do not carry close-on-exec, so they stay open in the command as its
    // 1 and 2.
    if (!rc) rc = posix_spawn_file_actions_adddup2(&setup.actions, out.fd[1], 1);
    if (!rc) rc = posix_spawn_file_actions_adddup2(&setup.actions, err.fd[1], 2);
    if (!rc && !options.working_dir.empty())
        rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir.c_str());
    // Own process group; no signal blocked or ignored that the program itself blocks or ignores.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (!rc) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                            POSIX_SPAWN_SETSIGDEF);
    // Group 0 means the child's own pid becomes the group id, which is why kill(-pid) reaches the
    // command and what it starts.
    if (!rc) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
    if (!rc) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
    // The posix_spawn calls return the error number instead of setting errno; the chain of `!rc`
    // keeps the first failure.
    if (rc) throw std::system_error(rc, std::generic_category(), "cannot prepare " + argv[0]);

    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    ensure_exit_handler();
    pid_t pid = -1;
    {
        // Started and registered under one lock, so that the exit handler cannot miss it.
        std::lock_guard lock(registry().mutex);
        rc = posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attr, cargv.data(), environ);
        if (!rc) registry().groups.insert(pid);
    }
    if (rc) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    // The parent's write ends must go, or read would never report end of file once the command has
    // ended.
    out.close_write();
    err.close_write();

    ChildProcessResult result;
    const auto deadline = Clock::now() + options.timeout;
    bool exited = false, term_sent = false, kill_sent = false;
    Clock::time_point kill_at{}, drain_until{};
    char buf[65536];

    while (true) {
        auto now = Clock::now();
        if (!exited) {
            // WNOWAIT leaves the zombie in place, so the group id stays ours until reaped below.
            siginfo_t info{};
            // With WNOHANG the call also returns 0 when the command has not ended; si_pid is then
            // 0, and only that tells the two cases apart.
            if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
                exited = true;
                // A stopped command gets no grace: what it started is ended right after it.
                drain_until = now + (term_sent ? std::chrono::milliseconds(100) : kDrainAfterExit);
            }
        }
        if (exited && out.fd[0] < 0 && err.fd[0] < 0) break;
        // Something the command started still holds a pipe. The group is ended and output not read
        // by now is dropped.
        if (exited && now >= drain_until) {
            kill(-pid, SIGKILL);
            break;
        }
        if (!exited) {
            const bool stop_asked = options.stop_event && options.stop_event->is_set();
            // Runs once per command, so at most one of the two flags is ever set; a stop request
            // wins over a deadline that passes in the same round.
            if (!term_sent && (now >= deadline || stop_asked)) {
                (stop_asked ? result.stopped : result.timed_out) = true;
                kill(-pid, SIGTERM);
                term_sent = true;
                kill_at = now + options.stop_grace;
            } else if (term_sent && !kill_sent && now >= kill_at) {
                kill(-pid, SIGKILL);
                kill_sent = true;
            }
        }

        auto next = exited ? drain_until : (term_sent ? (kill_sent ? now + std::chrono::milliseconds(100) : kill_at) : deadline);
        // Never waits longer than 100 ms, even with the deadline an hour off, because setting
        // stop_event does not wake poll. With 40 ms left it waits 40, and past the due time 0.
        auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(next - now),
                               std::chrono::milliseconds(0), std::chrono::milliseconds(100));
        pollfd fds[2];
        int n = 0;
        for (int fd : {out.fd[0], err.fd[0]})
            if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
        // The command closed both streams but still runs, so there is nothing to poll, only its
        // exit or the deadline to wait for.
        if (n == 0) {
            std::this_thread::sleep_for(wait);
            continue;
        }
        int ready = poll(fds, n, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        for (int i = 0; i < n && ready > 0; ++i) {
            // A hang-up may come with output still in the pipe, so it leads to a read too; the end
            // is closed when read gives 0 or fails.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            bool is_out = fds[i].fd == out.fd[0];
            ssize_t got;
            do got = read(fds[i].fd, buf, sizeof buf);
            while (got < 0 && errno == EINTR);
            if (got > 0) {
                append_tail(is_out ? result.stdout_tail : result.stderr_tail, buf, static_cast<std::size_t>(got),
                            options.tail_bytes);
            } else {
                (is_out ? out : err).close_read();
            }
        }
    }

    // Whatever the command started is ended with it when it was stopped.
    if (result.timed_out || result.stopped) kill(-pid, SIGKILL);
    // Must come before waitpid: until it is reaped the zombie holds the pid, afterwards the system
    // may give it to another process, which the exit handler would then signal.
    unregister_group(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with code 3 gives 3; an end by SIGKILL gives -9.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
    for (std::string* tail : {&result.stdout_tail, &result.stderr_tail})
        if (tail->size() > options.tail_bytes) tail->erase(0, tail->size() - options.tail_bytes);
    return result;
}

std::optional<std::filesystem::path> find_executable(std::string_view name, const std::optional<std::string>& search_path) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::string path;
    if (search_path) {
        path = *search_path;
    } else if (const char* env = std::getenv("PATH")) {
        path = env;
    }
    std::size_t start = 0;
    // `<=` lets the last entry through. For "/a::/b" the rounds give "/a", an empty entry that is
    // skipped, and "/b"; start is then 7, past the size of 6.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(dir) / std::string(name);
        struct stat st{};
        // Folders usually pass the X_OK test as well, so the regular-file test is needed to keep
        // them out.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

void end_running_child_processes() {
    std::set<pid_t> groups;
    {
        std::lock_guard lock(registry().mutex);
        // Works on a copy, so that the lock is not held during the wait and running commands can
        // still unregister.
        groups = registry().groups;
    }
    if (groups.empty()) return;
    for (pid_t g : groups) kill(-g, SIGTERM);
    // A short grace to let them clean up, then no more choice.
    auto until = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < until) {
        bool any = false;
        for (pid_t g : groups) {
            siginfo_t info{};
            // Still running (not merely a zombie waiting to be reaped)?
            if (waitid(P_PID, g, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) any = true;
        }
        // Only the group leaders are watched. One already reaped makes waitid fail and counts as
        // ended.
        if (!any) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Sent even when all leaders have ended, for members of their groups that outlived SIGTERM.
    for (pid_t g : groups) kill(-g, SIGKILL);
}

std::string utf8_tail(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    std::size_t i = text.size();
    // Steps back one character a round, over continuation bytes to the lead byte, at most four
    // bytes. For "aé" (61 C3 A9) and max_chars 1, i goes from 3 to 1, the next round stops, and
    // "é" is returned.
    while (i > 0) {
        std::size_t j = i - 1;
        while (j > 0 && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80 && i - j < 4) --j;
        if (chars == max_chars) break;
        ++chars;
        i = j;
    }
    return std::string(text.substr(i));
}

}  // namespace pelorn
