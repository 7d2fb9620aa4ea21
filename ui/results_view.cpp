/*
 * Keeps layout and painting of a very long table cheap by working out, for model changes and for
 * paints, how much of QTableView's own work is needed. The model signals connected in attach leave
 * a note in layout_state_, which the next doItemsLayout uses up to choose between a geometry
 * update and Qt's full layout. A paint first has the model prepare the rows on screen, then goes
 * either to Qt or, when the selection is in many pieces, to paint_cells. That function needs the
 * hovered cell, which viewportEvent records because Qt's own record is private.
 */
#include "ui/results_view.h"

#include <QBitArray>
#include <QHeaderView>
#include <QHoverEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QStyle>

#include <algorithm>
#include <utility>
#include <vector>

#include "ui/results_model.h"

namespace pelorn {

namespace {

// The row at height `y` of the viewport, as rowAt gives it. Here rows are one fixed height,
// neither hidden nor moved, so it is arithmetic: asking the row header would make it
// recompute the position of every row after each insertion (a million rows, for every
// chunk a folder load appends).
int row_at(const QTableView& view, int y) {
    const QHeaderView* rows = view.verticalHeader();
    const int size = rows->defaultSectionSize();
    const int count = rows->count();
    // The length test finds rows of differing height: 1000 rows of 20 pixels must add up to
    // exactly 20000. If any condition fails, the division below would give wrong rows, so Qt is
    // asked instead. The product is taken in 64 bits so that it cannot overflow.
    const bool uniform = count > 0 && size > 0 && !rows->sectionsHidden() && !rows->sectionsMoved() &&
                         rows->sectionResizeMode(0) == QHeaderView::Fixed &&
                         static_cast<qint64>(rows->length()) == static_cast<qint64>(count) * size;
    if (!uniform) return view.rowAt(y);
    // The offset is the scroll position in pixels: with rows 20 high, an offset of 100 and y = 45
    // the position is 145, which is row 7. Above the first row or past the last the answer is -1,
    // as from rowAt.
    const qint64 position = static_cast<qint64>(y) + rows->offset();
    if (position < 0 || position >= static_cast<qint64>(count) * size) return -1;
    return static_cast<int>(position / size);
}

}  // namespace

void ResultsView::attach(ResultsModel* model) {
    results_ = model;
    setModel(model);
    connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int) {
        const int last_shown = row_at(*this, viewport()->height() - 1);
        // With rows 100 to 119 on screen, an insertion at 5000 is out of sight, while one at 50
        // shifts what is shown. A last_shown of -1 means free space under the last row, where new
        // rows may appear, so that counts as visible.
        const bool below = last_shown >= 0 && first > last_shown;
        // A pending full layout is never downgraded: an append out of sight does not undo the need
        // left by an earlier removal or sort.
        layout_state_ = below && layout_state_ != LayoutState::full ? LayoutState::geometry_only : LayoutState::full;
    });
    auto full = [this] { layout_state_ = LayoutState::full; };
    connect(model, &QAbstractItemModel::rowsRemoved, this, full);
    connect(model, &QAbstractItemModel::modelReset, this, full);
    connect(model, &QAbstractItemModel::layoutChanged, this, full);
    connect(model, &QAbstractItemModel::columnsInserted, this, full);
    connect(model, &QAbstractItemModel::columnsRemoved, this, full);
    connect(model, &QAbstractItemModel::headerDataChanged, this, full);
}

void ResultsView::doItemsLayout() {
    const bool geometry_only = layout_state_ == LayoutState::geometry_only;
    // The note is cleared before the layout runs, so that a change arriving meanwhile is kept for
    // the next one. With `none`, a layout asked for without a noted model change, Qt's full layout
    // runs, since nothing shows that less would do.
    layout_state_ = LayoutState::none;
    if (geometry_only) {
        updateGeometries();
        return;
    }
    QTableView::doItemsLayout();
}

bool ResultsView::viewportEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::HoverMove:
    case QEvent::HoverEnter:
        // Being persistent, the index follows its cell when rows are inserted or removed and turns
        // invalid when its row goes. Over empty space indexAt gives an invalid index, so no cell
        // counts as hovered.
        hover_ = indexAt(static_cast<QHoverEvent*>(event)->position().toPoint());
        break;
    case QEvent::HoverLeave: hover_ = QPersistentModelIndex(); break;
    default: break;
    }
    return QTableView::viewportEvent(event);
}

void ResultsView::paintEvent(QPaintEvent* event) {
    // No row at the top means none on screen (the view is scrolled past the rows a
    // deletion left); the rows end above the bottom when none is there.
    const int first = rowAt(0);
    if (results_ && first >= 0 && !results_->extra_columns().empty()) {
        int last = rowAt(viewport()->height() - 1);
        if (last < 0) last = results_->rowCount() - 1;
        results_->prepare_rows(first, last);
    }
    // The setup is checked first because fetching the selection builds a copy of its ranges. That
    // one copy serves both the count and the painting.
    if (selectionModel() && can_paint_cells_itself()) {
        const QItemSelection selection = selectionModel()->selection();
        if (selection.size() > kManySelectionRanges) {
            paint_cells(event, selection);
            return;
        }
    }
    QTableView::paintEvent(event);
}

