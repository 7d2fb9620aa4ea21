// Runs the real program binary and checks what a user sees on the command line.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

// status is -1 where there is no exit code: the shell could not be started or did not end
// normally.
struct ProgramRun {
    int status;
    std::string out;
};

ProgramRun run_pelorn(const std::string& args) {
    // The shell splits args into words, so "--limit x" arrives as two arguments; 2>&1 joins the
    // error output to the text read, where the usage and error lines are looked for.
    std::string cmd = std::string(PELORN_BINARY_DIR) + "/pelorn " + args + " 2>&1";
    ProgramRun r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
    // The loop above has read to the end of the output, so the program is not stuck on a full pipe
    // while pclose waits for it.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(Program, HelpListsEveryOptionAndEndsWithZero) {
    for (const char* args : {"--help", "-h", "--days 3 --help"}) {
        ProgramRun r = run_pelorn(args);
        EXPECT_EQ(r.status, 0) << args;
        for (const char* opt : {"--save", "--survey", "--limit", "--days-back", "--ztf-topic", "--lsst-topic",
                                "--ztf-server", "--lsst-server", "--html-report", "--no-asteroid-only"})
            EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    }
}

TEST(Program, MalformedCommandLinesEndWithTwoAndNoWindow) {
    // No --save: the window would open if the parser let these through.
    for (const char* args : {"--limit x", "--survey moon", "--limit", "--bogus", "--days-back 1.5"}) {
        ProgramRun r = run_pelorn(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.out.find("usage:"), std::string::npos) << args;
        EXPECT_NE(r.out.find("error:"), std::string::npos) << args;
    }
}

}  // namespace
