/*
 * Lets the user pick from a list of raw paths and hands the choice to a callback. The constructor
 * fills the list and wires the buttons; after that the list widget's own selection is the record
 * of the choice, and selected_paths reads it back on demand. Cancel closes without calling back.
 * The dialog deletes itself once closed, so a plain pointer to it must not be kept beyond that.
 */
#include "ui/raw_column_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <set>

namespace pelorn {

RawColumnDialog::RawColumnDialog(const std::vector<std::string>& paths, const std::vector<std::string>& selected,
                                 std::function<void(std::vector<std::string>)> apply, QWidget* parent)
    : QDialog(parent), apply_(std::move(apply)) {
    setWindowTitle(QStringLiteral("Choose raw columns"));
    setModal(false);
    setAttribute(Qt::WA_DeleteOnClose);
    resize(620, 520);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(new QLabel(QStringLiteral("Select additional raw fields that should appear in the table:"), this));
    list_ = new QListWidget(this);
    list_->setSelectionMode(QAbstractItemView::MultiSelection);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // A selected path that is missing from `paths` gets no line here, and so is not among the
    // paths Apply returns.
    const std::set<std::string> chosen(selected.begin(), selected.end());
    for (const std::string& p : paths) {
        // The item is created inside the list because setSelected has no effect on an item that
        // belongs to no list.
        auto* item = new QListWidgetItem(QString::fromStdString(p), list_);
        item->setSelected(chosen.count(p) > 0);
    }
    layout->addWidget(list_, 1);
    auto* buttons = new QHBoxLayout;
    auto* apply_button = new QPushButton(QStringLiteral("Apply"), this);
    auto* cancel_button = new QPushButton(QStringLiteral("Cancel"), this);
    buttons->addWidget(apply_button);
    buttons->addStretch(1);
    buttons->addWidget(cancel_button);
    layout->addLayout(buttons);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::close);
    connect(apply_button, &QPushButton::clicked, this, [this] {
        auto chosen_paths = selected_paths();
        // Closing hides the dialog and merely schedules its deletion, so apply_ can still be
        // called on the next line.
        close();
        if (apply_) apply_(std::move(chosen_paths));
    });
}

// Walks the lines from top to bottom, so clicking the third and then the first still returns the
// first before the third.
std::vector<std::string> RawColumnDialog::selected_paths() const {
    std::vector<std::string> out;
    for (int i = 0; i < list_->count(); ++i)
        if (list_->item(i)->isSelected()) out.push_back(list_->item(i)->text().toStdString());
    return out;
}

}  // namespace pelorn
