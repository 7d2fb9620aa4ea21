/*
 * Mounts a tmpfs of a chosen size over a temporary folder, so that a test meets the kernel's own
 * "no space" and "read-only" errors. The TempDir member sets the order: it exists before the
 * constructor mounts on it, and it deletes its folder only after the destructor has unmounted.
 * fill() takes up the free space and remove_filler() gives it back.
 */
#include "tests/support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace pelorn::test {

namespace {
constexpr const char* kFiller = ".filler";

std::string options(std::size_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0755"; }
}  // namespace

SmallDisk::SmallDisk(std::size_t bytes) : bytes_(bytes) {
    if (::mount("pelorn-test", dir_.path().c_str(), "tmpfs", 0, options(bytes).c_str()) != 0)
        throw std::runtime_error("cannot mount a " + std::to_string(bytes) + "-byte tmpfs on " + dir_.path().string() +
                                 ": " + std::strerror(errno) +
                                 " (these tests need root, or CAP_SYS_ADMIN, to mount a small file system)");
}

// MNT_DETACH takes the mount out of the tree even while a file on it is still open, so the folder
// can be deleted next.
SmallDisk::~SmallDisk() {
    ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
    int fd = ::open((dir_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(std::string("cannot make the filler: ") + std::strerror(errno));
    std::vector<char> block(4096, 'f');
    // Whole pages first, then single bytes into whatever is left.
    for (std::size_t size : {block.size(), std::size_t{1}})
        while (::write(fd, block.data(), size) > 0) {
        }
    // Kept before close(), which may overwrite errno. The last failed write ended the loops, and
    // only "no space left" means the disk is full.
    const int err = errno;
    ::close(fd);
    if (err != ENOSPC) throw std::runtime_error(std::string("filling the disk ended with: ") + std::strerror(err));
}

void SmallDisk::remove_filler() { std::filesystem::remove(dir_ / kFiller); }

void SmallDisk::set_read_only(bool read_only) {
    unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    if (::mount("pelorn-test", dir_.path().c_str(), "tmpfs", flags, options(bytes_).c_str()) != 0)
        throw std::runtime_error(std::string("cannot remount the small disk: ") + std::strerror(errno));
}

}  // namespace pelorn::test