// The drawing below covers this table's setup: no grid, spans, alternating colours,
// moved or hidden rows, drag and drop or right-to-left layout. Anything else is Qt's.
bool ResultsView::can_paint_cells_itself() const {
    // Moved or hidden columns do not rule the own drawing out, because paint_cells maps each
    // visual column to its logical one and skips the hidden ones.
    const QHeaderView* rows = verticalHeader();
    return !showGrid() && !alternatingRowColors() && isLeftToRight() && dragDropMode() == NoDragDrop &&
           !rows->sectionsMoved() && !rows->sectionsHidden() && rootIndex() == QModelIndex();
}

void ResultsView::paint_cells(QPaintEvent* event, const QItemSelection& selection) {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QHeaderView* rows = verticalHeader();
    const QHeaderView* columns = horizontalHeader();
    QPainter painter(viewport());
    if (columns->count() == 0 || rows->count() == 0) return;

    // The last pixels covered by cells, in viewport coordinates: columns 900 pixels wide in total,
    // scrolled by 100, end at x = 799. Dirty areas are cut there.
    const int x = columns->length() - columns->offset() - 1;
    const int y = rows->length() - rows->offset() - 1;
    const int first_row = std::max(rows->visualIndexAt(0), 0);
    int last_row = rows->visualIndexAt(rows->height());
    // A -1 here means that the rows end inside the viewport, so the last row of the model is
    // taken; the columns are treated likewise.
    if (last_row == -1) last_row = model()->rowCount() - 1;
    int first_column = columns->visualIndexAt(0);
    int last_column = columns->visualIndexAt(columns->width());
    if (first_column == -1) first_column = 0;
    if (last_column == -1) last_column = columns->count() - 1;
    if (last_row < first_row || last_column < first_column) return;

    // The selected columns of each row on screen, from one walk over the ranges (rows
    // are neither moved nor hidden, so a row's visual index is its model row).
    std::vector<std::vector<std::pair<int, int>>> marks(static_cast<std::size_t>(last_row - first_row + 1));
    for (const QItemSelectionRange& range : selection) {
        if (!range.isValid() || range.parent().isValid()) continue;
        // Clamping bounds the inner loop: a range over rows 0 to 999999 with rows 200 to 230 on
        // screen adds 31 entries.
        const int top = std::max(range.top(), first_row);
        const int bottom = std::min(range.bottom(), last_row);
        for (int row = top; row <= bottom; ++row)
            marks[static_cast<std::size_t>(row - first_row)].emplace_back(range.left(), range.right());
    }
    // The spans hold model columns, so callers must pass the logical column, not its place on
    // screen.
    auto is_marked = [&](int row, int column) {
        if (row < first_row || row > last_row) return false;
        const auto& spans = marks[static_cast<std::size_t>(row - first_row)];
        return std::any_of(spans.begin(), spans.end(),
                           [&](const std::pair<int, int>& s) { return s.first <= column && column <= s.second; });
    };

    const int columns_on_screen = last_column - first_column + 1;
    // One bit per cell on screen. Several rectangles of the region can cut through the same cell;
    // the first one draws it whole, and the bit stops the others from drawing over it again.
    QBitArray drawn((last_row - first_row + 1) * columns_on_screen);
    for (QRect dirty : event->region()) {
        dirty.setBottom(std::min(dirty.bottom(), y));
        dirty.setRight(std::min(dirty.right(), x));
        if (!dirty.isValid()) continue;
        int left = columns->visualIndexAt(dirty.left());
        int right = columns->visualIndexAt(dirty.right());
        if (left == -1) left = 0;
        if (right == -1) right = columns->count() - 1;
        int bottom = rows->visualIndexAt(dirty.bottom());
        if (bottom == -1) bottom = rows->count() - 1;
        const int top = rows->visualIndexAt(dirty.top());
        if (top == -1 || top > bottom) continue;

        for (int row = top; row <= bottom; ++row) {
            const int row_y = rowViewportPosition(row);
            const int row_height = rowHeight(row);
            for (int visual = left; visual <= right; ++visual) {
                // With 10 columns on screen from visual column 4 and first_row 200, the cell at
                // row 202, visual column 6 has bit 22.
                const int bit = (row - first_row) * columns_on_screen + visual - first_column;
                if (bit < 0 || bit >= drawn.size() || drawn.testBit(bit)) continue;
                drawn.setBit(bit);
                const int column = columns->logicalIndex(visual);
                if (columns->isSectionHidden(column)) continue;
                const QModelIndex index = model()->index(row, column);
                if (!index.isValid()) continue;

                const Qt::ItemFlags flags = model()->flags(index);
                QStyleOptionViewItem cell = option;
                cell.rect = QRect(columnViewportPosition(column), row_y, columnWidth(column), row_height);
                if (is_marked(row, column) && (flags & Qt::ItemIsSelectable) && (flags & Qt::ItemIsEnabled))
                    cell.state |= QStyle::State_Selected;
                if (index == hover_) cell.state |= QStyle::State_MouseOver;
                // Only an enabled view chooses the colour group by cell; in a disabled one the
                // cells keep what the base option holds.
                if (option.state & QStyle::State_Enabled) {
                    QPalette::ColorGroup group = QPalette::Normal;
                    if (!(flags & Qt::ItemIsEnabled)) {
                        cell.state &= ~QStyle::State_Enabled;
                        group = QPalette::Disabled;
                    }
                    cell.palette.setCurrentColorGroup(group);
                }
                if (index == currentIndex() && (hasFocus() || viewport()->hasFocus()))
                    cell.state |= QStyle::State_HasFocus;
                // The panel must come before the delegate, or it would cover the cell's content.
                style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &cell, &painter, this);
                itemDelegateForIndex(index)->paint(&painter, cell, index);
            }
        }
    }
}

}  // namespace pelorn
