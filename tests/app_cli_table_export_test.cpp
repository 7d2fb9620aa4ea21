// The command-line mode's --votable and --parquet: the result file's rows, in its order,
// with the report's columns, read back by astropy and pyarrow.

#include <gtest/gtest.h>

#include "app/cli_entries.h"
#include "app/cli_mode.h"
#include "app/cli_result_file.h"
#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "model/json.h"
#include "model/raw_paths.h"
#include "report/parquet_table_writer.h"
#include "report/votable/votable_writer.h"
#include "tests/support/table_reader.h"
#include "tests/support/test_support.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Only the VOTable writer is handed in; --parquet works with just this, and the last test shows
// what --votable does without it.
const CliTableWriters kWriters{make_votable_table_writer};

// The index serves both the column list and the cells of each row. A missing key records a failure
// and returns 0, so the test goes on with the first column instead of stopping.
std::size_t column_of(const json& table, const std::string& key) {
    const json& cols = table["columns"];
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (cols[i]["name"] == key) return i;
    ADD_FAILURE() << "no column " << key;
    return 0;
}

// Each exported row holds its result-file row's objectId, and every column but "nr"
// holds a value somewhere (the report leaves empty columns out).
void expect_rows_of_result_file(const json& table, const Value& rows) {
    // A fatal check, because the loop below reads both lists at the same index.
    ASSERT_EQ(table["rows"].size(), rows.size());
    std::size_t object = column_of(table, "objectId");
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(table["rows"][i][object], std::string(rows.at(i).get("row").get("objectId").as_text()));
    for (std::size_t c = 0; c < table["columns"].size(); ++c) {
        if (table["columns"][c]["name"] == "nr") continue;
        // One non-null cell in any row is enough; a column with nulls only should not have been
        // exported.
        bool any = false;
        for (const json& row : table["rows"]) any = any || !row[c].is_null();
        EXPECT_TRUE(any) << table["columns"][c]["name"];
    }
    // Column metadata must survive the export too: ra_deg carries a UCD in both formats.
    EXPECT_NE(table["columns"][column_of(table, "ra_deg")]["ucd"], "");
}

TEST(CliTableExport, DataTransferFolderGoesToVotableAndParquetBesideTheResultFile) {
    PELORN_REQUIRE_FIXTURES();
    test::TempDir tmp;
    fs::path folder = test::fixtures_dir() / "ftransfer_lsst_2026-03-27_750709";
    // The folder "out" does not exist yet, so the export has to create it. The two export options
    // also use the separate and the joined spelling of a value.
    CliOptions o = parse_cli_args({"--save", (tmp / "r.json").string(), "--transfer-folder", folder.string(),
                                   "--votable", (tmp / "out" / "r.vot").string(),
                                   "--parquet=" + (tmp / "r.parquet").string()});
    ASSERT_EQ(run_cli(o, kWriters), 0);
    Value file = parse_json(test::read_file(tmp / "r.json"));
    for (const fs::path& p : {tmp / "out" / "r.vot", tmp / "r.parquet"}) {
        SCOPED_TRACE(p.string());
        json table = test::read_table_export(p);
        expect_rows_of_result_file(table, file.get("rows"));
        // The id must come through as a 64-bit integer and is compared as decimal text, so a digit
        // lost to rounding would show.
        std::size_t id = column_of(table, "diaSource.diaSourceId");
        EXPECT_EQ(table["columns"][id]["type"], "long");
        for (std::size_t i = 0; i < table["rows"].size(); ++i)
            EXPECT_EQ(table["rows"][i][id],
                      std::to_string(file.get("rows").at(i).get("raw_alert").get("diaSource").get("diaSourceId").as_int()));
    }
}

