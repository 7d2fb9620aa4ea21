// The window's files on a disk that fails under it: a project folder on a small file
// system of its own that is full, or mounted read-only. Saving the settings and writing
// the log fail without a word (the window goes on), the report export says why in its
// box, and every file of the session before stays whole, with nothing left beside it.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/json.h"
#include "tests/support/small_disk.h"
#include "tests/ui/window_test_support.h"
#include "ui/log_pane.h"
#include "ui/report_window.h"
#include "ui/results_table.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;

const std::string kSample = "ftransfer_lsst_2026-03-27_750709";

// Every file under `root` but the filler, with its content.
std::vector<std::pair<std::string, std::string>> files_under(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename() != ".filler")
            out.emplace_back(fs::relative(entry.path(), root).string(), test::read_file(entry.path()));
    std::sort(out.begin(), out.end());
    return out;
}

class Session {
public:
    Session(const fs::path& project, const std::shared_ptr<test::ScriptedDialogs>& dialogs) {
        GuiServices services;
        services.dialogs = dialogs;
        services.autoload_data_transfer = false;
        services.open_url = [](const QUrl&) { return true; };
        window_ = std::make_unique<PelornGUI>(test::project_paths(project), services);
        window_->_clear_object_filters();
    }
    ~Session() {
        for (ReportWindow* r : window_->report_windows()) delete r;
        window_->close();  // saves the settings once more
    }
    PelornGUI& operator*() { return *window_; }
    PelornGUI* operator->() { return window_.get(); }

private:
    std::unique_ptr<PelornGUI> window_;
};

TEST(WindowDiskFaults, AFullOrReadOnlyProjectFolderKeepsTheSettingsTheLogAndTheReport) {
    PELORN_REQUIRE_FIXTURES();
    test::TempDir elsewhere;
    fs::copy(test::fixtures_dir() / kSample, elsewhere / kSample, fs::copy_options::recursive);
    struct Case {
        const char* name;
        std::function<void(test::SmallDisk&)> fault, lift;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"full disk", [](test::SmallDisk& d) { d.fill(); }, [](test::SmallDisk& d) { d.remove_filler(); },
         "No space left on device"},
        {"read-only project folder", [](test::SmallDisk& d) { d.set_read_only(true); },
         [](test::SmallDisk& d) { d.set_read_only(false); }, "Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SmallDisk disk(16 << 20);
        auto dialogs = std::make_shared<test::ScriptedDialogs>();
        const fs::path settings = disk / "settings" / "pelorn_settings.json";
        const fs::path log_file = disk / "logs" / "pelorn.log";
        const fs::path report = disk / "reports" / "pelorn_report_latest.html";
        {
            Session w(disk.path(), dialogs);
            dialogs->chosen_folder = (elsewhere / kSample).string();
            w->load_data_transfer_folder();
            ASSERT_GT(w->results_table()->row_count(), 0u);
            w->limit_entry->setText("7");
            w->_save_settings();
            w->_log_message("first session");
            w->_export_html_report();
            ASSERT_EQ(w->report_windows().size(), 1u);
        }
        const auto before = files_under(disk.path());
        const std::string old_settings = test::read_file(settings), old_log = test::read_file(log_file),
                          old_report = test::read_file(report);
        ASSERT_EQ(parse_json(old_settings).get("limit").as_text(), "7") << old_settings;
        ASSERT_NE(old_log.find("first session"), std::string::npos);
        ASSERT_NE(old_report.find(" rows | "), std::string::npos);

        c.fault(disk);
        dialogs->shown.clear();
        {
            Session w(disk.path(), dialogs);
            w->limit_entry->setText("9");
            w->_save_settings();
            // More than a page of lines: whatever room the log file's last page still had
            // runs out among them.
            for (int i = 0; i < 100; ++i) w->_log_message("second session, line " + std::to_string(i));
            EXPECT_NE(w->log->toPlainText().toStdString().find("second session, line 99"), std::string::npos);
            EXPECT_TRUE(dialogs->shown.empty()) << dialogs->shown[0].text;
            w->_export_html_report();
            EXPECT_TRUE(w->report_windows().empty());
            ASSERT_EQ(dialogs->shown.size(), 1u);
            EXPECT_EQ(dialogs->shown[0].kind, "error");
            EXPECT_EQ(dialogs->shown[0].title, "HTML report");
            EXPECT_TRUE(dialogs->shown[0].text.starts_with("The HTML report could not be created:\n"))
                << dialogs->shown[0].text;
            EXPECT_NE(dialogs->shown[0].text.find(c.cause), std::string::npos) << dialogs->shown[0].text;
        }
        // The files as they were, with nothing beside them. The log keeps its lines; a
        // line that still fitted in the file's last page may follow them, whole.
        auto after = files_under(disk.path());
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].first, before[i].first);
            if (after[i].first != "logs/pelorn.log") {
                EXPECT_EQ(after[i].second, before[i].second) << after[i].first;
                continue;
            }
            EXPECT_TRUE(after[i].second.starts_with(old_log));
            EXPECT_TRUE(after[i].second.size() == old_log.size() || after[i].second.ends_with("\n"))
                << "a torn line: " << after[i].second.substr(old_log.size());
        }

        c.lift(disk);
        {
            Session w(disk.path(), dialogs);
            w->limit_entry->setText("11");
            w->_save_settings();
            w->_log_message("third session");
            w->_export_html_report();
            EXPECT_EQ(w->report_windows().size(), 1u);
        }
        EXPECT_EQ(parse_json(test::read_file(settings)).get("limit").as_text(), "11");
        const std::string log = test::read_file(log_file);
        EXPECT_TRUE(log.starts_with(old_log));
        EXPECT_NE(log.find("  third session\n"), std::string::npos) << log.substr(old_log.size());
        EXPECT_NE(test::read_file(report), old_report);
    }
}

}  // namespace
}  // namespace pelorn

int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
