/*
 * Opens a frameless label when the mouse enters a control and closes it on leave, press or hide.
 * An event filter on the control drives _show and _hide, and tip_ holds the open label, so a
 * second enter opens no second one. The label's size has to be settled before it is placed,
 * because the placement works from that size.
 */
#include "ui/widget_tooltip.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace pelorn {

WidgetTooltip::WidgetTooltip(QWidget* widget, QString text) : QObject(widget), widget_(widget), text_(std::move(text)) {
    widget_->installEventFilter(this);
}

WidgetTooltip::~WidgetTooltip() { _hide(); }

bool WidgetTooltip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget_) {
        switch (event->type()) {
        case QEvent::Enter: _show(); break;
        case QEvent::Leave:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::Hide: _hide(); break;
        default: break;
        }
    }
    return false;  // the control's own handling runs as well
}

void WidgetTooltip::_show() {
    if (tip_ || text_.isEmpty()) return;
    auto* label = new QLabel(text_, nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
    label->setAttribute(Qt::WA_DeleteOnClose);
    label->setAttribute(Qt::WA_ShowWithoutActivating);
    label->setWordWrap(true);
    label->setStyleSheet("QLabel { background: #ffffe0; color: black; border: 1px solid black; padding: 6px; }");
    // A word-wrapping label picks a narrow width of its own; the lines are to run up to
    // the wrap width, so the label gets the width its text takes when wrapped there.
    label->ensurePolished();
    // The very tall rectangle leaves the wrap width as the only limit on the text.
    const QRect text = label->fontMetrics().boundingRect(QRect(0, 0, kWrapWidth, 100000), Qt::TextWordWrap, text_);
    const QMargins frame = label->contentsMargins();
    const int padding = 2 * (6 + 1);  // the style sheet's padding and border, both sides
    // Without contents margins, a text 200 pixels wide gives 200 + 14 + 1 = 215; longer ones stop
    // at 360 + 14 + 1 = 375.
    label->setFixedWidth(std::min(kWrapWidth, text.width()) + padding + frame.left() + frame.right() + 1);
    label->adjustSize();
    const QPoint origin = widget_->mapToGlobal(QPoint(0, 0));
    place_on_screen(label, QPoint(origin.x() + 16, origin.y() + widget_->height() + 8), origin.y() - 8);
    label->show();
    tip_ = label;
}

void WidgetTooltip::_hide() {
    if (!tip_) return;
    QLabel* label = tip_;
    // Cleared before closing, since delete-on-close frees the label later and _show must be able
    // to open a new one meanwhile.
    tip_ = nullptr;
    label->close();
}

void place_on_screen(QWidget* tip, QPoint wanted, int above_y) {
    const QSize size = tip->sizeHint().expandedTo(tip->size());
    QScreen* screen = QGuiApplication::screenAt(wanted);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        // QRect's bottom is the last pixel inside, hence the + 1.
        if (wanted.y() + size.height() > area.bottom() + 1) wanted.setY(above_y - size.height());
        // The inner max keeps the upper bound from dropping below the lower one when the tip is
        // wider than the screen; its left edge then stays visible.
        wanted.setX(std::clamp(wanted.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
        wanted.setY(std::clamp(wanted.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    }
    tip->move(wanted);
}

}  // namespace pelorn
