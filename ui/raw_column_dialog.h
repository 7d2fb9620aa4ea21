#pragma once
// "Choose raw columns": a list of raw paths in which each click toggles a line, with
// Apply and Cancel. Kept in front of its parent window, not modal.

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QListWidget;

namespace pelorn {

class RawColumnDialog : public QDialog {
    Q_OBJECT
public:
    // `paths` sorted by code point; `selected` pre-selected. `apply` gets the selected
    // paths in list order.
    RawColumnDialog(const std::vector<std::string>& paths, const std::vector<std::string>& selected,
                    std::function<void(std::vector<std::string>)> apply, QWidget* parent);

    QListWidget* list() const { return list_; }
    std::vector<std::string> selected_paths() const;

private:
    QListWidget* list_ = nullptr;
    std::function<void(std::vector<std::string>)> apply_;
};

}  // namespace pelorn
