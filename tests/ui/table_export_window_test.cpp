// "Export table..." of the main window: the rows in their visual order, the visible columns
// in their visual order, written off the GUI thread and read back by astropy and pyarrow.

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QMenuBar>
#include <QProgressDialog>
#include <QTableView>

#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "model/data_transfer_row.h"
#include "tests/support/stream_test_support.h"
#include "tests/support/table_reader.h"
#include "tests/ui/window_test_support.h"
#include "ui/log_pane.h"
#include "ui/results_table.h"
#include "ui/table_export_job.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::wait_until;

// Drives the main window's table export on sample data and compares the written files with what
// the table shows. Rows come in two kinds, stream alerts and Data Transfer records, and the checks
// branch on that payload kind because their cells are expected from different places. The window
// and the tests share one scripted dialogs object, so a test has to set its answers there before
// it starts an export. Row and column order is captured from the table after the view has been
// arranged, then matched index by index with the file read back. The last test needs no window and
// covers only the choice of format and file name.
class TableExportWindow : public ::testing::Test {
protected:
    void SetUp() override {
        paths = test::project_paths(dir.path());
        test::use_home(dir.path());
        GuiServices services;
        services.dialogs = dialogs;
        services.autoload_data_transfer = false;
        window = std::make_unique<PelornGUI>(paths, services);
        QueryControls controls = window->controls();
        controls.days_back = "0";  // the samples are older than the default day limit
        for (auto& filter : controls.object_filters) filter.second = false;  // every class, not SSO only
        window->set_controls(controls);
    }
    void TearDown() override {
        // The export has to end before the window is destroyed; waiting here also covers a test
        // that stopped early at a failed ASSERT.
        EXPECT_TRUE(wait_until([&] { return window->running_table_export() == nullptr; }));
        window.reset();
    }
    std::string log_text() const { return window->log->toPlainText().toStdString(); }

    // The sample stream alerts, then the sample Data Transfer folder, as table rows.
    void fill_table() {
        auto ztf = read_avro_file(test::fixtures_dir() / "ztf-transfer-avro" / "part-3-305711.avro");
        std::vector<CandidateRow> rows;
        for (const Value& a : ztf.records) {
            AlertRow row = extract_alert_row(a, "fink_sso_ztf_candidates_ztf", "ztf");
            row.set("asteroid", "yes");
            row.set("reason", "SSO-Topic");
            rows.push_back({row, RawAlert(a)});
        }
        // The count is compared with ztf.records, which is still intact after `rows` has been
        // moved from. A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(window->results_table()->add_candidate_rows(std::move(rows)), ztf.records.size());
        // Taken after the stream rows are in, so only rows from the folder can end the wait below.
        std::size_t before = window->results_table()->row_count();
        window->_load_data_transfer_folder(test::fixtures_dir() / "ftransfer_lsst_2026-03-27_750709");
        ASSERT_TRUE(wait_until([&] { return window->results_table()->row_count() > before; })) << log_text();
    }

    void export_to(const std::string& name, const std::string& file_type) {
        dialogs->chosen_save_file = (dir.path() / name).string();
        dialogs->chosen_file_type = file_type;
        window->_export_table();
        // The job must still be registered when _export_table returns, which shows that the call
        // did not wait for the writing to finish.
        EXPECT_NE(window->running_table_export(), nullptr);
        EXPECT_TRUE(wait_until([&] { return window->running_table_export() == nullptr; }, std::chrono::seconds(60)));
    }

    // Members are destroyed in reverse order, so the window goes before the temporary folder it
    // works in. Keep `dir` first and `window` last.
    test::TempDir dir;
    AppPaths paths;
    std::shared_ptr<test::ScriptedDialogs> dialogs = std::make_shared<test::ScriptedDialogs>();
    std::unique_ptr<PelornGUI> window;
};

