#pragma once
// Data Transfer folders on disk: finding the newest one in the project folder and
// reading a folder's Parquet files into records and table rows.
//
// A Data Transfer folder sits directly in the project folder, is named after its
// transfer topic ("ftransfer_lsst_..."), and directly holds "*.parquet" files. A folder
// the user picks may be anywhere; the same file rules apply.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/alert_row.h"
#include "model/event_flag.h"
#include "transfer/parquet_records.h"

namespace pelorn {

inline constexpr std::string_view DATA_TRANSFER_FOLDER_PREFIX = "ftransfer_lsst_";

// The "*.parquet" entries directly in `folder`, sorted by path. Names starting with "."
// are left out, as the shell's "*" does (such files are copies' resource forks, not data).
// Throws std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<std::filesystem::path> list_parquet_files(const std::filesystem::path& folder);

// The newest Data Transfer folder directly in `project_root` (latest modification time
// of the folder itself; on a tie the first in listing order), or `project_root` itself
// when there is none.
std::filesystem::path _latest_data_transfer_dir(const std::filesystem::path& project_root);

// The hint shown when the LSST live stream gave nothing.
std::string _latest_data_transfer_hint(const std::filesystem::path& project_root);

// "~" expanded, made absolute, links resolved.
std::filesystem::path resolve_user_folder(const std::filesystem::path& folder);

struct DataTransferLoadProgress {
    std::size_t files_done = 0;
    std::size_t files_total = 0;
    std::size_t records = 0;
};

// A folder read whole. records.size() == rows.size(); rows[i] was built from record i.
//
// The records stay in their files' Parquet form. `records.record(i, RecordDetail::for_rows)`
// is what the row preparation, filters and duplicate keys of the table need;
// `records.handle(i)` is what a table row keeps as its payload (the raw-data view and
// extra columns build the full record from it).
struct DataTransferFolder {
    std::filesystem::path folder;                  // absolute, links resolved
    std::string topic;                             // the folder's name
    std::vector<std::filesystem::path> files;      // the "*.parquet" files, in reading order
    DataTransferRecords records;
    std::vector<AlertRow> rows;
    std::vector<std::string> failures;             // "{file name}: {error}", in file order
    std::vector<std::string> non_empty_columns;    // top-level columns with values, first seen first
    bool stopped = false;                          // the stop flag ended the load before its last file
};

// One file of a folder as a streaming read hands it over. Its kept rows are
// rows[k], built from record record_rows[k] of `records` (in file order), with keys[k]
// when a row finisher gave keys.
struct DataTransferFileRows {
    std::size_t index = 0;                      // in the folder's file order
    std::filesystem::path file;
    ParquetRecordFile records;
    std::vector<AlertRow> rows;
    std::vector<std::string> keys;
    std::vector<std::uint32_t> record_rows;
    std::vector<std::string> non_empty_columns; // this file's columns with values
    std::string failure;                        // "{file name}: {error}" for a file that could not be read
};

// What a row finisher gets besides the row built.
struct DataTransferRowInputs {
    const ParquetRecordFile& file;
    std::size_t row;  // the record, in any detail, is `file.record(row, ...)`
    // The record's `finish_fields` (and the row's own fields) as its row form holds them,
    // read with the row; null when this file's schema puts a list or blob on one of them,
    // so only the row form itself tells.
    const RawAlert* fields = nullptr;
    const ObjectClassText* class_text = nullptr;  // the record's half of the class blob, when asked
};

// Called on the reading threads for every row of a file once the file is read: may
// rewrite the row, sets its key, and returns whether the row is kept. What it throws
// makes the whole file a failure, so it catches its own.
using DataTransferRowFinisher = std::function<bool(const DataTransferRowInputs& in, AlertRow& built, std::string& key)>;

// What the reader makes of each record's half of the class tests' blob for the finisher:
// nothing, its keyword matches, or those and its text.
enum class ClassTextRead { off, matched, matched_with_text };

struct DataTransferReadOptions {
    std::function<void(const DataTransferLoadProgress&)> progress;
    std::shared_ptr<Event> stop_event;
    DataTransferRowFinisher finish_row;  // used with each_file only
    // What the finisher reads of each record, decoded with its row instead of building the
    // record again: dotted fields, and the record's half of the class blob.
    std::vector<std::string> finish_fields;
    ClassTextRead finish_class_text = ClassTextRead::off;
    // With this, each file goes here as soon as it and those before it are read (file
    // order, on the calling thread) instead of into the result, whose records, rows,
    // failures and non_empty_columns then stay empty.
    std::function<void(DataTransferFileRows&&)> each_file;
};

// Reads every "*.parquet" file directly in `folder`. A file that cannot be opened, read
// or converted becomes a failure and the others still load; a file without columns is
// skipped. No Parquet file at all gives an empty `files` (the caller says so). Throws
// only when the folder itself cannot be listed, or what `progress` throws.
// A set `stop_event` ends the load early with `stopped`: what is kept are the files read
// whole before it, rows and records still in step.
DataTransferFolder read_data_transfer_folder(
    const std::filesystem::path& folder,
    const std::function<void(const DataTransferLoadProgress&)>& progress = {},
    std::shared_ptr<Event> stop_event = nullptr);
DataTransferFolder read_data_transfer_folder(const std::filesystem::path& folder, const DataTransferReadOptions& options);

}  // namespace pelorn
