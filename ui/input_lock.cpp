#include "ui/input_lock.h"

#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QScrollBar>

namespace pelorn {

InputLock::InputLock(QWidget* window) : window_(window) { qApp->installEventFilter(this); }

InputLock::~InputLock() { qApp->removeEventFilter(this); }

bool InputLock::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        break;
    default:
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !window_) return false;
    // Pop-up menus belong to the window that opened them.
    QWidget* top = widget->window();
    if (auto* menu = qobject_cast<QMenu*>(top); menu && menu->parentWidget()) top = menu->parentWidget()->window();
    if (top != window_) return false;
    for (const auto& allowed : allowed_)
        if (allowed && (widget == allowed || allowed->isAncestorOf(widget))) return false;
    // Scrolling the table or the log changes nothing.
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (qobject_cast<QScrollBar*>(w)) return false;
        if (w == window_) break;
    }
    // An accepted override keeps a shortcut from firing; the key press is then swallowed.
    if (event->type() == QEvent::ShortcutOverride) event->accept();
    return true;
}

}  // namespace pelorn
