#pragma once
// A bar of buttons that wraps into rows as its width shrinks, so a narrow window keeps
// every button reachable and the window can still be made small. The layout answers
// height-for-width, so the rows below the bar move as it wraps.

#include <QLayout>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

class QPushButton;

namespace pelorn {

// Rows and columns of each item for a given width; the list is all the state there is.
class WrappingButtonLayout : public QLayout {
    Q_OBJECT
public:
    static constexpr int kHorizontalGap = 4;
    static constexpr int kVerticalGap = 3;
    static constexpr int kMinimumAvailable = 240;
    static constexpr int kSlotExtra = 12;

    explicit WrappingButtonLayout(QWidget* parent = nullptr);
    ~WrappingButtonLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    Qt::Orientations expandingDirections() const override { return {}; }
    void setGeometry(const QRect& rect) override;

    // Row and column of every item for a bar `width` pixels wide (the wrap rule).
    QList<QPoint> _reflow_wrapped_buttons(int width) const;

private:
    int place(const QRect& rect, bool apply) const;
    QList<QLayoutItem*> _flow_widgets;
};

class WrappingButtonBar : public QWidget {
    Q_OBJECT
public:
    explicit WrappingButtonBar(QWidget* parent = nullptr);
    WrappingButtonLayout* flow() const { return layout_; }

    // Appends a button with its tooltip, run by `operation` when clicked.
    QPushButton* _add_wrapped_button(const QString& label, std::function<void()> operation, const QString& tooltip);

private:
    WrappingButtonLayout* layout_;
};

}  // namespace pelorn
