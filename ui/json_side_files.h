#pragma once
// JSON and JSONL files under the project folder as sources of raw column names. The scan
// is bounded everywhere (files, bytes, lines, paths, array elements) and parses as a
// stream, so a large file costs only the part read before a limit stops it.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace pelorn {

inline constexpr std::size_t JSON_SIDE_FILE_LIMIT = 300;
inline constexpr std::uintmax_t JSON_SIDE_FILE_MAX_BYTES = 52428800;
inline constexpr std::size_t JSONL_LINE_LIMIT = 100;
inline constexpr std::size_t JSON_SIDE_PATH_LIMIT = 1200;
inline constexpr std::size_t JSON_ARRAY_ELEMENT_LIMIT = 25;
// Folders (any depth, any letter case) whose files are never column sources; ".cache"
// is where the build tooling keeps its cache.
inline const std::vector<std::string> JSON_SIDE_SKIPPED_FOLDERS{"dist", "build", "assets", "backups", ".cache"};
// The program's own folders directly in the project folder (settings file, log, reports);
// any folder holding a CMakeCache.txt (a build tree of another name) is skipped as well.
inline const std::vector<std::string> JSON_SIDE_OWN_FOLDERS{"settings", "logs", "reports"};

// "*.json" then "*.jsonl" files below `root` (folder links not followed), without those
// below a skipped folder, the program's own folders or a build tree, or larger than
// 50 MiB, sorted by path, the first 300.
std::vector<std::filesystem::path> _iter_json_column_files(const std::filesystem::path& root,
                                                           const std::atomic<bool>* stop = nullptr);

// Dotted paths of the scalar values in one file: members joined by ".", array elements
// (the first 25) under the array's own path. A JSONL file contributes its first 100
// lines; a value that does not parse contributes nothing. At most `limit` paths.
std::set<std::string> _discover_json_scalar_paths(const std::filesystem::path& file,
                                                  std::size_t limit = JSON_SIDE_PATH_LIMIT,
                                                  const std::atomic<bool>* stop = nullptr);

}  // namespace pelorn
