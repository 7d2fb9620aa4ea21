/*
 * Shows appended log text read-only and lets the user remove whole lines or all of it. Keys and
 * the context menu lead to the same operations. These edit the document through cursors, which
 * read-only mode does not prevent, as it only bars the user's own typing.
 */
#include "ui/log_pane.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>

namespace pelorn {

LogPane::LogPane(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setUndoRedoEnabled(false);
    // About six lines high by default.
    const int line = fontMetrics().lineSpacing();
    setMinimumHeight(2 * line);
    resize(width(), 6 * line + 2 * frameWidth() + 8);
}

void LogPane::append_line(const QString& line) {
    // A separate cursor inserts the text, so text the user has selected is not replaced.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    // Line ends become new blocks, so the text stays one block per line.
    cursor.insertText(line);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void LogPane::_select_all_log_text() {
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.setPosition(0, QTextCursor::KeepAnchor);  // the insertion mark at the start
    setTextCursor(cursor);
    verticalScrollBar()->setValue(0);
}

void LogPane::_delete_selected_log_lines() {
    QTextCursor selection = textCursor();
    if (!selection.hasSelection()) return;
    const int first = selection.selectionStart();
    // The selection end is exclusive. Selecting one line with its line end stops at the start of
    // the next line, which would be deleted too without the minus one.
    const int last = selection.selectionEnd() - 1;  // the last selected character
    QTextBlock first_block = document()->findBlock(first);
    QTextBlock last_block = document()->findBlock(last);
    QTextCursor cut(document());
    cut.setPosition(first_block.position());
    const int end = last_block.position() + last_block.length();  // including its line end
    // The last block's length counts a closing separator that no cursor can pass. For the lone
    // text "ab" the end is 3, while the last valid position is 2.
    cut.setPosition(std::min(end, document()->characterCount() - 1), QTextCursor::KeepAnchor);
    cut.removeSelectedText();
    setTextCursor(QTextCursor(document()));
}

void LogPane::_clear_log() { clear(); }

QMenu* LogPane::build_context_menu() {
    auto* menu = new QMenu(this);
    if (textCursor().hasSelection()) {
        menu->addAction("Delete selected log lines", this, [this] { _delete_selected_log_lines(); });
        menu->addSeparator();
    }
    menu->addAction("Select all", this, [this] { _select_all_log_text(); });
    menu->addAction("Clear log", this, [this] { _clear_log(); });
    return menu;
}

void LogPane::_show_log_context_menu(const QPoint& global_position) {
    setFocus(Qt::MouseFocusReason);
    QMenu* menu = build_context_menu();
    // popup() returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(global_position);
}

void LogPane::keyPressEvent(QKeyEvent* event) {
    // Both keys are consumed even when nothing is selected.
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        _delete_selected_log_lines();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        _select_all_log_text();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void LogPane::contextMenuEvent(QContextMenuEvent* event) { _show_log_context_menu(event->globalPos()); }

}  // namespace pelorn
