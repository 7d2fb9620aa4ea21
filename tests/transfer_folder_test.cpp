// Data Transfer folders: the newest folder, the hint, and reading folders into rows.

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include "model/data_transfer_row.h"
#include "tests/support/random_transfer_records.h"
#include "tests/support/test_support.h"
#include "transfer/data_transfer_folder.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The file is written in row groups of at most 1024 rows, so the small tables of these tests each
// fit into one. A failed ASSERT here leaves only this helper, not the test that called it.
void write_parquet(const fs::path& path, const std::shared_ptr<arrow::Table>& table) {
    auto out = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
    ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 1024).ok());
    // Closing is checked too, since a write error can show up as late as this.
    ASSERT_TRUE(out->Close().ok());
}

// A small file in a schema that is not the broker's: an id, a name and a list.
std::shared_ptr<arrow::Table> small_table(std::int64_t first_id, int rows) {
    arrow::Int64Builder ids;
    arrow::StringBuilder names;
    auto tag = std::make_shared<arrow::StringBuilder>();
    // The list builder shares the tag builder as its child: values go in through tag, while tags
    // decides where each list begins.
    arrow::ListBuilder tags(arrow::default_memory_pool(), tag);
    for (int i = 0; i < rows; ++i) {
        EXPECT_TRUE(ids.Append(first_id + i).ok());
        EXPECT_TRUE(names.Append("object " + std::to_string(i)).ok());
        // This opens the list of the current row, and the value appended next falls into it. The
        // other way round, the value would land outside its row's list.
        EXPECT_TRUE(tags.Append().ok());
        EXPECT_TRUE(tag->Append("t").ok());
    }
    auto schema = arrow::schema({arrow::field("diaSourceId", arrow::int64()), arrow::field("name", arrow::utf8()),
                                 arrow::field("tags", arrow::list(arrow::utf8()))});
    // Finishing the list builder also finishes its child, so tag is not finished on its own. The
    // arrays must come in the order of the schema's fields.
    return arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie(), tags.Finish().ValueOrDie()});
}

