#pragma once
// Helpers shared by the test programs.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace pelorn::test {

// The broker's sample alerts (tests/fixtures; SOURCES.md there says where each came from).
std::filesystem::path fixtures_dir();
bool have_fixtures();

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace pelorn::test

// Fails the current test when the broker samples are not there: a clone must carry them.
#define PELORN_REQUIRE_FIXTURES()                                                       \
    do {                                                                                \
        if (!::pelorn::test::have_fixtures())                                           \
            FAIL() << "broker samples not found at " << ::pelorn::test::fixtures_dir(); \
    } while (0)
