#pragma once
// Records of Parquet files: each file's bytes kept in memory, decoded into values on demand.
//
// A Data Transfer folder can hold a million records. As value trees they would take about
// twice the memory of Arrow's columns (a 16-byte value per float, a block per struct), and
// a full record with its history lists takes half a megabyte. Decoding every column of a
// file also costs several times what the table rows need. So a loaded file keeps its
// Parquet bytes (smaller than Arrow's columns), decodes only the fields the row builder
// reads while loading, and decodes a whole row group when a full record is asked for
// (the raw-data view, extra columns); recently decoded row groups are kept for a while,
// so walking all records decodes each group once.
//
// Arrow stays inside parquet_records.cpp; this header is cheap to include.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/object_class.h"
#include "model/value.h"

namespace arrow {
class Buffer;
}

namespace pelorn {

namespace detail {
struct ParquetFileData;
}

// How much of a record to build.
enum class RecordDetail : std::uint8_t {
    full,      // every column, as the raw-data view shows it
    for_rows,  // lists and byte blobs left absent: what row preparation, class tests and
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

// One record of a loaded file: a small handle (it keeps the file's bytes alive) that
// builds the record's value when asked.
class DataTransferRecord {
public:
    DataTransferRecord() = default;
    bool valid() const { return static_cast<bool>(file_); }
    // Throws std::runtime_error when the stored file cannot be decoded.
    RawAlert get(RecordDetail detail = RecordDetail::full) const;

private:
    friend class ParquetRecordFile;
    DataTransferRecord(std::shared_ptr<const detail::ParquetFileData> file, std::int64_t row)
        : file_(std::move(file)), row_(row) {}
    std::shared_ptr<const detail::ParquetFileData> file_;
    std::int64_t row_ = 0;
};

// What a file's row pass decodes for each row while the file is read.
struct RowPass {
    // The fields of each row's partial record: a mapping of all top-level columns where
    // only the named ones are filled (a struct may hold a member or two more). A name is a
    // top-level column ("diaSourceId", taken whole) or a member of a struct column
    // ("diaSource.ra").
    const std::vector<std::string>* fields = nullptr;
    // Also each row's half of the class tests' blob, exactly as its row form
    // (RecordDetail::for_rows) would give it, made from the columns without building it.
    bool class_text = false;
    bool class_text_kept = false;  // its text too, not only its keyword matches (tests)
    // Every row in row order; `class_text` is null unless asked for, and may be taken.
    std::function<void(const RawAlert& fields, ObjectClassText* class_text)> each_row;
};

// One Parquet file, held in memory.
class ParquetRecordFile {
public:
    ParquetRecordFile() = default;

    // Reads the file into memory and decodes the validity of every column (for
    // non_empty_columns). With `row_fields`, also decodes those fields and calls `each_row`
    // with every row's partial record, in row order: a mapping of all top-level columns
    // where only the named ones are filled (a struct may hold a member or two more). A name is a top-level column ("diaSourceId",
    // taken whole) or a member of a struct column ("diaSource.ra"). Throws
    // std::runtime_error with the reader's message when the file cannot be opened, read
    // or converted. A file whose schema has no columns reads as one without columns and rows.
    static ParquetRecordFile read(const std::filesystem::path& path, std::shared_ptr<ShapePool> shapes = nullptr,
                                  const std::vector<std::string>* row_fields = nullptr,
                                  const std::function<void(const RawAlert&)>& each_row = {});

    // The same for a file's bytes already in memory.
    static ParquetRecordFile from_bytes(std::string bytes, std::shared_ptr<ShapePool> shapes = nullptr,
                                        const std::vector<std::string>* row_fields = nullptr,
                                        const std::function<void(const RawAlert&)>& each_row = {});
    // The same with a row pass.
    static ParquetRecordFile read(const std::filesystem::path& path, std::shared_ptr<ShapePool> shapes,
                                  const RowPass& pass);
    static ParquetRecordFile from_bytes(std::string bytes, std::shared_ptr<ShapePool> shapes, const RowPass& pass);

    const std::vector<std::string>& column_names() const;
    std::size_t num_rows() const;
    // Columns with at least one value (null count below the row count), in column order.
    const std::vector<std::string>& non_empty_columns() const;
    // Bytes kept for this file.
    std::size_t stored_bytes() const;
    // Whether the dotted `paths` read the same values from a row pass's partial record
    // (with them among its fields) as from the record's row form: no list or blob lies on
    // or under any of them in this file's schema, and none reaches deeper than the partial
    // record's struct members.
    bool reads_as_row_form(const std::vector<std::string>& paths) const;

    // Record `row` (0 <= row < num_rows()): a mapping from column name to value, in
    // column order. Structs become mappings in field order, lists and fixed-size lists
    // lists, maps mappings keyed by the key's text, binary columns byte blobs, timestamps
    // date-times (UTC; zone-aware ones keep their fixed offset), dates and times texts,
    // dictionary columns their values; nulls are absent, 64-bit integers stay exact.
    // Decodes the row group holding it unless that is still at hand. Throws
    // std::runtime_error when the stored file cannot be decoded.
    RawAlert record(std::size_t row, RecordDetail detail = RecordDetail::full) const;
    DataTransferRecord handle(std::size_t row) const { return {data_, static_cast<std::int64_t>(row)}; }

private:
    static ParquetRecordFile from_buffer(std::shared_ptr<arrow::Buffer> bytes, std::shared_ptr<ShapePool> shapes,
                                         const RowPass& pass);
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
    std::size_t stored_bytes() const;
    const std::vector<ParquetRecordFile>& files() const { return files_; }

private:
    std::pair<const ParquetRecordFile*, std::size_t> locate(std::size_t index) const;
    std::vector<ParquetRecordFile> files_;
    std::vector<std::size_t> starts_;  // index of each file's first record
    std::size_t total_ = 0;
};

}  // namespace pelorn
