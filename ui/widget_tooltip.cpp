#include "ui/widget_tooltip.h"

#include <QEvent>
#include <QLabel>
#include <QWidget>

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
    label->setMaximumWidth(360 + 2 * 7);
    label->setStyleSheet("QLabel { background: #ffffe0; color: black; border: 1px solid black; padding: 6px; }");
    label->adjustSize();
    const QPoint origin = widget_->mapToGlobal(QPoint(0, 0));
    label->move(origin.x() + 16, origin.y() + widget_->height() + 8);
    label->show();
    tip_ = label;
}

void WidgetTooltip::_hide() {
    if (!tip_) return;
    QLabel* label = tip_;
    tip_ = nullptr;
    label->close();
}

}  // namespace pelorn
