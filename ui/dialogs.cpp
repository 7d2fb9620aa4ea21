/*
 * Answers the Dialogs interface with Qt's modal boxes and file choosers, each holding its caller
 * in a nested event loop until the user responds, so timers and queued events still run meanwhile.
 * No state is kept between calls.
 */
#include "ui/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace pelorn {

namespace {

class MessageBoxDialogs : public Dialogs {
public:
    void show_error(QWidget* parent, const QString& title, const QString& text) override {
        QMessageBox::critical(parent, title, text);
    }
    void show_info(QWidget* parent, const QString& title, const QString& text) override {
        QMessageBox::information(parent, title, text);
    }
    void show_warning(QWidget* parent, const QString& title, const QString& text) override {
        QMessageBox::warning(parent, title, text);
    }
    QString choose_folder(QWidget* parent, const QString& title, const QString& start) override {
        // Empty when the user cancels, which load_data_transfer_folder takes as no choice.
        return QFileDialog::getExistingDirectory(parent, title, start);
    }
    QString choose_save_file(QWidget* parent, const QString& title, const QString& proposed, const QString& filters,
                             const QString& suffix, QString* selected_filter) override {
        QFileDialog dialog(parent, title, proposed, filters);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // Added only to a name typed without an extension: with "csv", "stars" becomes "stars.csv"
        // but "stars.txt" stays.
        if (!suffix.isEmpty()) dialog.setDefaultSuffix(suffix);
        dialog.selectFile(proposed);
        // On cancel `selected_filter` keeps the caller's value.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
        if (selected_filter) *selected_filter = dialog.selectedNameFilter();
        return dialog.selectedFiles().front();
    }
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
        // Enter accepts, as Yes is the default button; Escape counts as No.
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
               QMessageBox::Yes;
    }
};

}  // namespace

std::shared_ptr<Dialogs> message_box_dialogs() { return std::make_shared<MessageBoxDialogs>(); }

}  // namespace pelorn
