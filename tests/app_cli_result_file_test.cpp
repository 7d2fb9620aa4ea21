// The command-line result file and report, written entry by entry: the same bytes as the
// whole document, stream entries spooled and read back, Data Transfer records decoded
// again, a failing record left out and listed, a failing write leaving the old file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <regex>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "app/cli_entries.h"
#include "app/cli_mode.h"
#include "app/cli_result_file.h"
#include "model/avro_decoder.h"
#include "model/json.h"
#include "report/html_report.h"
#include "tests/support/test_support.h"
#include "tests/support/value_literals.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using test::T;

// Passed both to the writer and to the expected documents, so generated_utc cannot differ between
// the two sides of a byte comparison.
constexpr std::string_view kGenerated = "2026-12-15 08:00:00 UTC";

Value texts(const std::vector<std::string>& items) {
    ListBuilder l;
    for (const auto& s : items) l.push(T(s));
    return l.build();
}

// What the report's summary line holds besides its time.
std::string without_time(const std::string& html) {
    // The class [^|]* stops at the first bar, so a line such as "Generated 2026-12-15 08:00:00 UTC
    // | 4 rows |" becomes "Generated | 4 rows |" and the row count is still compared.
    return std::regex_replace(html, std::regex("Generated [^|]*\\|"), "Generated |");
}

// directory_iterator gives the names in no fixed order, so they are sorted before a test compares
// them with a literal list. Comparing the whole folder also catches a temporary file left behind.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CliResultFile, StreamedFilesEqualTheWholeDocuments) {
    PELORN_REQUIRE_FIXTURES();
    // Real alerts with their cutouts (several MB as JSON, so the files go out in many
    // pieces), and values without a JSON form of their own.
    auto ztf_alerts = read_avro_file(test::fixtures_dir() / "ztf-transfer-avro" / "part-3-305711.avro").records;
    ASSERT_GE(ztf_alerts.size(), 20u);
    std::vector<ReportEntry> ztf;
    for (const Value& alert : ztf_alerts) ztf.push_back({extract_alert_row(alert, "fink_sso_ztf", "ztf"), alert, "ztf"});
    AlertRow odd_row(make_map({{"objectId", T("caf\u00e9 <b>")}, {"mag", T("")}}));
    Value odd_alert = make_map({{"candidate", make_map({{"ra", Value::real(NAN)}, {"magpsf", Value::real(-0.0)}})},
                                {"when", Value::datetime({1774177612000123, true, 60})},
                                {"blob", Value::bytes("it's \"q\"\n\x01")},
                                {"deep", make_list({make_list({make_map({{"k", Value::integer(-1)}})})})}});
    ztf.push_back({odd_row, odd_alert, "ztf"});

    // The spool gets the same entries in the same order as ztf, which stays in memory as the
    // reference for both comparisons below.
    auto spooled = std::make_shared<SpooledEntries>("ztf");
    for (const ReportEntry& e : ztf) spooled->append(e.row, e.raw_alert);

    std::vector<CliSurveyResult> results(2);
    const auto n = static_cast<std::int64_t>(ztf.size());
    results[0] = {"ztf", {"fink_sso_ztf"}, spooled, {"Polling ...", "Done."}, n, n, false};
    // A survey that failed has no spool at all: rows is null, and the file must still hold an
    // empty list for it, as the expected value below spells out.
    results[1] = {"lsst", {"lsst_a", "lsst_b"}, nullptr, {"Unknown topic or partition"}, 0, 0, true};
    std::vector<std::string> errors{"Unknown topic or partition"};
    Value config = make_map({{"surveys", texts({"ztf", "lsst"})}, {"limit", Value::integer(0)}});

    test::TempDir dir;
    write_cli_result_files(dir / "r.json", dir / "r.html", kGenerated, config, results, errors);

    // The whole document, as the file would be built in memory.
    ListBuilder rows;
    for (const ReportEntry& e : ztf) rows.push(cli_entry_value(e));
    Value all_rows = rows.build();
    auto result = [&](const CliSurveyResult& r, const Value& entries) {
        return make_map({{"survey", T(r.survey)},
                         {"topics", texts(r.topics)},
                         {"rows", entries},
                         {"messages", texts(r.messages)},
                         {"collected", Value::integer(r.collected)},
                         {"reported", Value::integer(r.reported)},
                         {"error", Value::boolean(r.error)}});
    };
    // all_rows stands twice, under its survey and in the top-level list; the second survey adds
    // nothing to the latter.
    Value whole = make_map({{"generated_utc", T(kGenerated)},
                            {"config", config},
                            {"results", make_list({result(results[0], all_rows), result(results[1], make_list({}))})},
                            {"rows", all_rows},
                            {"errors", texts(errors)}});
    std::string file = test::read_file(dir / "r.json");
    // Guards the comparison itself: unless the file is longer than two pieces, the joins between
    // pieces would go untested.
    EXPECT_GT(file.size(), 2u * REPORT_PIECE_BYTES);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both documents of several MB on a
    // mismatch.
    EXPECT_TRUE(file == to_result_file_json(whole)) << "the streamed result file differs from the whole document";
    // Spooled entries come back as they went in: the blob is still a blob in the report.
    EXPECT_TRUE(without_time(test::read_file(dir / "r.html")) ==
                without_time(render_html_report(ztf, standard_column_keys(), kGenerated)))
        << "the streamed report differs from the one built in memory";
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"r.html", "r.json"}));
}

