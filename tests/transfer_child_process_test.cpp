// The runner of outside commands: output, status, working folder, time-out, program exit.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/program_exit.h"
#include "model/event_flag.h"
#include "tests/support/test_support.h"
#include "transfer/child_process.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Goes through /bin/sh -c so that a test can use redirections, background jobs and traps, which a
// plain argument list cannot express.
ChildProcessResult sh(const std::string& script, ChildProcessOptions options = {}) {
    return run_child_process({"/bin/sh", "-c", script}, options);
}

// Waits up to a few seconds for a process to be gone.
bool gone(pid_t pid) {
    // 100 tries with 50 ms between them bound the wait at about 5 seconds. One look would not do:
    // a killed process keeps its id until it has been reaped.
    for (int i = 0; i < 100; ++i) {
        // Signal 0 delivers nothing and only checks the id. Only ESRCH counts as gone, since EPERM
        // would mean that a process with this id still exists.
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(ChildProcess, CapturesBothStreamsStatusAndFolder) {
    TempDir dir;
    ChildProcessOptions options;
    options.working_dir = dir.path();
    auto r = sh("pwd; echo to-err >&2; exit 3", options);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_FALSE(r.timed_out);
    // The shell reports the folder with symbolic links resolved, so the expected path is made
    // canonical as well.
    EXPECT_EQ(r.stdout_tail, fs::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(r.stderr_tail, "to-err\n");

    // $$ is the shell's own id, so the shell itself dies from the signal. Such a death comes back
    // as the negated signal number, -9, which no exit code from 0 to 255 can be mistaken for.
    r = sh("kill -9 $$");
    EXPECT_EQ(r.exit_status, -9);

    // Standard input is empty, not the test's.
    r = sh("cat; echo done");
    // cat has to meet the end of its input at once. On an input that stays open it would wait, and
    // "done" would never be printed.
    EXPECT_EQ(r.stdout_tail, "done\n");
}

TEST(ChildProcess, LargeOutputOnBothStreamsNeverBlocksAndKeepsTails) {
    ChildProcessOptions options;
    options.tail_bytes = 1000;
    options.timeout = 60s;
    // 4 MB on each stream, written alternately: a runner that read one stream only would hang.
    auto r = sh("i=0; while [ $i -lt 64 ]; do head -c 32768 /dev/zero | tr '\\0' o; head -c 32768 /dev/zero | tr '\\0' e >&2; "
                "i=$((i+1)); done; echo END-OUT; echo END-ERR >&2",
                options);
    EXPECT_EQ(r.exit_status, 0);
    // The tail is the last 1000 bytes of each stream, not the first. "END-OUT" and its newline
    // take 8 of them, which leaves 992 bytes of filler in front.
    EXPECT_EQ(r.stdout_tail.size(), 1000u);
    EXPECT_EQ(r.stderr_tail.size(), 1000u);
    EXPECT_TRUE(r.stdout_tail.ends_with("oooEND-OUT\n"));
    EXPECT_TRUE(r.stderr_tail.ends_with("eeeEND-ERR\n"));
}

TEST(ChildProcess, TimeOutEndsTheCommandAndWhatItStarted) {
    TempDir dir;
    ChildProcessOptions options;
    // A limit of 300 ms and a grace of 300 ms let the whole stop sequence run in well under a
    // second, although the grandchild does not react to TERM.
    options.timeout = 300ms;
    options.stop_grace = 300ms;
    auto started = std::chrono::steady_clock::now();
    // The grandchild ignores TERM and keeps the pipes open.
    auto r = sh("(trap '' TERM; exec sleep 30) & echo $! > '" + (dir / "pid").string() + "'; echo begun; wait", options);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.stdout_tail, "begun\n");
    // The bound lies between the roughly 0.6 seconds of limit plus grace and the 30 seconds of the
    // sleep. A runner that waited for the pipes to close by themselves would miss it.
    EXPECT_LT(took, 5s);
    // $! is the id of the background subshell. Its exec turns it into sleep under the same id, and
    // an ignored signal stays ignored across exec, so this is the process that held out against
    // TERM.
    pid_t grandchild = std::stoi(test::read_file(dir / "pid"));
    EXPECT_TRUE(gone(grandchild));
}

TEST(ChildProcess, ProgramExitEndsRunningCommands) {
    // sh returns only when its command has ended, so it runs on a thread of its own while the test
    // thread calls for the end.
    auto running = std::async(std::launch::async, [] {
        ChildProcessOptions options;
        options.timeout = 60s;
        return sh("echo up; sleep 30", options);
    });
    // The command needs time to start, since the call below is about commands already running.
    std::this_thread::sleep_for(300ms);
    end_running_child_processes();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    auto r = running.get();
    // The status shows death by TERM, and timed_out stays false, so a caller can tell a program
    // exit from a command that was too slow.
    EXPECT_EQ(r.exit_status, -SIGTERM);
    EXPECT_FALSE(r.timed_out);
}

// The window ends with quick_exit while a download may run: the download ends with it.
TEST(ChildProcess, QuickExitEndsRunningCommands) {
    TempDir dir;
    // The script writes its id to a .tmp name and then renames it, so once this file exists its
    // content is complete. The file is also how the id gets from the death test's process back to
    // this one.
    const fs::path pid_file = dir / "pid";
    // The death test waits for its output pipe, which the command holds while it lives.
    auto started = std::chrono::steady_clock::now();
    // The block runs in a child process of the test, so end_program ends that child and not the
    // test run. The shell's exec keeps its id, so the noted id is that of the sleep.
    EXPECT_EXIT(
        {
            std::thread([&] { sh("echo $$ > '" + pid_file.string() + "'.tmp; mv '" + pid_file.string() +
                                 "'.tmp '" + pid_file.string() + "'; exec sleep 60"); })
                .detach();
            while (!fs::exists(pid_file)) std::this_thread::sleep_for(10ms);
            end_program(3);
        },
        ::testing::ExitedWithCode(3), "");
    // 30 seconds is half of the command's 60-second sleep, so the check fails if the death test
    // had to wait for the sleep to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the command outlived the program";
    ASSERT_TRUE(fs::exists(pid_file));
    EXPECT_TRUE(gone(std::stoi(test::read_file(pid_file))));
}

// Cancel of a download: the command and what it started end at once, not at the time-out.
TEST(ChildProcess, AStopFlagEndsTheCommand) {
    TempDir dir;
    Event stop;
    ChildProcessOptions options;
    options.timeout = 60s;
    options.stop_grace = 300ms;
    // The options hold only the address of the flag, so the flag must live until the run has
    // ended.
    options.stop_event = &stop;
    // The lambda refers to the locals above. The future of std::async waits in its destructor and,
    // being declared last, is destroyed first, so those locals outlast the run even if an
    // assertion leaves the test early.
    auto running = std::async(std::launch::async, [&] { return sh("echo up; exec sleep 30", options); });
    std::this_thread::sleep_for(300ms);
    stop.set();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    auto r = running.get();
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.stdout_tail, "up\n");
}

TEST(ChildProcess, MissingCommandCannotStart) {
    // A command that cannot be started is reported by an exception, not by an exit status that
    // could be confused with the command's own.
    EXPECT_THROW(run_child_process({"/nonexistent/tool", "-x"}, {}), std::system_error);
}

TEST(ChildProcess, FindExecutableOnASearchPath) {
    TempDir dir;
    test::write_file(dir / "a" / "tool", "#!/bin/sh\n");
    test::write_file(dir / "b" / "tool", "#!/bin/sh\n");
    test::write_file(dir / "c" / "plain", "not executable");
    fs::create_directories(dir / "d" / "dirtool");
    // Of the entries called tool, only the one in b is made executable, so the search has to pass
    // over a/tool and go on.
    chmod((dir / "b" / "tool").c_str(), 0755);
    // The double colon puts an empty entry between a and b. The search must get past it to find
    // b/tool.
    std::string path = (dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string() + ":" +
                       (dir / "d").string();
    EXPECT_EQ(find_executable("tool", path), dir / "b" / "tool");  // a/tool is not executable
    EXPECT_EQ(find_executable("plain", path), std::nullopt);
    EXPECT_EQ(find_executable("dirtool", path), std::nullopt);
    EXPECT_EQ(find_executable("tool", std::string()), std::nullopt);
    // Joined to the folder, this name would reach the executable b/tool, yet a name with a slash
    // in it finds nothing.
    EXPECT_EQ(find_executable("../b/tool", (dir / "a").string()), std::nullopt);
    EXPECT_EQ(find_executable("sh", std::string("/bin")), fs::path("/bin/sh"));
}

TEST(ChildProcess, Utf8Tail) {
    EXPECT_EQ(utf8_tail("abc", 5), "abc");
    EXPECT_EQ(utf8_tail("abcdef", 2), "ef");
    // The count is in characters, not bytes: each of these letters takes two bytes, so a tail of 2
    // is four bytes long and does not cut a letter in half.
    EXPECT_EQ(utf8_tail("xäöü", 2), "öü");
    EXPECT_EQ(utf8_tail("x€", 1), "€");
    EXPECT_EQ(utf8_tail("abc", 0), "");
}

}  // namespace
}  // namespace pelorn