TEST_F(TableExportWindow, ExportsTheRowsAndColumnsAsShownWithWholeIdentifiers) {
    PELORN_REQUIRE_FIXTURES();
    fill_table();
    ResultsTable& table = *window->results_table();
    {
        // Without extra columns the records are decoded without their lists and blobs.
        export_to("plain.parquet", "");
        json read = test::read_table_export(dir.path() / "plain.parquet");
        std::vector<std::string> names;
        for (const json& c : read["columns"]) names.push_back(c["name"]);
        // Each row read back is an array parallel to "columns", so a name's position there is also
        // its index in every row.
        const std::size_t object = std::find(names.begin(), names.end(), "objectId") - names.begin();
        const std::size_t ra = std::find(names.begin(), names.end(), "ra_deg") - names.begin();
        const std::vector<RowId> ids = table.row_ids_in_order();
        ASSERT_EQ(read["rows"].size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (!std::holds_alternative<DataTransferRecord>(table.row_payload(ids[i]))) continue;
            const RawAlert alert = table.row_alert(ids[i]);
            // The expected identifier is extracted again from the record itself, not taken from
            // the table's cell.
            EXPECT_EQ(read["rows"][i][object],
                      std::string(extract_data_transfer_row(alert, table.row_values(ids[i]).get("topic")).get("objectId")));
            // The comparison is exact, without tolerance, so the exported number must carry enough
            // digits to give back the same double.
            EXPECT_EQ(std::stod(read["rows"][i][ra].get<std::string>()), alert.get("diaSource").get("ra").as_float());
        }
    }
    // One extra column for each kind of row: diaSource is read from the transfer records and
    // candidate from the stream alerts.
    table.set_extra_columns({"diaSource.diaSourceId", "candidate.magpsf"});
    table._hide_column("received");
    table._sort_by_column("objectId", false);
    // Drag "objectId" to the front.
    QHeaderView* header = table.tree()->horizontalHeader();
    // moveSection takes visual positions, while column_index gives the model's column, hence the
    // conversion through visualIndex.
    header->moveSection(header->visualIndex(table.model()->column_index("objectId")), 0);
    const std::vector<std::string> shown = table.display_order();
    ASSERT_EQ(shown.front(), "objectId");
    // Both orders are read only after hiding, sorting and dragging; taken earlier, they would
    // describe another view than the one exported.
    const std::vector<RowId> order = table.row_ids_in_order();

    for (auto [name, type] : {std::pair{"t.vot", "VOTable (*.vot *.xml)"}, std::pair{"t", "Parquet (*.parquet)"}}) {
        SCOPED_TRACE(name);
        export_to(name, type);
        // "t" has no extension, so the chosen file type decides and the file becomes "t.parquet";
        // "t.vot" keeps its name.
        fs::path written = dir.path() / (std::string(name) == "t" ? "t.parquet" : name);
        ASSERT_TRUE(fs::exists(written)) << log_text();
        json read = test::read_table_export(written);

        std::vector<std::string> names;
        for (const json& c : read["columns"]) names.push_back(c["name"]);
        std::vector<std::string> expected = shown;
        auto dec = std::find(expected.begin(), expected.end(), "dec");
        // The two degree columns are expected right after "dec": objectId, dec, x becomes
        // objectId, dec, ra_deg, dec_deg, x. This needs "dec" to be visible, since stepping past
        // the end iterator is undefined.
        expected.insert(dec + 1, {"ra_deg", "dec_deg"});
        EXPECT_EQ(names, expected);

        ASSERT_EQ(read["rows"].size(), order.size());
        const std::size_t dia_id = std::find(names.begin(), names.end(), "diaSource.diaSourceId") - names.begin();
        const std::size_t ra = std::find(names.begin(), names.end(), "ra_deg") - names.begin();
        std::size_t transfer_rows = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const RowPayload& payload = table.row_payload(order[i]);
            const RawAlert alert = table.row_alert(order[i]);
            const json& row = read["rows"][i];
            if (std::holds_alternative<DataTransferRecord>(payload)) {
                ++transfer_rows;
                // 64-bit identifiers, exact.
                AlertRow built = extract_data_transfer_row(alert, table.row_values(order[i]).get("topic"));
                EXPECT_EQ(row[0], std::string(built.get("objectId")));
                // Compared as text, because a double holds every whole number only up to 2^53
                // (9007199254740992) and could hide a changed last digit.
                EXPECT_EQ(row[dia_id], std::to_string(alert.get("diaSource").get("diaSourceId").as_int()));
                EXPECT_EQ(std::stod(row[ra].get<std::string>()), alert.get("diaSource").get("ra").as_float());
            } else {
                EXPECT_EQ(row[0], std::string(table.row_values(order[i]).get("objectId")));
                // A stream alert has no diaSource, and the cell must read back as null, not as
                // zero or an empty string.
                EXPECT_TRUE(row[dia_id].is_null());
                EXPECT_EQ(std::stod(row[ra].get<std::string>()), alert.get("candidate").get("ra").as_float());
            }
        }
        // Without this, a table holding only stream alerts would pass with the transfer branch
        // never run.
        EXPECT_GT(transfer_rows, 0u);
        EXPECT_NE(log_text().find("Table exported: " + written.string()), std::string::npos) << log_text();
    }
}

