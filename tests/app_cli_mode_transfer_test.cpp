// The command-line mode with a Data Transfer folder instead of the stream queries.

#include <gtest/gtest.h>

#include "app/cli_mode.h"
#include "model/json.h"
#include "tests/support/test_support.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;

// Goes through the real argument parser, so both tests also cover how the flags are read. No
// --html-report is passed, so the report is expected beside the save path with its extension
// changed: r.json gives r.html.
CliOptions options_for(const fs::path& save, const std::string& folder) {
    CliOptions o = parse_cli_args({"--save", save.string(), "--transfer-folder", folder, "--limit", "3"});
    return o;
}

TEST(CliTransferFolder, WritesTheFolderRowsAsOneLsstResult) {
    PELORN_REQUIRE_FIXTURES();
    test::TempDir tmp;
    fs::path folder = test::fixtures_dir() / "ftransfer_lsst_2026-03-27_750709";
    // Runs in this process and needs no broker. A non-zero status stops the test here, before it
    // reads a result file that may not exist.
    ASSERT_EQ(run_cli(options_for(tmp / "r.json", folder.string())), 0);
    Value file = parse_json(test::read_file(tmp / "r.json"));
    const Value& results = file.get("results");
    // No --survey is given, yet one result is expected: the folder takes the place of both stream
    // queries.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.at(0).get("survey").as_text(), "lsst");
    // The folder's last path component stands in for the topic name, here and in each row below,
    // not the full path.
    EXPECT_EQ(results.at(0).get("topics").at(0).as_text(), "ftransfer_lsst_2026-03-27_750709");
    EXPECT_EQ(results.at(0).get("collected").as_int(), 3);
    EXPECT_EQ(file.get("config").get("limit").as_int(), 3);  // kept as given, not applied
    const Value& rows = file.get("rows");
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows.at(i).get("survey").as_text(), "lsst");
        EXPECT_EQ(rows.at(i).get("row").get("topic").as_text(), "ftransfer_lsst_2026-03-27_750709");
        EXPECT_TRUE(rows.at(i).get("raw_alert").get("diaSourceId").is_int());
    }
    EXPECT_TRUE(fs::exists(tmp / "r.html"));
}

TEST(CliTransferFolder, BadFoldersAndFilesAreErrorsButTheFilesAreWritten) {
    test::TempDir tmp;
    fs::create_directories(tmp / "empty");
    // The name matches *.parquet, so this folder gets past the file search and fails only when the
    // content is read.
    test::write_file(tmp / "broken" / "part-1.parquet", "not parquet at all");
    test::write_file(tmp / "a-file", "x");
    struct Case {
        std::string folder;
        std::string error_part;
    };
    // "a-file" exists but is no directory and "missing" is never created; both must give the same
    // message. For "broken" the error has to name the file that failed.
    for (const Case& c : {Case{(tmp / "empty").string(), "No *.parquet files"},
                          Case{(tmp / "a-file").string(), "Not a Data Transfer folder"},
                          Case{(tmp / "missing").string(), "Not a Data Transfer folder"},
                          Case{(tmp / "broken").string(), "part-1.parquet: "}}) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(run_cli(options_for(tmp / "out.json", c.folder)), 1);
        Value file = parse_json(test::read_file(tmp / "out.json"));
        // Exactly one error per run, though all four cases save to the same path: errors do not
        // pile up from one run to the next.
        ASSERT_EQ(file.get("errors").size(), 1u);
        EXPECT_NE(file.get("errors").at(0).as_text().find(c.error_part), std::string::npos)
            << file.get("errors").at(0).as_text();
        // The failed folder still gets a result entry, and its first message repeats the top-level
        // error word for word.
        EXPECT_EQ(file.get("results").at(0).get("messages").at(0).as_text(), file.get("errors").at(0).as_text());
        EXPECT_TRUE(fs::exists(tmp / "out.html"));
    }
}

}  // namespace
}  // namespace pelorn
