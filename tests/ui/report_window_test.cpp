// The HTML report from the main window, offscreen: the latest report written from the
// table (Data Transfer rows, extra columns hidden or not), the report window, opening in
// the browser, "Save as..." in its cases, and the preview of a large report.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/stream_test_support.h"
#include "tests/ui/window_test_support.h"
#include "ui/log_pane.h"
#include "ui/report_export.h"
#include "ui/report_window.h"
#include "ui/results_table.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScriptedDialogs;

const std::string kSample = "ftransfer_lsst_2026-03-27_750709";

// The heading cells of a report, in order.
std::vector<std::string> headings(const std::string& html) {
    // The space in "<th " keeps "<thead" from matching. Each heading is the text from the end of
    // its opening tag to the next "<", so `<th class="n">No.</th>` gives "No."; markup inside a
    // cell would cut the text short. Cells beyond the end of the table head are left out.
    std::vector<std::string> out;
    const std::size_t head_end = html.find("</tr></thead>");
    for (std::size_t at = html.find("<th "); at != std::string::npos && at < head_end; at = html.find("<th ", at + 1)) {
        const std::size_t open = html.find('>', at) + 1;
        out.push_back(html.substr(open, html.find('<', open) - open));
    }
    return out;
}

// The main window is not made in `SetUp`; each test calls `open` first, and `load_sample` needs
// that window. The fake browser and the scripted dialogs record what the window asks of them, and
// the tests read those records.
class ReportExport : public ::testing::Test {
protected:
    void SetUp() override {
        paths = test::project_paths(dir.path());
        test::use_home(dir.path());
    }
    void TearDown() override {
        // The conditional yields a copy of the list, so deleting a window cannot disturb the loop
        // even if the main window updates its own list. With no main window the list is empty.
        for (ReportWindow* w : window ? window->report_windows() : std::vector<ReportWindow*>{}) delete w;
        window.reset();
    }
    PelornGUI& open() {
        GuiServices services;
        services.dialogs = dialogs;
        services.autoload_data_transfer = false;
        // Stands in for the browser: it notes the local path and returns `browser_works`. The flag
        // is read at each call, so a test can change it after `open`.
        services.open_url = [this](const QUrl& url) {
            opened.push_back(url.toLocalFile().toStdString());
            return browser_works;
        };
        window = std::make_unique<PelornGUI>(paths, services);
        // A filter left on could hide sample rows and change the row counts.
        window->_clear_object_filters();
        return *window;
    }
    void load_sample() {
        fs::create_directories(dir / "elsewhere");
        // The sample is loaded from a copy in the temporary folder, so the shared fixture is not
        // what the window works on. The copy keeps the folder's name.
        fs::copy(test::fixtures_dir() / kSample, dir / "elsewhere" / kSample, fs::copy_options::recursive);
        dialogs->chosen_folder = (dir / "elsewhere" / kSample).string();
        window->load_data_transfer_folder();
        // Dialogs shown while loading are forgotten, so that the tests count only those of the
        // export.
        dialogs->shown.clear();
    }
    std::string log_text() const { return window->log->toPlainText().toStdString(); }
    fs::path latest() const { return dir / "reports" / "pelorn_report_latest.html"; }

    test::TempDir dir;
    AppPaths paths;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<PelornGUI> window;
    std::vector<std::string> opened;
    bool browser_works = true;
};

