#pragma once
// A hover tooltip that opens at once (Qt's own waits ~700 ms), stays single, and closes
// on any mouse press on its control. Owned by the control.

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

namespace pelorn {

class WidgetTooltip : public QObject {
    Q_OBJECT
public:
    static constexpr int kWrapWidth = 360;  // text lines wrap at this many pixels

    WidgetTooltip(QWidget* widget, QString text);
    ~WidgetTooltip() override;

    void _show();
    void _hide();

    QWidget* widget() const { return widget_; }
    const QString& text() const { return text_; }
    // The open tip window, or nullptr.
    QLabel* tip() const { return tip_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* widget_;
    QString text_;
    QPointer<QLabel> tip_;
};

// Moves a tooltip window to `wanted` (its top left corner on the screen), shifted so that
// it stays on the screen there; one that would run off the bottom goes above `above_y`.
void place_on_screen(QWidget* tip, QPoint wanted, int above_y);

// Attaches a WidgetTooltip to `widget` and returns the widget.
template <typename W>
W* _add_tooltip(W* widget, const QString& text) {
    new WidgetTooltip(widget, text);
    return widget;
}

}  // namespace pelorn
