/*
 * Lays buttons out left to right and starts a new row when the next one no longer fits.
 * _reflow_wrapped_buttons decides the row of each item from a width alone, and place turns those
 * rows into pixel positions. Both the height query and the real layout go through place, so the
 * height promised to the parent matches what is drawn at that width. The bar creates the buttons
 * and passes them to the layout, whose list order is the order on screen.
 */
#include "ui/wrapping_button_bar.h"

#include <QPushButton>

#include <algorithm>

#include "ui/widget_tooltip.h"

namespace pelorn {

WrappingButtonLayout::WrappingButtonLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }

// The layout owns its items but not the buttons in them, which belong to their parent widget.
// takeAt gives nullptr once the list is empty, which ends the loop.
WrappingButtonLayout::~WrappingButtonLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrappingButtonLayout::addItem(QLayoutItem* item) { _flow_widgets.append(item); }
int WrappingButtonLayout::count() const { return static_cast<int>(_flow_widgets.size()); }
QLayoutItem* WrappingButtonLayout::itemAt(int index) const {
    return index >= 0 && index < _flow_widgets.size() ? _flow_widgets.at(index) : nullptr;
}
QLayoutItem* WrappingButtonLayout::takeAt(int index) {
    return index >= 0 && index < _flow_widgets.size() ? _flow_widgets.takeAt(index) : nullptr;
}

QList<QPoint> WrappingButtonLayout::_reflow_wrapped_buttons(int width) const {
    QList<QPoint> cells;  // x = column, y = row
    if (_flow_widgets.isEmpty()) return cells;
    const int available = std::max(kMinimumAvailable, width - kSlotExtra);
    int row = 0, column = 0, used = 0;
    for (QLayoutItem* item : _flow_widgets) {
        const int w = item->sizeHint().width() + kSlotExtra;
        // A row's first button is accepted at any width, so one wider than the bar gets its own
        // row without an empty row before it. At width 300, 288 is available; buttons 80 wide
        // count as 92 each, so three use 276 and the fourth starts row 1.
        if (column > 0 && used + w > available) {
            ++row;
            column = 0;
            used = 0;
        }
        cells.append(QPoint(column, row));
        used += w;
        ++column;
    }
    return cells;
}

int WrappingButtonLayout::place(const QRect& rect, bool apply) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.marginsRemoved(m);
    const QList<QPoint> cells = _reflow_wrapped_buttons(area.width());
    int x = area.x(), y = area.y(), row = 0, row_height = 0;
    for (int i = 0; i < cells.size(); ++i) {
        QLayoutItem* item = _flow_widgets.at(i);
        const QSize hint = item->sizeHint();
        if (cells[i].y() != row) {
            row = cells[i].y();
            // The finished row's height, set by its tallest button, moves the next row down.
            y += row_height;
            x = area.x();
            row_height = 0;
        }
        if (apply) item->setGeometry(QRect(QPoint(x + kHorizontalGap, y + kVerticalGap), hint));
        x += hint.width() + 2 * kHorizontalGap;
        row_height = std::max(row_height, hint.height() + 2 * kVerticalGap);
    }
    // The last row is added here because the loop adds a height only when a row changes. Taking
    // off rect.y() makes this a height, not a position.
    return y + row_height - rect.y() + m.bottom();
}

void WrappingButtonLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    place(rect, true);
}

// Measures only: with apply false no button moves.
int WrappingButtonLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

QSize WrappingButtonLayout::sizeHint() const {
    // One row of every button.
    int width = 0, height = 0;
    for (QLayoutItem* item : _flow_widgets) {
        width += item->sizeHint().width() + 2 * kHorizontalGap;
        height = std::max(height, item->sizeHint().height() + 2 * kVerticalGap);
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

QSize WrappingButtonLayout::minimumSize() const {
    // The widest button alone in its row.
    int width = 0;
    for (QLayoutItem* item : _flow_widgets) width = std::max(width, item->minimumSize().width() + 2 * kHorizontalGap);
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), heightForWidth(width + m.left() + m.right()));
}

WrappingButtonBar::WrappingButtonBar(QWidget* parent) : QWidget(parent), layout_(new WrappingButtonLayout(this)) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag on the bar's policy, a parent layout would not ask for the height at a
    // given width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QPushButton* WrappingButtonBar::_add_wrapped_button(const QString& label, std::function<void()> operation,
                                                    const QString& tooltip) {
    auto* button = new QPushButton(label, this);
    // The button is the connection's context, so the stored operation goes away with it. The
    // operation must not be empty, as it is called without a check.
    QObject::connect(button, &QPushButton::clicked, button, [op = std::move(operation)] { op(); });
    _add_tooltip(button, tooltip);
    // addWidget wraps the button in a layout item and passes it to addItem, which puts it at the
    // end.
    layout_->addWidget(button);
    return button;
}

}  // namespace pelorn
