#pragma once
// The log pane: a read-only text of every line logged since start (no length limit), with
// whole-line deletion, select all and clear. Deleting here never touches the log file.

#include <QPlainTextEdit>

namespace pelorn {

class LogPane : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit LogPane(QWidget* parent = nullptr);

    // Appends text (already stamped, ending in a line end) and shows the end.
    void append_line(const QString& line);

    void _select_all_log_text();
    void _delete_selected_log_lines();
    void _clear_log();
    void _show_log_context_menu(const QPoint& global_position);

    // The context menu as built for the current selection (the caller owns it).
    class QMenu* build_context_menu();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};

}  // namespace pelorn
