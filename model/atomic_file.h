#pragma once
// Files that must never be half-written (the result file, reports, settings, exports) go
// through a temporary file in the same folder that replaces the target only once it is
// complete and on disk. A crash, a full disk or a kill mid-write leaves the old file or
// the new one, never a torn one.
//
// Failures throw std::filesystem::filesystem_error (a std::runtime_error) carrying the
// path and the system's error code.

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace pelorn {

// Writes `content` to `target` atomically, creating missing folders. Throws
// std::filesystem_error (a std::runtime_error) with the path and the system's reason on
// failure; the temporary file is then removed and
// the old target, if any, is untouched.
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

// The same for files written piece by piece.
class AtomicFileWriter {
public:
    // Creates missing folders and opens the temporary file beside `target`. Throws
    // std::runtime_error when it cannot.
    explicit AtomicFileWriter(std::filesystem::path target);
    // Without commit() the temporary file is removed and the target is untouched.
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Throws std::runtime_error when the bytes cannot be written.
    void write(std::string_view bytes);
    // Flushes, syncs and renames onto the target. Throws std::runtime_error on failure
    // (the temporary file is removed).
    void commit();

    const std::filesystem::path& target() const { return target_; }

private:
    std::filesystem::path temporary_name() const;  // a mkstemp pattern beside the target
    void discard() noexcept;
    std::filesystem::path target_;
    std::filesystem::path temp_;  // empty while the file has no name
    int fd_ = -1;
};

}  // namespace pelorn