TEST_F(TableExportWindow, CancellingLeavesTheOldFileAndAFailureShowsAnErrorBox) {
    PELORN_REQUIRE_FIXTURES();
    fill_table();
    // A cancelled export stops between rows and leaves the old file.
    test::write_file(dir.path() / "old.parquet", "old");
    TableExportSnapshot snapshot = snapshot_table_for_export(*window->results_table()->model(),
                                                             window->results_table()->display_order());
    TableExportProgress progress;
    // Set before the writer starts, so the outcome does not depend on timing. The call runs on
    // this thread and returns false for a cancelled export.
    progress.cancel.store(true);
    EXPECT_FALSE(write_table_export(snapshot, dir.path() / "old.parquet", table_export_writer(TableExportFormat::parquet),
                                    progress));
    EXPECT_EQ(test::read_file(dir.path() / "old.parquet"), "old");

    // A regular file stands where the target's folder should be, so "a-file/t.vot" cannot be
    // created, whatever the user's permissions.
    test::write_file(dir.path() / "a-file", "x");
    dialogs->chosen_save_file = (dir.path() / "a-file" / "t.vot").string();
    window->_export_table();
    ASSERT_TRUE(wait_until([&] { return window->running_table_export() == nullptr; }));
    ASSERT_EQ(dialogs->of_kind("error").size(), 1u);
    EXPECT_NE(dialogs->of_kind("error")[0].text.find("Table export failed"), std::string::npos);

    // A cancelled save dialog starts nothing.
    dialogs->chosen_save_file.clear();
    window->_export_table();
    EXPECT_EQ(window->running_table_export(), nullptr);
}

TEST_F(TableExportWindow, ClosingTheWindowStopsARunningExportWithoutLeavingFilesBehind) {
    PELORN_REQUIRE_FIXTURES();
    fill_table();
    TableExportSnapshot many = snapshot_table_for_export(*window->results_table()->model(),
                                                         window->results_table()->display_order());
    const std::size_t sample_rows = many.rows.size();
    // Repeats the sample rows in turn: with 10 of them, i = 23 copies row 3. The sample count is
    // saved beforehand because the vector grows, and it must not be zero because of the modulo.
    for (std::size_t i = 0; many.rows.size() < 300000; ++i) many.rows.push_back(many.rows[i % sample_rows]);
    // A folder of its own, since the temporary folder also serves as home and may hold other
    // files. It must exist, because is_empty throws on a missing path.
    fs::create_directories(dir.path() / "out");
    auto* job = new TableExportJob(window.get(), std::move(many), dir.path() / "out" / "big.vot",
                                   TableExportFormat::votable, nullptr);
    // Cancels right after the start, while 300000 rows are to be written; the folder is examined
    // only once this returns.
    job->cancel_and_wait(std::chrono::seconds(10));
    EXPECT_TRUE(fs::is_empty(dir.path() / "out"));
}

TEST(TableExportFormat, AKnownExtensionDecidesElseTheFileType) {
    struct Case {
        const char* name;
        const char* type;
        TableExportFormat format;
        const char* final_name;
    };
    // The cases in turn: a known extension beats the file type, its case is ignored and kept, a
    // bare name gains an extension, and an unknown one stays in front of the added one, "a.txt"
    // giving "a.txt.vot".
    for (const Case& c : {Case{"a.parquet", "VOTable (*.vot *.xml)", TableExportFormat::parquet, "a.parquet"},
                          Case{"a.XML", "Parquet (*.parquet)", TableExportFormat::votable, "a.XML"},
                          Case{"a", "Parquet (*.parquet)", TableExportFormat::parquet, "a.parquet"},
                          Case{"a.txt", "VOTable (*.vot *.xml)", TableExportFormat::votable, "a.txt.vot"}}) {
        // A modifiable copy, because table_export_format also completes the name in place.
        QString name = c.name;
        EXPECT_EQ(table_export_format(name, c.type), c.format) << c.name;
        EXPECT_EQ(name.toStdString(), c.final_name);
    }
}

}  // namespace
}  // namespace pelorn

int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
