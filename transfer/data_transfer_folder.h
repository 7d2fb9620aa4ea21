#pragma once
// Data Transfer folders on disk: finding the newest one in the project folder and
// reading a folder's Parquet files into records and table rows.
//
// A Data Transfer folder sits directly in the project folder, is named after its
// transfer topic ("ftransfer_lsst_..."), and directly holds "*.parquet" files. A folder
// the user picks may be anywhere; the same file rules apply.

#include <cstddef>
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

// What the row builder (extract_data_transfer_row, with the observation time of
// _extract_alert_utc) reads of a record: top-level columns taken whole, and members of
// struct columns. A folder is loaded by decoding only these; whole records are decoded
// when asked for. Keep in step with the row builder.
inline const std::vector<std::string> DATA_TRANSFER_ROW_FIELDS{
    "diaSourceId", "ssObjectId", "ra", "dec", "scienceFlux", "midpointMjdTai", "time", "obstime", "timestamp", "ts",
    "date", "unpacked_primary_provisional_designation", "packed_primary_provisional_designation", "trailLength",
    "trail_length", "exposureTime", "tns_type_recomputed",
    "diaSource.diaSourceId", "diaSource.ra", "diaSource.dec", "diaSource.mag", "diaSource.psfMag", "diaSource.psfFlux",
    "diaSource.trailLength", "diaSource.trail_length", "diaSource.exposureTime", "diaSource.midpointMjdTai",
    "ssSource.designation", "ssSource.ssObjectId", "ssSource.ephVmag",
    "mpc_orbits.designation", "mpc_orbits.unpacked_primary_provisional_designation", "mpc_orbits.ssObjectId",
    "xm.simbad_otype", "xm.tns_type", "pred.is_sso", "pred.main_label_crossmatch",
    "visitInfo.exposureTime", "candidate.trailLength"};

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

}  // namespace pelorn
