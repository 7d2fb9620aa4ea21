/*
 * Hands an export to a Python script through the shell, lets it print JSON into a file beside the
 * export, and parses that. A missing interpreter or a non-zero exit marks the test as failed and
 * returns a table with empty "columns" and "rows", so callers can still look up both keys.
 */
#include "tests/support/table_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

namespace pelorn::test {

namespace fs = std::filesystem;

nlohmann::json read_table_export(const fs::path& file) {
    // Where the build was configured to find it (tests may point HOME elsewhere).
    const fs::path python = PELORN_TABLE_READERS_PYTHON;
    const nlohmann::json empty = {{"columns", nlohmann::json::array()}, {"rows", nlohmann::json::array()}};
    if (!fs::exists(python)) {
        ADD_FAILURE() << "no table readers at " << python << " (run scripts/setup --tests)";
        return empty;
    }
    fs::path out = file.string() + ".read.json", err = file.string() + ".read.err";
    // The quotes keep paths with spaces whole. Errors get their own file, apart from the JSON.
    std::string command = "'" + python.string() + "' '" PELORN_SOURCE_DIR "/tests/tools/read_table_export.py' '" +
                          file.string() + "' > '" + out.string() + "' 2> '" + err.string() + "'";
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "the reader failed on " << file << ":\n" << read_file(err);
        return empty;
    }
    return nlohmann::json::parse(read_file(out));
}

}  // namespace pelorn::test
