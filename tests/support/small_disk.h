#pragma once
// A folder on a small file system of its own (a tmpfs mounted by the test, which runs as
// root here and in CI): it fills up for real, and it can be made read-only. Throws with
// a clear message when the mount is not permitted, so the test fails rather than skips.

#include <cstddef>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace pelorn::test {

class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

    // Writes a filler file until the file system has no room left; remove() gives it back.
    void fill();
    void remove_filler();
    void set_read_only(bool read_only);

private:
    TempDir dir_;
    std::size_t bytes_;
};

}  // namespace pelorn::test
