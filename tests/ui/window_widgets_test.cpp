// The window's small widgets: the log pane's line editing and menu, the hover tooltip,
// and the wrapping rule of the button bar.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>

#include <cstdlib>

#include "tests/ui/window_test_support.h"
#include "ui/log_pane.h"
#include "ui/widget_tooltip.h"
#include "ui/wrapping_button_bar.h"

namespace pelorn {
namespace {

// Drives the log pane, the hover tooltip and the wrapping layout on their own, without the main
// window, and checks the text, window geometry or cells that come out. For the pane, lines are
// appended first and a selection is then set by document position, since positions refer to text
// already there; key presses and menu actions do the rest. Tooltips are opened by an enter event
// sent to their button or by a direct call. The layout is asked for its cells and heights at given
// widths, with no bar shown.
QStringList menu_texts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QString("-") : a->text());
    return out;
}

// Every line brings its own newline, so the document ends with an empty block after the last
// numbered line.
void fill(LogPane& pane, int lines) {
    for (int i = 1; i <= lines; ++i) pane.append_line(QString("line %1\n").arg(i));
}

// The cursor made here is a copy: the pane sees the selection once it is set back. `from` becomes
// the anchor and `to` the insertion mark.
void select(LogPane& pane, int from, int to) {
    QTextCursor c(pane.document());
    c.setPosition(from);
    c.setPosition(to, QTextCursor::KeepAnchor);
    pane.setTextCursor(c);
}

int position_in_line(LogPane& pane, int line, int column) {
    return pane.document()->findBlockByNumber(line - 1).position() + column;
}