// A larger number means an older entry: 100 is older than 50.
void set_mtime(const fs::path& p, int seconds_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(DataTransferFolder, NewestFolderAndHint) {
    TempDir root;
    // With no candidate the result is the root itself, neither an empty path nor an error. The
    // hint has its own sentence for this case.
    EXPECT_EQ(_latest_data_transfer_dir(root.path()), root.path());
    EXPECT_EQ(_latest_data_transfer_hint(root.path()), "No local LSST Data Transfer folder with Parquet files is available.");

    // Not candidates: no Parquet file, Parquet only in a subfolder, a plain file, another prefix.
    fs::create_directories(root / "ftransfer_lsst_x");
    test::write_file(root / "ftransfer_lsst_x" / "notes.txt", "x");
    // The name has the right prefix, but the Parquet file lies one level too deep, as only direct
    // entries of a folder count.
    test::write_file(root / "ftransfer_lsst_nested" / "sub" / "a.parquet", "x");
    test::write_file(root / "ftransfer_lsst_file.parquet", "x");
    test::write_file(root / "ftransfer_ztf_1" / "a.parquet", "x");
    test::write_file(root / "ftransfer_lsst_hidden" / ".a.parquet", "x");
    EXPECT_EQ(_latest_data_transfer_dir(root.path()), root.path());

    test::write_file(root / "ftransfer_lsst_old" / "a.parquet", "x");
    test::write_file(root / "ftransfer_lsst_new" / "a.parquet", "x");
    test::write_file(root / "ftransfer_lsst_new" / "b.parquet", "x");
    fs::create_directories(root / "ftransfer_lsst_new" / "c.parquet");  // an entry too
    // The times are set only after all entries exist, because creating an entry renews the
    // modification time of its folder.
    set_mtime(root / "ftransfer_lsst_old", 100);
    set_mtime(root / "ftransfer_lsst_new", 50);
    set_mtime(root / "ftransfer_lsst_x", 1);  // newest, but holds no Parquet file
    EXPECT_EQ(_latest_data_transfer_dir(root.path()), root / "ftransfer_lsst_new");
    // The count of 3 is made of a.parquet, b.parquet and the folder c.parquet, since entries are
    // counted by name.
    EXPECT_EQ(_latest_data_transfer_hint(root.path()),
              "Lokaler LSST-Data-Transfer vorhanden: ftransfer_lsst_new (3 Parquet files). "
              "Use 'Load Data Transfer' to display these data.");

    // The folder's own time counts, not its files'.
    test::write_file(root / "ftransfer_lsst_old" / "later.parquet", "x");
    // Adding later.parquet has just renewed the folder's time, so it is set back to 100 seconds.
    // The new file inside it is now the newest of all, yet the other folder still wins.
    set_mtime(root / "ftransfer_lsst_old", 100);
    EXPECT_EQ(_latest_data_transfer_dir(root.path()), root / "ftransfer_lsst_new");

    // A tie goes to the first in listing order.
    auto same = fs::last_write_time(root / "ftransfer_lsst_new");
    // The time is copied rather than computed again, so that the two are exactly equal.
    fs::last_write_time(root / "ftransfer_lsst_old", same);
    fs::path first_listed;
    // A directory listing has no fixed order, so the expected winner is found by listing the root
    // here instead of being written down.
    for (const auto& e : fs::directory_iterator(root.path()))
        if (e.path().filename() == "ftransfer_lsst_old" || e.path().filename() == "ftransfer_lsst_new") {
            first_listed = e.path();
            break;
        }
    EXPECT_EQ(_latest_data_transfer_dir(root.path()), first_listed);
}

TEST(DataTransferFolder, RealFolderGivesTheRowsOfItsRecords) {
    PELORN_REQUIRE_FIXTURES();
    auto folder = test::fixtures_dir() / "ftransfer_lsst_2026-03-27_750709";
    std::vector<std::string> progress;
    DataTransferFolder loaded = read_data_transfer_folder(folder, [&](const DataTransferLoadProgress& p) {
        progress.push_back(std::to_string(p.files_done) + "/" + std::to_string(p.files_total) + ":" +
                           std::to_string(p.records));
    });
    EXPECT_EQ(loaded.topic, "ftransfer_lsst_2026-03-27_750709");
    EXPECT_EQ(loaded.folder, fs::canonical(folder));
    ASSERT_EQ(loaded.files.size(), 2u);
    EXPECT_EQ(loaded.files[0].filename(), "part-1-0-120932350.parquet");  // sorted by path
    EXPECT_TRUE(loaded.failures.empty());
    ASSERT_EQ(loaded.records.size(), 3u);
    ASSERT_EQ(loaded.rows.size(), 3u);
    // The record count adds up over the files: two after the first and three after the second, so
    // the second file holds one record.
    EXPECT_EQ(progress, (std::vector<std::string>{"1/2:2", "2/2:3"}));
    EXPECT_EQ(loaded.non_empty_columns.size(), 29u);

    for (std::size_t i = 0; i < loaded.rows.size(); ++i) {
        // Rows made from the slim records equal rows made from the full ones.
        RawAlert full = loaded.records.record(i);
        AlertRow expected = extract_data_transfer_row(full, loaded.topic);
        const AlertRow& row = loaded.rows[i];
        // The sizes must agree before the loop, which reads both rows at the same position.
        ASSERT_EQ(row.size(), expected.size());
        // Columns are compared by position and as text. The received column alone is left out of
        // the comparison.
        for (std::size_t c = 0; c < row.size(); ++c)
            if (row.key_at(c) != "received") {
                EXPECT_EQ(row.text_at(c), expected.text_at(c)) << row.key_at(c);
            }
        // The objectId is the diaSourceId as text, and no row here is marked as an asteroid.
        EXPECT_EQ(row.get("objectId"), std::to_string(full.get("diaSourceId").as_int()));
        EXPECT_EQ(row.get("topic"), "ftransfer_lsst_2026-03-27_750709");
        EXPECT_EQ(row.get("survey"), "LSST");
        EXPECT_EQ(row.get("asteroid"), "nein");
        EXPECT_EQ(row.get("cds"), full.get("xm").get("simbad_otype").as_text());
        EXPECT_FALSE(row.get("observed_utc").empty());
        EXPECT_FALSE(row.get("ra").empty());
        // A handle gives back the whole record, although the row was made from only some of its
        // fields.
        EXPECT_EQ(loaded.records.handle(i).get(), full);
    }
    EXPECT_EQ(loaded.rows[0].get("objectId"), "170112044704464914");
    EXPECT_EQ(loaded.rows[0].get("cds"), "QSO");
}

TEST(DataTransferFolder, BadFilesFailAloneAndOtherSchemasLoad) {
    TempDir root;
    fs::path folder = root / "picked";
    fs::create_directories(folder);
    write_parquet(folder / "b-good.parquet", small_table(100, 3));
    // The text begins with the four letters that open a Parquet file, but the rest is no Parquet,
    // so the error comes from reading the content. The name sorts first, so the failure must not
    // stop the files after it.
    test::write_file(folder / "a-bad.parquet", "PAR1 not really");
    write_parquet(folder / "c-good.parquet", small_table(200, 2));
    // It ends in .parquet like the others and is skipped only because of its leading dot.
    // Otherwise it would show up as a second failure.
    test::write_file(folder / "._b-good.parquet", "resource fork");  // hidden: not read
    test::write_file(folder / "readme.txt", "not read");
    fs::create_directories(folder / "sub");
    write_parquet(folder / "sub" / "deeper.parquet", small_table(300, 1));  // not read

    DataTransferFolder loaded = read_data_transfer_folder(folder);
    EXPECT_EQ(loaded.topic, "picked");
    // The unreadable file is still listed, so files holds three entries while only two of them
    // gave rows.
    ASSERT_EQ(loaded.files.size(), 3u);
    ASSERT_EQ(loaded.failures.size(), 1u);
    // A failure starts with the plain file name, then a colon and a reason. The next check makes
    // sure that the reason is not empty.
    EXPECT_TRUE(loaded.failures[0].starts_with("a-bad.parquet: ")) << loaded.failures[0];
    EXPECT_GT(loaded.failures[0].size(), std::string("a-bad.parquet: ").size());
    // Three rows come from b-good and two from c-good. Row 4 is therefore the second row of
    // c-good, with id 201.
    ASSERT_EQ(loaded.rows.size(), 5u);
    EXPECT_EQ(loaded.rows[0].get("objectId"), "100");
    EXPECT_EQ(loaded.rows[4].get("objectId"), "201");
    EXPECT_EQ(loaded.rows[0].get("topic"), "picked");
    EXPECT_EQ(loaded.rows[0].get("reason"), "Data-Transfer");
    // Records are numbered across the files, and the failed file takes no number. Record 3 is the
    // first row of c-good, where the names start again at "object 0".
    EXPECT_EQ(loaded.records.record(3).get("name"), Value::text("object 0"));
    EXPECT_EQ(loaded.records.record(3).get("tags"), make_list({Value::text("t")}));
    EXPECT_EQ(loaded.non_empty_columns, (std::vector<std::string>{"diaSourceId", "name", "tags"}));

    // Empty folder: no files, nothing else.
    fs::create_directories(root / "empty");
    // An empty folder is a valid folder with no rows, while a missing one is an error and throws.
    DataTransferFolder none = read_data_transfer_folder(root / "empty");
    EXPECT_TRUE(none.files.empty());
    EXPECT_TRUE(none.rows.empty());
    EXPECT_TRUE(none.failures.empty());

    EXPECT_THROW(read_data_transfer_folder(root / "missing"), fs::filesystem_error);
}

// A streaming read hands each file over in file order, failures in their place, with
// the finisher's rows and keys and what it dropped left out.
TEST(DataTransferFolder, StreamingReadHandsOverEachFileInOrder) {
    TempDir root;
    fs::path folder = root / "picked";
    fs::create_directories(folder);
    write_parquet(folder / "b-good.parquet", small_table(100, 3));
    test::write_file(folder / "a-bad.parquet", "PAR1 not really");
    write_parquet(folder / "c-good.parquet", small_table(200, 2));

    std::vector<DataTransferFileRows> handed;
    std::vector<std::size_t> progress;
    DataTransferReadOptions options;
    options.progress = [&](const DataTransferLoadProgress& p) { progress.push_back(p.records); };
    // These are the fields the finisher gets decoded along with each row, so it need not open the
    // record itself.
    options.finish_fields = {"diaSourceId"};
    // The finisher is called for a row that is already built. It may change the row, fills in the
    // key, and by returning false keeps the row out of the result.
    options.finish_row = [](const DataTransferRowInputs& in, AlertRow& row, std::string& key) {
        // 101 is the middle of the three rows of b-good, so what remains has a gap that
        // record_rows must account for.
        if (row.get("objectId") == "101") return false;  // dropped
        // The finisher's fields come with the row, as the record's row form holds them.
        EXPECT_TRUE(in.fields && in.fields->get("diaSourceId") ==
                                     in.file.record(in.row, RecordDetail::for_rows).get("diaSourceId"));
        // The -1 would give the key "k-1" if no fields were passed, which the comparison of the
        // keys below would show.
        key = "k" + std::to_string(in.fields ? in.fields->get("diaSourceId").as_int() : -1);
        row.set("objectClass", "seen");
        return true;
    };
    // Each file's result is given away as an rvalue and moved into the test's list, so the
    // receiver owns the rows.
    options.each_file = [&](DataTransferFileRows&& file) { handed.push_back(std::move(file)); };
    DataTransferFolder loaded = read_data_transfer_folder(folder, options);
    // With each_file set, rows and failures go to the callback only, and the returned folder holds
    // neither.
    EXPECT_TRUE(loaded.rows.empty());
    EXPECT_TRUE(loaded.failures.empty());
    ASSERT_EQ(handed.size(), 3u);
    // Only rows that were kept are counted: none from a-bad, two of three from b-good and two from
    // c-good, which gives 0, 2 and 4.
    EXPECT_EQ(progress, (std::vector<std::size_t>{0, 2, 4}));
    EXPECT_TRUE(handed[0].failure.starts_with("a-bad.parquet: ")) << handed[0].failure;
    EXPECT_TRUE(handed[0].rows.empty());
    const DataTransferFileRows& b = handed[1];
    // The index is the position in the sorted list of files, in which the failed file has place 0.
    EXPECT_EQ(b.index, 1u);
    EXPECT_EQ(b.file.filename(), "b-good.parquet");
    ASSERT_EQ(b.rows.size(), 2u);
    // The positions are those in the file, not in the list of kept rows: row 1 was dropped, so 0
    // and 2 remain.
    EXPECT_EQ(b.record_rows, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(b.keys, (std::vector<std::string>{"k100", "k102"}));
    EXPECT_EQ(b.rows[1].get("objectId"), "102");
    EXPECT_EQ(b.rows[1].get("objectClass"), "seen");
    // A kept row reaches its record only through record_rows. Kept row 1 stands for file row 2,
    // whose id is 102; using 1 directly would give the dropped 101.
    EXPECT_EQ(b.records.handle(b.record_rows[1]).get().get("diaSourceId").as_int(), 102);
    EXPECT_EQ(b.non_empty_columns, (std::vector<std::string>{"diaSourceId", "name", "tags"}));
    EXPECT_EQ(handed[2].rows.size(), 2u);
}

// Cancel and closing: a set flag ends the load between files, keeping whole files only; a
// progress callback that throws ends the load too, with its threads joined.
TEST(DataTransferFolder, AStopFlagOrAThrowingCallbackEndsTheLoad) {
    TempDir root;
    fs::path folder = root / "picked";
    fs::create_directories(folder);
    // The first id is ten times the file number, so the files hold 0 to 2, 10 to 12 and so on up
    // to 50 to 52, and an id shows which file it came from.
    for (int f = 0; f < 6; ++f) write_parquet(folder / ("part-" + std::to_string(f) + ".parquet"), small_table(f * 10, 3));

    auto stop = std::make_shared<Event>();
    stop->set();
    // The flag is already set when the load begins. The files are still listed, but none of them
    // gives rows or records.
    DataTransferFolder none = read_data_transfer_folder(folder, {}, stop);
    EXPECT_TRUE(none.stopped);
    EXPECT_EQ(none.files.size(), 6u);
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(none.records.size(), 0u);

    // The same flag is used again, so it must be cleared or the next load would end before its
    // first file too.
    stop->clear();
    // The callback sets the flag as soon as one file is done, so the load stops itself at a fixed
    // point, without a second thread or any waiting.
    DataTransferFolder first = read_data_transfer_folder(
        folder, [&](const DataTransferLoadProgress& p) { if (p.files_done == 1) stop->set(); }, stop);
    EXPECT_TRUE(first.stopped);
    // Exactly the three rows of part-0 remain, with ids 0, 1 and 2. Nothing of a later file may
    // show up, not even in part.
    ASSERT_EQ(first.rows.size(), 3u);
    EXPECT_EQ(first.records.size(), 3u);
    EXPECT_EQ(first.rows[2].get("objectId"), "2");

    // A flag that is there but not set changes nothing: six files of three rows give 18.
    DataTransferFolder whole = read_data_transfer_folder(folder, {}, std::make_shared<Event>());
    EXPECT_FALSE(whole.stopped);
    EXPECT_EQ(whole.rows.size(), 18u);

    // The exception reaches the caller with its own type. It is not turned into an entry in
    // failures, as an error in a file would be.
    EXPECT_THROW(read_data_transfer_folder(folder, [](const DataTransferLoadProgress&) { throw std::bad_alloc(); }),
                 std::bad_alloc);
}

// The folder is loaded by decoding only the fields the row builder reads. Rows built from
// those partial records must equal rows built from the whole records, whatever is null:
// random records in the broker's real schema plus the other fields the builder knows.
TEST(DataTransferFolder, RowsFromPartialRecordsEqualRowsFromWholeOnes) {
    PELORN_REQUIRE_FIXTURES();
    auto full_schema = test::transfer_schema_with_row_fields();

    // The fixed seed starts each run from the same generator state, so a failure can be looked at
    // again.
    std::mt19937 rng(20261215);
    TempDir dir;
    // Both files draw from the same generator, which runs on from one to the next, so the second
    // is not a copy of the first. Together they hold 300 records.
    for (int f = 0; f < 2; ++f)
        test::write_random_records(dir / ("part-" + std::to_string(f) + ".parquet"), full_schema, 150, rng);

    DataTransferFolder loaded = read_data_transfer_folder(dir.path());
    ASSERT_TRUE(loaded.failures.empty()) << loaded.failures.front();
    ASSERT_EQ(loaded.rows.size(), 300u);
    std::set<std::string> seen_reasons;
    for (std::size_t i = 0; i < loaded.rows.size(); ++i) {
        // The expected row is built from the whole record by the same function, so a difference
        // points to a field that the partial decoding left out.
        AlertRow expected = extract_data_transfer_row(loaded.records.record(i), loaded.topic);
        const AlertRow& row = loaded.rows[i];
        ASSERT_EQ(row.size(), expected.size());
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (row.key_at(c) == "received") continue;
            ASSERT_EQ(row.text_at(c), expected.text_at(c)) << "record " << i << ", column " << row.key_at(c);
        }
        seen_reasons.insert(std::string(row.get("reason")));
    }
    // Four different reasons must have turned up among the rows. Without this check the comparison
    // could pass on data that takes only one path through the builder.
    EXPECT_EQ(seen_reasons.size(), 4u);  // every branch of the builder was taken
}

TEST(DataTransferFolder, UserFolderIsResolved) {
    TempDir root;
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "link");
    // The link itself is not kept: the result is the folder it points to.
    EXPECT_EQ(resolve_user_folder(root / "link"), fs::canonical(root / "real"));
    const char* home = std::getenv("HOME");
    if (home) {
        // The tilde stands for HOME. x need not exist, so the expected path uses weakly_canonical,
        // which accepts a missing last part where canonical would throw.
        EXPECT_EQ(resolve_user_folder("~/x"), fs::weakly_canonical(fs::path(home) / "x"));
    }
}

}  // namespace
}  // namespace pelorn
