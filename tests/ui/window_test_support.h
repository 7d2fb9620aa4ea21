#pragma once
// The main window in tests: a project folder of its own, message boxes that answer from
// a script, and the scripted broker client.

#include <QString>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_paths.h"
#include "tests/support/scripted_fink_client.h"
#include "tests/support/test_support.h"
#include "ui/dialogs.h"
#include "ui/gui_application.h"
#include "ui/pelorn_gui.h"

namespace pelorn::test {

class ScriptedDialogs : public Dialogs {
public:
    struct Shown {
        std::string kind;  // "error", "info", "question"
        std::string title;
        std::string text;
    };
    std::vector<Shown> shown;
    std::deque<bool> answers;            // for questions; "No" when used up
    int failing_error_boxes = 0;         // so many error boxes throw instead of showing
    std::function<void()> while_asking;  // runs while a question is open
    std::string chosen_folder;           // the folder dialog's answer; empty: cancelled
    std::string chosen_save_file;        // the save dialog's answer; empty: cancelled
    std::string chosen_file_type;        // the save dialog's chosen file type

    void show_error(QWidget*, const QString& title, const QString& text) override {
        if (failing_error_boxes > 0) {
            --failing_error_boxes;
            throw std::runtime_error("the error box could not be shown");
        }
        shown.push_back({"error", title.toStdString(), text.toStdString()});
    }
    void show_info(QWidget*, const QString& title, const QString& text) override {
        shown.push_back({"info", title.toStdString(), text.toStdString()});
    }
    bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
        shown.push_back({"question", title.toStdString(), text.toStdString()});
        if (while_asking) while_asking();
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void show_warning(QWidget*, const QString& title, const QString& text) override {
        shown.push_back({"warning", title.toStdString(), text.toStdString()});
    }
    QString choose_folder(QWidget*, const QString& title, const QString&) override {
        shown.push_back({"folder", title.toStdString(), ""});
        return QString::fromStdString(chosen_folder);
    }
    QString choose_save_file(QWidget*, const QString& title, const QString& proposed, const QString&,
                             const QString&, QString* selected_filter) override {
        shown.push_back({"save", title.toStdString(), proposed.toStdString()});
        if (selected_filter) *selected_filter = QString::fromStdString(chosen_file_type);
        return QString::fromStdString(chosen_save_file);
    }
    std::vector<Shown> of_kind(const std::string& kind) const {
        std::vector<Shown> out;
        for (const auto& s : shown)
            if (s.kind == kind) out.push_back(s);
        return out;
    }
};

// Folders of a project under `root`, icons from the checkout.
inline AppPaths project_paths(const std::filesystem::path& root) {
    AppPaths p;
    p.EXE_DIR = root;
    p.PROJECT_ROOT = root;
    p.RESOURCE_ROOT = PELORN_SOURCE_DIR;
    p.SETTINGS_FILE = root / "settings" / "pelorn_settings.json";
    p.APP_LOG_FILE = root / "logs" / "pelorn.log";
    p.APP_ICON_ICO = std::filesystem::path(PELORN_SOURCE_DIR) / "assets" / "fink-logo.ico";
    p.APP_ICON_PNG = std::filesystem::path(PELORN_SOURCE_DIR) / "assets" / "fink-logo.png";
    return p;
}

// Runs the event loop until `done` holds or `timeout` passes; the result of `done`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QTest::qWait(20);
    }
    return true;
}

// The main of a window test program: headless unless a display is asked for explicitly
// (test discovery runs it too), under the program's own application class.
inline int run_window_tests(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    GuiApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace pelorn::test
