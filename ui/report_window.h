#pragma once
// The "HTML report" window: a small control window for one written report, with its
// path, "Open in browser", "Save as..." and a preview of the file's text (the first
// megabyte of a large report). A new one opens for every export; it stays above the
// main window.

#include <QMainWindow>

#include <filesystem>
#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace pelorn {

class ReportWindow : public QMainWindow {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(ReportWindow*)> open_in_browser;  // opens report_path() for this window
        std::function<void(ReportWindow*)> save_as;          // asks for a copy's target
        std::function<void(ReportWindow*)> info;             // the Help > Info box
    };

    ReportWindow(std::filesystem::path report_path, Hooks hooks, QWidget* parent);

    const std::filesystem::path& report_path() const { return report_path_; }
    QLabel* path_label = nullptr;
    QPushButton* open_button = nullptr;
    QPushButton* save_as_button = nullptr;
    QPushButton* close_button = nullptr;
    QPlainTextEdit* preview = nullptr;

private:
    void load_preview();
    std::filesystem::path report_path_;
    Hooks hooks_;
};

}  // namespace pelorn
