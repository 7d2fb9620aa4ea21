#pragma once
// The results table's view: a QTableView that keeps its repaints cheap at a million rows.
//
// - It fills the extra-column cells of the rows it is about to paint, so that data()
//   only reads caches while painting.
// - Rows appended below the last row on screen change nothing shown but the scroll bar,
//   yet Qt's item layout repaints every visible cell after them (twenty milliseconds for
//   a wide table, once per pump pass); such a layout only updates the geometry.
// - Qt looks every painted cell up in every range of the selection. A block of selected
//   rows that a sort scattered over the table is tens of thousands of ranges, and each
//   repaint then takes half a second. With many ranges the view walks them once per
//   paint to mark the rows on screen and draws the cells as QTableView draws them.

#include <QItemSelection>
#include <QPersistentModelIndex>
#include <QTableView>

namespace pelorn {

class ResultsModel;

class ResultsView : public QTableView {
public:
    // Above this many selection ranges a paint marks the selected rows itself.
    static constexpr qsizetype kManySelectionRanges = 64;

    using QTableView::QTableView;

    void attach(ResultsModel* model);
    ResultsModel* results() const { return results_; }

    void doItemsLayout() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    // What the next item layout must do: `geometry_only` while every change since the
    // last one was rows appended out of sight.
    enum class LayoutState { none, geometry_only, full };

    bool can_paint_cells_itself() const;
    void paint_cells(QPaintEvent* event, const QItemSelection& selection);

    ResultsModel* results_ = nullptr;
    LayoutState layout_state_ = LayoutState::none;
    QPersistentModelIndex hover_;  // as Qt's own: the cell under the pointer's last hover move
};

}  // namespace pelorn
