#pragma once
// Records of Parquet files, kept in Arrow's columnar form and built as values on demand.
//
// A Data Transfer folder can hold a million records. As value trees they would take
// several times the memory of Arrow's own columns (a 16-byte value per float, a block
// per struct), and a full record with its history lists takes megabytes. So a loaded
// file keeps its Arrow table and builds a record's `RawAlert` only when asked: once
// while rows are made, then whenever the raw-data view or an extra column needs it.
//
// Arrow stays inside parquet_records.cpp; this header is cheap to include.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/value.h"

namespace pelorn {

namespace detail {
struct ParquetFileData;
}

// How much of a record to build.
enum class RecordDetail : std::uint8_t {
    full,      // every column, as the raw-data view shows it
    for_rows,  // lists and byte blobs left absent: what the row builder, class tests and
               // duplicate keys read (they never look inside lists or blobs)
};

// Key lists shared by the records of all files of one load, so that records built from
// different files share their shapes too. Thread-safe.
class ShapePool {
public:
    ShapeRef get(const std::vector<std::string>& keys);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, ShapeRef> shapes_;
};

// One record of a loaded file: a small handle (it keeps the file's columns alive) that
// builds the record's value when asked.
class DataTransferRecord {
public:
    DataTransferRecord() = default;
    bool valid() const { return static_cast<bool>(file_); }
    RawAlert get(RecordDetail detail = RecordDetail::full) const;

private:
    friend class ParquetRecordFile;
    DataTransferRecord(std::shared_ptr<const detail::ParquetFileData> file, std::int64_t row)
        : file_(std::move(file)), row_(row) {}
    std::shared_ptr<const detail::ParquetFileData> file_;
    std::int64_t row_ = 0;
};

// One Parquet file, read whole into memory.
class ParquetRecordFile {
public:
    ParquetRecordFile() = default;

    // Reads every column of every row. Throws std::runtime_error with the reader's
    // message when the file cannot be opened or read, or holds a type that cannot be
    // turned into values. A file whose schema has no columns reads as one without
    // columns and rows.
    static ParquetRecordFile read(const std::filesystem::path& path, ShapePool* shapes = nullptr);

    const std::vector<std::string>& column_names() const;
    std::size_t num_rows() const;
    // Columns with at least one value (null count below the row count), in column order.
    std::vector<std::string> non_empty_columns() const;
    // Bytes of the Arrow buffers the file keeps.
    std::size_t arrow_bytes() const;

    // Record `row` (0 <= row < num_rows()): a mapping from column name to value, in
    // column order. Structs become mappings in field order, lists and fixed-size lists
    // lists, maps mappings keyed by the key's text, binary columns byte blobs, timestamps
    // date-times (UTC; zone-aware ones keep their fixed offset), dates and times texts,
    // dictionary columns their values; nulls are absent, 64-bit integers stay exact.
    // Throws std::runtime_error when a value cannot be converted.
    RawAlert record(std::size_t row, RecordDetail detail = RecordDetail::full) const;
    DataTransferRecord handle(std::size_t row) const { return {data_, static_cast<std::int64_t>(row)}; }

private:
    std::shared_ptr<const detail::ParquetFileData> data_;
};

// The records of several files, numbered across them in file order.
class DataTransferRecords {
public:
    void append(ParquetRecordFile file);
    std::size_t size() const { return total_; }
    bool empty() const { return total_ == 0; }
    RawAlert record(std::size_t index, RecordDetail detail = RecordDetail::full) const;
    DataTransferRecord handle(std::size_t index) const;
    std::size_t arrow_bytes() const;
    const std::vector<ParquetRecordFile>& files() const { return files_; }

private:
    std::pair<const ParquetRecordFile*, std::size_t> locate(std::size_t index) const;
    std::vector<ParquetRecordFile> files_;
    std::vector<std::size_t> starts_;  // index of each file's first record
    std::size_t total_ = 0;
};

}  // namespace pelorn
