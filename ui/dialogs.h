#pragma once
// The window's modal message boxes behind one interface, so tests can answer them.

#include <QString>

#include <memory>

class QWidget;

namespace pelorn {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_info(QWidget* parent, const QString& title, const QString& text) = 0;
    // True for "Yes".
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_warning(QWidget* parent, const QString& title, const QString& text) {
        show_info(parent, title, text);
    }
    // A folder the user picks, starting in `start`; empty when cancelled.
    virtual QString choose_folder(QWidget*, const QString&, const QString&) { return {}; }
    // A file to save to, proposed as `proposed` (a path); `filters` in Qt's form
    // ("HTML file (*.html);;All files (*)"), `suffix` added to a name without one (none when
    // empty); `selected_filter`, when given, gets the file type chosen. Empty when cancelled.
    virtual QString choose_save_file(QWidget*, const QString&, const QString&, const QString&, const QString&,
                                     QString* = nullptr) {
        return {};
    }
};

// Real message boxes.
std::shared_ptr<Dialogs> message_box_dialogs();

}  // namespace pelorn