TEST_F(ReportExport, WritesTheTableOpensItAndShowsTheReportWindow) {
    PELORN_REQUIRE_FIXTURES();
    PelornGUI& w = open();
    load_sample();
    ResultsTable& table = *w.results_table();
    const std::size_t rows = table.row_count();
    ASSERT_GT(rows, 0u);
    // An extra column hidden in the table, and a dragged column order: the report follows
    // the window's column list.
    table.set_extra_columns({"diaSource.psfFlux"});
    table._hide_column("diaSource.psfFlux");
    table._sort_by_column("objectId", false);

    w._export_html_report();
    ASSERT_TRUE(fs::exists(latest()));
    const std::string html = test::read_file(latest());
    // The separators on both sides make the number match as a whole: " | 12 rows | " is not found
    // in a page that says 112 rows.
    EXPECT_NE(html.find(" | " + std::to_string(rows) + " rows | "), std::string::npos);
    const std::vector<std::string> heads = headings(html);
    ASSERT_FALSE(heads.empty());
    EXPECT_EQ(heads.front(), "No.");
    EXPECT_NE(std::find(heads.begin(), heads.end(), "diaSource.psfFlux"), heads.end());
    // Entries in the table's order: the first row's object comes first in the page.
    const std::string first(table.row_values(table.row_ids_in_order().front()).get("objectId"));
    const std::string last(table.row_values(table.row_ids_in_order().back()).get("objectId"));
    // With equal ids both searches below would find the same place, and the order of the entries
    // could not be judged.
    ASSERT_NE(first, last);
    EXPECT_LT(html.find(first), html.find(last));

    const std::string log = log_text();
    EXPECT_NE(log.find("HTML report written: " + latest().string()), std::string::npos) << log;
    EXPECT_NE(log.find("HTML report opened as web page: " + latest().string()), std::string::npos) << log;
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], latest().string());

    ASSERT_EQ(w.report_windows().size(), 1u);
    ReportWindow& r = *w.report_windows()[0];
    EXPECT_EQ(r.windowTitle(), "HTML report");
    EXPECT_EQ(r.size(), QSize(820, 520));
    EXPECT_EQ(r.path_label->text().toStdString(), latest().string());
    EXPECT_TRUE(r.preview->toPlainText().startsWith("<!doctype html>"));
    EXPECT_TRUE(r.preview->isReadOnly());
    QStringList menus;
    for (QAction* a : r.menuBar()->actions()) menus << a->text();
    EXPECT_EQ(menus, QStringList({"File", "Help"}));
    EXPECT_TRUE(dialogs->of_kind("error").empty());

    // A second export opens a second window; the first stays.
    w._export_html_report();
    EXPECT_EQ(w.report_windows().size(), 2u);
}

TEST_F(ReportExport, EmptyTableStillGivesAReport) {
    PelornGUI& w = open();
    w._export_html_report();
    ASSERT_TRUE(fs::exists(latest()));
    // With no rows, the running number is the only column left in the report.
    EXPECT_EQ(headings(test::read_file(latest())), std::vector<std::string>{"No."});
    EXPECT_EQ(w.report_windows().size(), 1u);
}

TEST_F(ReportExport, FailuresToWriteAndToOpen) {
    PelornGUI& w = open();
    // A plain file under the folder's name makes it impossible to write inside it, whatever rights
    // the test runs with.
    test::write_file(dir / "reports", "a file where the folder should be");
    w._export_html_report();
    ASSERT_EQ(dialogs->of_kind("error").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("error")[0].title, "HTML report");
    EXPECT_TRUE(dialogs->of_kind("error")[0].text.starts_with("The HTML report could not be created:\n"));
    // A failed write ends the export: no report window, and the browser is not called.
    EXPECT_TRUE(w.report_windows().empty());
    EXPECT_TRUE(opened.empty());

    // With the blocking file gone the second export can write its report, so the one error that
    // follows comes from the browser.
    fs::remove(dir / "reports");
    dialogs->shown.clear();
    browser_works = false;
    w._export_html_report();
    ASSERT_EQ(w.report_windows().size(), 1u) << "the report window stays";
    ASSERT_EQ(dialogs->of_kind("error").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("error")[0].title, "HTML report");
    EXPECT_TRUE(dialogs->of_kind("error")[0].text.starts_with("The HTML report could not be opened:\n"));
    EXPECT_EQ(log_text().find("HTML report opened as web page"), std::string::npos);
}