// "blocker" is a regular file, so no folder can exist at the report's parent path and writing the
// report throws. The result file goes out before the report, so it must already be complete and
// stay in place.
TEST(CliResultFile, AReportThatCannotBeWrittenLeavesTheResultFile) {
    test::TempDir dir;
    test::write_file(dir / "blocker", "a file, not a folder");
    std::vector<CliSurveyResult> results(1);
    auto spooled = std::make_shared<SpooledEntries>("ztf");
    spooled->append(AlertRow(make_map({{"objectId", T("ZTF1")}})), make_map({}));
    results[0] = {"ztf", {"t"}, spooled, {}, 1, 1, false};
    std::vector<std::string> errors;
    EXPECT_THROW(write_cli_result_files(dir / "r.json", dir / "blocker" / "r.html", kGenerated, make_map({}), results,
                                        errors),
                 fs::filesystem_error);
    Value file = parse_json(test::read_file(dir / "r.json"));
    EXPECT_EQ(file.get("rows").at(0).get("row").get("objectId"), T("ZTF1"));
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"blocker", "r.json"}));
}

// A Data Transfer file of three row groups whose second group's "extra.b" pages are
// damaged: loading reads only the row fields (and the first leaf of each column), so the
// damage shows when the two records of that group are decoded in full.
void write_damaged_transfer_file(const fs::path& path) {
    arrow::Int64Builder ids, a;
    arrow::DoubleBuilder ra;
    arrow::StringBuilder b;
    for (int i = 0; i < 6; ++i) {
        // The ids lie above 2^53, where neighbouring doubles are 32 apart here: all six would
        // collapse to 170000000000000000 if a step carried them as floating point.
        ASSERT_TRUE(ids.Append(170000000000000000LL + i).ok());
        ASSERT_TRUE(ra.Append(10.0 + i).ok());
        ASSERT_TRUE(a.Append(i).ok());
        ASSERT_TRUE(b.Append("text of record " + std::to_string(i)).ok());
    }
    auto ra_array = ra.Finish().ValueOrDie();
    auto dia = arrow::StructArray::Make({ra_array}, {arrow::field("ra", arrow::float64())}).ValueOrDie();
    auto extra = arrow::StructArray::Make({a.Finish().ValueOrDie(), b.Finish().ValueOrDie()},
                                          {arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())})
                     .ValueOrDie();
    auto schema = arrow::schema({arrow::field("diaSourceId", arrow::int64()), arrow::field("diaSource", dia->type()),
                                 arrow::field("extra", extra->type())});
    auto table = arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), dia, extra});
    // Without a dictionary page the chunk starts with a data page that holds the texts themselves,
    // which is the one damaged below.
    auto props = parquet::WriterProperties::Builder().disable_dictionary()->build();
    {
        auto out = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
        // At most 2 rows go into a group, so the six rows make three groups, and group 1 holds i =
        // 2 and 3.
        ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 2, props).ok());
        ASSERT_TRUE(out->Close().ok());
    }
    auto meta = parquet::ParquetFileReader::OpenFile(path.string())->metadata();
    ASSERT_EQ(meta->num_row_groups(), 3);
    auto chunk = meta->RowGroup(1)->ColumnChunk(3);  // leaves: diaSourceId, diaSource.ra, extra.a, extra.b
    ASSERT_EQ(chunk->path_in_schema()->ToDotString(), "extra.b");
    // Opening for both reading and writing keeps the existing bytes; std::ios::out alone would
    // empty the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // The offset points at the header of the first data page. Overwriting its first eight bytes
    // makes that page unreadable, while the footer and the other columns and groups stay intact,
    // so the file still opens and its rows can be listed.
    f.seekp(chunk->data_page_offset());
    f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
}

