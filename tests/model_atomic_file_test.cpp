// Files written whole or not at all: the old file survives a failing or killed writer,
// and no temporary file is left behind.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/atomic_file.h"
#include "tests/support/test_support.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicFile, ReplacesWholeKeepsPermissionsAndCreatesFolders) {
    TempDir dir;
    const fs::path target = dir / "a" / "b" / "result.json";
    write_file_atomically(target, "first");
    EXPECT_EQ(test::read_file(target), "first");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    ::chmod(target.c_str(), 0640);
    AtomicFileWriter writer(target);
    writer.write("sec");
    writer.write("ond");
    EXPECT_EQ(test::read_file(target), "first") << "nothing shows before commit";
    writer.commit();
    EXPECT_EQ(test::read_file(target), "second");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"result.json"});

    {
        AtomicFileWriter abandoned(target);
        abandoned.write("never committed");
    }
    EXPECT_EQ(test::read_file(target), "second");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"result.json"});
}

TEST(AtomicFile, FailuresThrowWithThePathAndLeaveTheOldFile) {
    TempDir dir;
    // A folder in the way of the file, and a file in the way of a folder.
    fs::create_directories(dir / "taken.html");
    try {
        write_file_atomically(dir / "taken.html", "x");
        ADD_FAILURE() << "no failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::is_a_directory);
        EXPECT_EQ(e.path1(), dir / "taken.html");
    }
    test::write_file(dir / "file", "kept");
    EXPECT_THROW(write_file_atomically(dir / "file" / "x.json", "x"), std::runtime_error);
    EXPECT_EQ(test::read_file(dir / "file"), "kept");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "taken.html"}));

    // A write that fails half-way (the file size limit; the process must not die of
    // SIGXFSZ): the old file stays, nothing else is left. Run in a child, as the limit
    // is process-wide.
    const fs::path target = dir / "big.json";
    test::write_file(target, "old");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            write_file_atomically(target, std::string(64 * 1024, 'n'));
        } catch (const fs::filesystem_error& e) {
            _exit(e.code() == std::errc::file_too_large ? 0 : 2);
        } catch (...) {
            _exit(3);
        }
        _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "0: failed as it should; 4: the write passed the limit";
    EXPECT_EQ(test::read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"big.json", "file", "taken.html"}));
}

// A writer killed mid-write (a crash, a kill -9): the old file is intact and no
// temporary file is left.
TEST(AtomicFile, AWriterKilledMidWriteLeavesTheOldFile) {
    TempDir dir;
    const fs::path target = dir / "settings.json";
    test::write_file(target, "old settings");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        AtomicFileWriter writer(target);
        writer.write(std::string(1 << 20, 'x'));
        (void)!::write(ready[1], "w", 1);  // half written: kill me now
        for (;;) {
            writer.write("more");
            ::usleep(1000);
        }
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(test::read_file(target), "old settings");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace pelorn