TEST_F(ReportExport, SaveAsCases) {
    PelornGUI& w = open();
    w._export_html_report();
    ASSERT_EQ(w.report_windows().size(), 1u);
    ReportWindow& r = *w.report_windows()[0];
    // The bytes are kept now, as the later cases compare both the copy and the report itself with
    // them.
    const std::string report = test::read_file(latest());

    // Cancelled: nothing written, nothing logged.
    w.log->_clear_log();
    // No save name has been set yet, which the scripted dialog answers as a cancel. The dialog's
    // text shows that the report's own path is offered as the starting name.
    QTest::mouseClick(r.save_as_button, Qt::LeftButton);
    ASSERT_EQ(dialogs->of_kind("save").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("save")[0].title, "Save HTML report");
    EXPECT_EQ(dialogs->of_kind("save")[0].text, latest().string());
    EXPECT_EQ(log_text(), "");

    // A name without a suffix gets ".html"; the copy is the report's bytes.
    dialogs->shown.clear();
    dialogs->chosen_save_file = (dir / "kept" / "night-1").string();
    // The target folder is made before the click, so this case tests the added suffix alone.
    fs::create_directories(dir / "kept");
    QTest::mouseClick(r.save_as_button, Qt::LeftButton);
    EXPECT_EQ(test::read_file(dir / "kept" / "night-1.html"), report);
    EXPECT_NE(log_text().find("HTML report saved as: " + (dir / "kept" / "night-1.html").string()), std::string::npos);
    ASSERT_EQ(dialogs->of_kind("info").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("info")[0].text, "Report saved:\n" + (dir / "kept" / "night-1.html").string());

    // Onto the report itself: nothing copied, nothing deleted.
    dialogs->shown.clear();
    // Source and target are now one file, which a plain copy could empty before reading it; the
    // unchanged bytes show that this did not happen.
    dialogs->chosen_save_file = latest().string();
    QTest::mouseClick(r.save_as_button, Qt::LeftButton);
    EXPECT_EQ(test::read_file(latest()), report);
    EXPECT_TRUE(dialogs->of_kind("error").empty());

    // Into a folder that cannot exist: a failure, never "Report saved".
    dialogs->shown.clear();
    // `night-1.html` is the file saved two cases earlier, so it cannot serve as a folder. This
    // case depends on that one having run.
    dialogs->chosen_save_file = (dir / "kept" / "night-1.html" / "x.html").string();
    QTest::mouseClick(r.save_as_button, Qt::LeftButton);
    EXPECT_TRUE(dialogs->of_kind("info").empty());
    ASSERT_EQ(dialogs->of_kind("error").size(), 1u);
    // The title is "Error" and not "HTML report": this failure is reported as an unhandled GUI
    // error, unlike the failures of the export itself.
    EXPECT_EQ(dialogs->of_kind("error")[0].title, "Error");
    EXPECT_NE(log_text().find("Unhandled GUI error:"), std::string::npos);
    EXPECT_EQ(test::read_file(dir / "kept" / "night-1.html"), report);
}

// A large report's preview holds its first megabyte, cut before a whole character.
TEST(ReportPreview, ShowsTheFirstMegabyteOfALargeReport) {
    test::TempDir dir;
    // The two-byte character takes the offsets limit - 1 and limit. Were the limit 10, there would
    // be nine "a", then C3 at offset 9 and A9 at offset 10; a cut at 10 would leave half a
    // character, so the preview must stop at 9 bytes.
    std::string text(REPORT_PREVIEW_LIMIT - 1, 'a');
    text += "\xC3\xA9";  // "é" across the limit
    text += std::string(3000000, 'b');
    test::write_file(dir / "big.html", text);
    const ReportPreview p = read_report_preview(dir / "big.html");
    EXPECT_TRUE(p.cut);
    EXPECT_EQ(p.text.size(), REPORT_PREVIEW_LIMIT - 1);
    // The size reported is that of the whole file, not of the part shown.
    EXPECT_EQ(p.file_size, text.size());

    ReportWindow window(dir / "big.html", {}, nullptr);
    EXPECT_TRUE(window.preview->toPlainText().endsWith("Open it in the browser to see all of it.]"));
    // A file that is not there must not stop the window from being made; the reason appears in the
    // preview's place.
    ReportWindow missing(dir / "none.html", {}, nullptr);
    EXPECT_TRUE(missing.preview->toPlainText().startsWith("Report preview could not be read: "));
}

}  // namespace
}  // namespace pelorn

int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