TEST(CliResultFile, ARecordThatFailsToDecodeIsListedAndTheRestWritten) {
    test::TempDir dir;
    fs::path folder = dir / "ftransfer_lsst_damaged";
    fs::create_directories(folder);
    write_damaged_transfer_file(folder / "part-1.parquet");
    CliOptions options = parse_cli_args({"--save", (dir / "r.json").string(), "--transfer-folder", folder.string()});
    // Status 1 reports the two lost records, though the result file and the report are written.
    EXPECT_EQ(run_cli(options), 1);

    Value file = parse_json(test::read_file(dir / "r.json"));
    const Value& result = file.get("results").at(0);
    const Value& rows = file.get("rows");
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < rows.size(); ++i) ids.push_back(rows.at(i).get("raw_alert").get("diaSourceId").as_int());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{170000000000000000LL, 170000000000000001LL, 170000000000000004LL,
                                              170000000000000005LL}));
    EXPECT_EQ(result.get("rows"), rows);  // both lists hold the same entries
    // Entry 3 is record 5, from the group after the damaged one; its text shows that the failure
    // did not stop "extra.b" from being decoded further on.
    EXPECT_EQ(rows.at(3).get("raw_alert").get("extra").get("b"), T("text of record 5"));
    EXPECT_EQ(result.get("collected").as_int(), 4);
    EXPECT_TRUE(result.get("error").as_bool());
    const Value& errors = file.get("errors");
    ASSERT_EQ(errors.size(), 2u);
    // The messages number rows from one, so records 2 and 3 appear as rows 3 and 4.
    EXPECT_TRUE(errors.at(0).as_text().starts_with("LSST row 3 could not be read: ")) << errors.at(0).as_text();
    EXPECT_TRUE(errors.at(1).as_text().starts_with("LSST row 4 could not be read: ")) << errors.at(1).as_text();
    EXPECT_EQ(result.get("messages"), errors);
    EXPECT_NE(test::read_file(dir / "r.html").find("| 4 rows |"), std::string::npos);
}

TEST(CliResultFile, AFailingWriteKeepsTheOldFileRemovesTheTemporaryOneAndEndsWithStatusOne) {
    PELORN_REQUIRE_FIXTURES();
    test::TempDir dir;
    fs::create_directories(dir / "out");
    test::write_file(dir / "out" / "r.json", "the old result");
    fs::path folder = test::fixtures_dir() / "ftransfer_lsst_2026-03-27_750709";
    // The error output goes beside "out", not into it, so that the last check can expect r.json as
    // that folder's only file.
    fs::path err = dir / "stderr.txt";
    // The program, with files limited to 64 KB: its writes fail as on a full disk.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Soft and hard limit are both 64 * 1024 = 65536 bytes. They hold for the child alone and
        // survive execl, so the program starts with them while the test process stays unlimited.
        rlimit limit{64 << 10, 64 << 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        // An ignored signal stays ignored across execl; with its default action SIGXFSZ would kill
        // the program, and the WIFEXITED check below would fail.
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        fs::path program = fs::path(PELORN_BINARY_DIR) / "pelorn";
        std::string save = (dir / "out" / "r.json").string();
        execl(program.c_str(), program.c_str(), "--save", save.c_str(), "--transfer-folder", folder.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stream buffers copied
        // from the test process, and 127 then fails the check for status 1.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string reason = test::read_file(err);
    EXPECT_NE(reason.find("File too large"), std::string::npos) << reason;
    EXPECT_NE(reason.find("r.json"), std::string::npos) << reason;
    // The old content must stand untouched: a writer that truncated r.json in place would already
    // have destroyed it when the limit was hit.
    EXPECT_EQ(test::read_file(dir / "out" / "r.json"), "the old result");
    EXPECT_EQ(files_in(dir / "out"), std::vector<std::string>{"r.json"});
}

}  // namespace
}  // namespace pelorn
