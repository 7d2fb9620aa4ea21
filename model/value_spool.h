#pragma once
// Values parked in a temporary file and read back by index, exactly as they were: every
// kind keeps its kind (blobs stay blobs, date-times keep their zone, floats their bits),
// which a JSON round trip would not give.
//
// The command line holds its stream results here between the two places the result
// file lists them, so a long query never keeps every alert in memory. The file is
// unlinked as soon as it is made: nothing is left behind, whatever ends the process.
// Memory kept per value is one offset; mapping key lists are kept once per distinct list
// (read-back mappings share them, as decoded ones do).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/value.h"

namespace pelorn {

class ValueSpool {
public:
    // Makes the file in `folder` (the system's temporary folder by default). Throws
    // std::filesystem::filesystem_error when it cannot.
    explicit ValueSpool(const std::filesystem::path& folder = {});
    ~ValueSpool();
    ValueSpool(const ValueSpool&) = delete;
    ValueSpool& operator=(const ValueSpool&) = delete;

    // Appends `v`; its index is the count before. Throws filesystem_error when the file
    // cannot be written (a full disk).
    void append(const Value& v);
    std::size_t size() const { return offsets_.size(); }
    // Value `index` as appended. Reading in index order reads the file sequentially.
    // Throws std::out_of_range for a bad index, filesystem_error when the file cannot be
    // read.
    Value get(std::size_t index) const;
    // Bytes in the file.
    std::uint64_t file_bytes() const { return end_; }

private:
    void encode(const Value& v);
    std::uint32_t shape_id(const ShapeRef& shape);
    void flush_writes();
    void read_at(std::uint64_t offset, std::size_t n) const;

    int fd_ = -1;
    std::vector<std::uint64_t> offsets_;  // start of each value; the next start ends it
    std::uint64_t end_ = 0;               // bytes appended so far
    std::uint64_t written_ = 0;           // bytes of them in the file
    std::string pending_;                 // appended, not yet in the file

    std::vector<ShapeRef> shapes_;
    std::unordered_map<std::string, std::uint32_t> shape_by_keys_;
    // A cache in front of shape_by_keys_; each entry keeps its shape alive, so an address
    // is never taken for another key list.
    std::unordered_map<const Shape*, std::pair<ShapeRef, std::uint32_t>> shape_by_address_;

    mutable std::string window_;  // file bytes from window_start_ on, for sequential reads
    mutable std::uint64_t window_start_ = 0;
};

}  // namespace pelorn
