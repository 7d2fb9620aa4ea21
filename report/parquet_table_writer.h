#pragma once
// The table export as a Parquet file, written with Arrow's Parquet writer: int64, double
// and UTF-8 string columns named by their keys, each field's description (the heading),
// UCD and unit in its metadata. Rows go out in row groups as they come, so a million
// rows never sit in memory at once; the file goes through the atomic writer.

#include <filesystem>
#include <memory>

#include "report/table_export.h"

namespace pelorn {

// Rows per row group: what the writer holds before passing rows on (a few tens of MB
// with a hundred raw columns).
inline constexpr std::size_t PARQUET_EXPORT_ROW_GROUP = 16384;

std::unique_ptr<TableExportSink> make_parquet_table_writer(const std::filesystem::path& target);

}  // namespace pelorn