TEST(LogPane, DeletesWholeSelectedLinesOnly) {
    struct Case {
        const char* name;
        int first_line, first_column, last_line, last_column;
        const char* left;
    };
    const Case cases[] = {
        {"middle of 3 to middle of 5", 3, 2, 5, 3, "line 1\nline 2\nline 6\n"},
        {"one character", 2, 0, 2, 1, "line 1\nline 3\nline 4\nline 5\nline 6\n"},
        {"up to the start of a line leaves that line", 1, 0, 2, 0, "line 2\nline 3\nline 4\nline 5\nline 6\n"},
        {"the last line", 6, 1, 6, 4, "line 1\nline 2\nline 3\nline 4\nline 5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogPane pane;
        fill(pane, 6);
        select(pane, position_in_line(pane, c.first_line, c.first_column), position_in_line(pane, c.last_line, c.last_column));
        QTest::keyClick(&pane, Qt::Key_Delete);
        EXPECT_EQ(pane.toPlainText().toStdString(), c.left);
        EXPECT_TRUE(pane.isReadOnly());
    }
    LogPane pane;
    fill(pane, 3);
    QTest::keyClick(&pane, Qt::Key_Backspace);  // nothing selected
    EXPECT_EQ(pane.toPlainText().toStdString(), "line 1\nline 2\nline 3\n");
    QTest::keyClick(&pane, Qt::Key_A, Qt::ControlModifier);
    // Sizes are compared, not texts, because Qt returns the line breaks of a selection as
    // paragraph separators instead of newlines.
    EXPECT_EQ(pane.textCursor().selectedText().size(), pane.toPlainText().size());
    EXPECT_EQ(pane.textCursor().position(), 0) << "the insertion mark at the start";
    QTest::keyClick(&pane, Qt::Key_X);  // typing does nothing
    EXPECT_EQ(pane.toPlainText().toStdString(), "line 1\nline 2\nline 3\n");
}

TEST(LogPane, ContextMenuOffersDeletionOnlyWithASelection) {
    LogPane pane;
    fill(pane, 2);
    std::unique_ptr<QMenu> menu(pane.build_context_menu());
    EXPECT_EQ(menu_texts(menu.get()), (QStringList{"Select all", "Clear log"}));
    select(pane, 0, 3);
    // The entries depend on the selection at the time of building, so the menu is built anew after
    // selecting.
    menu.reset(pane.build_context_menu());
    EXPECT_EQ(menu_texts(menu.get()), (QStringList{"Delete selected log lines", "-", "Select all", "Clear log"}));
    // Triggering the action runs it without opening the menu, which would wait for a user.
    menu->actions().last()->trigger();
    EXPECT_TRUE(pane.toPlainText().isEmpty());
}

TEST(WidgetTooltip, OneAtOnceNoneWhenEmptyGoneOnPress) {
    QPushButton button("b");
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    auto* tip = new WidgetTooltip(&button, "Read ZTF alerts.");
    QEvent enter(QEvent::Enter);
    // `sendEvent` delivers before it returns, so the tip can be checked at once without running
    // the event loop.
    QApplication::sendEvent(&button, &enter);
    ASSERT_NE(tip->tip(), nullptr);
    QLabel* first = tip->tip();
    QApplication::sendEvent(&button, &enter);
    EXPECT_EQ(tip->tip(), first) << "a second enter opens no second window";
    EXPECT_EQ(first->text(), "Read ZTF alerts.");
    const QPoint corner = button.mapToGlobal(QPoint(0, 0));
    // 16 pixels right of the button's left edge and 8 below its bottom. This holds where the
    // screen has room for it; the next test covers the edges.
    EXPECT_EQ(first->pos(), QPoint(corner.x() + 16, corner.y() + button.height() + 8));
    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_EQ(tip->tip(), nullptr);
    QTest::mouseRelease(&button, Qt::LeftButton);

    auto* silent = new WidgetTooltip(&button, "");
    silent->_show();
    EXPECT_EQ(silent->tip(), nullptr);
}

// Long texts wrap at 360 pixels, not at the narrow width a wrapping label picks itself;
// next to a screen edge the tip moves so that all of it stays on the screen.
TEST(WidgetTooltip, WrapsAt360PixelsAndStaysOnTheScreen) {
    const QString text =
        "Load all available results for the selected day range. ZTF uses Kafka/replay; LSST uses Data Transfer.";
    QPushButton button("b");
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    auto* tip = new WidgetTooltip(&button, text);
    tip->_show();
    ASSERT_NE(tip->tip(), nullptr);
    const QFontMetrics fm(tip->tip()->font());
    // A text that fits on one line would pass the width checks below without proving any wrapping.
    ASSERT_GT(fm.horizontalAdvance(text), 400) << "the text needs wrapping";
    EXPECT_GE(tip->tip()->width(), 300);
    // 360 for the text, 7 of padding on both sides and 4 to spare: 378 at most.
    EXPECT_LE(tip->tip()->width(), 360 + 2 * 7 + 4);
    const int lines = (tip->tip()->height() - 2 * 7) / fm.lineSpacing();
    // The width divided by 360, rounded up, plus one line for the room lost where words break. An
    // advance of 610 gives (610 + 359) / 360 = 2, so 3 lines at most.
    EXPECT_LE(lines, (fm.horizontalAdvance(text) + 359) / 360 + 1);
    tip->_hide();

    const QRect area = button.screen()->availableGeometry();
    // The button just fits into each corner, so a tip at its usual offset would leave the screen
    // on the right, and in the first corner at the bottom too.
    const QPoint corners[] = {area.bottomRight() - QPoint(button.width(), button.height()),
                              QPoint(area.right() - button.width(), area.top())};
    for (const QPoint& corner : corners) {
        button.move(corner);
        // Lets the move take effect before the tip is placed by the button's position.
        QTest::qWait(50);
        tip->_show();
        ASSERT_NE(tip->tip(), nullptr);
        EXPECT_TRUE(area.contains(tip->tip()->geometry())) << tip->tip()->geometry().x() << "," << tip->tip()->geometry().y();
        tip->_hide();
    }
}

class FixedBox : public QWidget {
public:
    explicit FixedBox(int width) : width_(width) {}
    QSize sizeHint() const override { return {width_, 20}; }

private:
    int width_;
};

TEST(WrappingButtonLayout, WrapsByTheBarWidth) {
    struct Case {
        const char* name;
        std::vector<int> widths;
        int bar_width;
        QList<QPoint> cells;  // (column, row)
    };
    // Gaps count besides the widths: three times 100 is exactly 300, yet the third box wraps in a
    // bar of 300.
    const Case cases[] = {
        {"all fit", {100, 100, 100}, 400, {{0, 0}, {1, 0}, {2, 0}}},
        {"third wraps", {100, 100, 100}, 300, {{0, 0}, {1, 0}, {0, 1}}},
        {"narrower than 252 counts as 240", {100, 100, 100}, 50, {{0, 0}, {1, 0}, {0, 1}}},
        {"251 still 240", {110, 110}, 251, {{0, 0}, {0, 1}}},
        {"a wide button stands alone", {500, 50, 50}, 300, {{0, 0}, {0, 1}, {1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget bar;
        auto* layout = new WrappingButtonLayout(&bar);
        for (int w : c.widths) layout->addWidget(new FixedBox(w));
        EXPECT_EQ(layout->_reflow_wrapped_buttons(c.bar_width), c.cells);
    }
}

TEST(WrappingButtonLayout, HeightFollowsTheRows) {
    QWidget bar;
    auto* layout = new WrappingButtonLayout(&bar);
    for (int i = 0; i < 4; ++i) layout->addWidget(new FixedBox(100));
    // One row is the box height of 20 with a gap above and below.
    const int row = 20 + 2 * WrappingButtonLayout::kVerticalGap;
    EXPECT_EQ(layout->heightForWidth(1000), row);
    // Two boxes of 100 fit beside each other, as in the cases above, so four of them need two
    // rows.
    EXPECT_EQ(layout->heightForWidth(300), 2 * row);
    EXPECT_EQ(layout->heightForWidth(10), 2 * row) << "never narrower than 240";
    // The minimum is bounded by a single box, not a whole row, so that the bar can become narrow
    // enough to wrap.
    EXPECT_LE(layout->minimumSize().width(), 100 + 2 * WrappingButtonLayout::kHorizontalGap);
}

}  // namespace
}  // namespace pelorn

// Widgets need an application object, which this creates before any test runs.
int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