TEST(CliTableExport, StreamRowsGoOutInTheResultFileOrder) {
    PELORN_REQUIRE_FIXTURES();
    auto ztf = read_avro_file(test::fixtures_dir() / "ztf-transfer-avro" / "part-3-305711.avro");
    auto lsst = read_avro_file(test::fixtures_dir() / "lsst-transfer-avro" / "part-2-918301.avro");
    // ZTF stands first in this list, and its first record is what row 0 of each export is checked
    // against at the end.
    std::vector<CliSurveyResult> results(2);
    results[0].survey = "ztf";
    results[1].survey = "lsst";
    auto ztf_rows = std::make_shared<SpooledEntries>("ztf");
    for (const Value& a : ztf.records) ztf_rows->append(extract_alert_row(a, "fink_sso_ztf_candidates_ztf", "ztf"), a);
    auto lsst_rows = std::make_shared<SpooledEntries>("lsst");
    for (const Value& a : lsst.records) lsst_rows->append(extract_alert_row(a, "fink_sso_lsst", "lsst"), a);
    results[0].rows = ztf_rows;
    results[1].rows = lsst_rows;
    test::TempDir tmp;
    std::vector<std::string> errors;
    write_cli_result_files(tmp / "r.json", tmp / "r.html", "2026-01-01 00:00:00 UTC", Value(), results, errors,
                           {{tmp / "r.vot", make_votable_table_writer}, {tmp / "r.parquet", make_parquet_table_writer}});
    EXPECT_TRUE(errors.empty());
    Value file = parse_json(test::read_file(tmp / "r.json"));
    // The rows of both surveys go into one list, and each export must hold that same list as a
    // single table.
    ASSERT_EQ(file.get("rows").size(), ztf.records.size() + lsst.records.size());
    for (const fs::path& p : {tmp / "r.vot", tmp / "r.parquet"}) {
        SCOPED_TRACE(p.string());
        json table = test::read_table_export(p);
        expect_rows_of_result_file(table, file.get("rows"));
        std::size_t ra = column_of(table, "ra_deg");
        // stod must give back the very double of the alert, so the exported text needs enough
        // digits to survive the round trip.
        EXPECT_EQ(std::stod(table["rows"][0][ra].get<std::string>()), ztf.records[0].get("candidate").get("ra").as_float());
    }
}

TEST(CliTableExport, AnExportThatCannotBeWrittenFailsAfterTheResultFileAndReport) {
    PELORN_REQUIRE_FIXTURES();
    test::TempDir tmp;
    // "a-file" is a regular file, so nothing can be created beneath it. The Parquet path that runs
    // into it comes first on the command line, before the VOTable path that must still be written.
    test::write_file(tmp / "a-file", "x");
    fs::path folder = test::fixtures_dir() / "ftransfer_lsst_2026-03-27_750709";
    CliOptions o = parse_cli_args({"--save", (tmp / "r.json").string(), "--transfer-folder", folder.string(),
                                   "--parquet", (tmp / "a-file" / "r.parquet").string(), "--votable",
                                   (tmp / "r.vot").string()});
    // The exception leaves run_cli only once the other outputs are finished, which is what the
    // three checks after it rely on.
    EXPECT_THROW(run_cli(o, kWriters), std::runtime_error);
    EXPECT_TRUE(fs::exists(tmp / "r.json"));
    EXPECT_TRUE(fs::exists(tmp / "r.html"));
    EXPECT_TRUE(fs::exists(tmp / "r.vot"));  // the other export is not held up by it

    // Without a VOTable writer handed in, nothing runs.
    CliOptions v = parse_cli_args({"--save", (tmp / "v.json").string(), "--votable", (tmp / "v.vot").string(),
                                   "--transfer-folder", folder.string()});
    // The missing writer is noticed before any output is made, so not even v.json appears.
    EXPECT_THROW(run_cli(v), std::runtime_error);
    EXPECT_FALSE(fs::exists(tmp / "v.json"));
    EXPECT_NE(cli_help_text("pelorn").find("--votable VOTABLE"), std::string::npos);
    EXPECT_NE(cli_help_text("pelorn").find("--parquet PARQUET"), std::string::npos);
}

}  // namespace
}  // namespace pelorn
