/*
 * Shows the alert rows in a table view and turns heading clicks, drags, menus and keys into
 * changes of columns, widths, selection and sort order. Candidate rows are filtered and prepared
 * one by one, checked against the keys already held, numbered and appended to the model; sorting
 * and deleting act on the model by column index and row position. One State object holds the view,
 * the settings in force and the flags that link one event to the next. Code that resizes or hides
 * sections does so with `configuring` set, so that the resize handler records the user's widths
 * alone. The search for raw columns reads project files on a worker thread, which hands its result
 * back to the GUI thread through a queued call.
 */
#include "ui/results_table.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "model/raw_paths.h"
#include "model/text_match.h"
#include "model/value_format.h"
#include "ui/background_disposal.h"
#include "ui/duplicate_keys.h"
#include "ui/json_side_files.h"
#include "ui/raw_column_dialog.h"
#include "ui/results_view.h"
#include "ui/row_acceptance.h"
#include "ui/widget_tooltip.h"

namespace pelorn {

namespace {

// The least width a heading can be dragged to. Auto-fit has a floor of its own, 34, which lies
// above it.
constexpr int kMinimumColumnWidth = 28;
// Pixels the pointer must travel from the press before a click becomes a column move: 11 is still
// a click, 12 is a drag.
constexpr int kDragThreshold = 12;
constexpr std::size_t kAutoFitSampleLimit = 1500;
// Caps the alerts decoded in one discovery pass. show_all_columns() also passes it as the greatest
// number of paths to return.
constexpr std::size_t kDiscoverySampleLimit = 2500;
// The alignment is looked at again when the row count passes a multiple of this, not after each
// batch.
constexpr std::size_t kAlignmentRefreshEvery = 250;
// Shared out over the extra columns, so a slice costs about the same however many there are.
constexpr std::size_t kNumericSliceCells = 10000;  // a few milliseconds

// Passes the length along, since a view into a longer text need not end in a null byte.
QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A key without a standard heading is taken to be a raw path, and thus an extra column.
bool is_standard_column(std::string_view key) { return column_heading(key) != nullptr; }

// Positions of the selected rows, from the selection's ranges (selectedRows() tests every
// row against every range, which is quadratic on a large scattered selection).
std::vector<int> selected_positions(const QItemSelectionModel* selection) {
    std::vector<int> out;
    for (const QItemSelectionRange& r : selection->selection())
        for (int row = r.top(); row <= r.bottom(); ++row) out.push_back(row);
    // Ranges can overlap and come in the order they were selected. Ranges 5 to 7 and 6 to 9 give
    // 5, 6, 7, 6, 7, 8, 9 and leave here as 5 to 9, each position once and ascending.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Set up at a left press on a heading and dropped at the release. It holds the column's key, not
// its index, and `dragging` turns true once the pointer has gone the threshold distance.
struct HeadingDrag {
    std::string column;
    int start_x = 0;
    bool dragging = false;
};

}  // namespace

// All that the table remembers between events. Hooks may be empty, so they are tested before each
// call. Apart from `side_scan_stop`, which the scan thread reads, the fields are used on the GUI
// thread.
struct ResultsTable::State {
    TableSettings startup;
    Hooks hooks;
    ResultsModel* model = nullptr;
    ResultsView* view = nullptr;
    QHeaderView* header = nullptr;

    // The stored widths as they were at start-up. They are not updated when the user resizes;
    // set_extra_columns() goes back to them.
    std::map<std::string, int, std::less<>> startup_widths;
    std::map<std::string, int, std::less<>> widths;  // every column's width, hidden ones too
    // True while the code itself sizes, hides or moves sections. The sectionResized handler then
    // returns early, so these changes do not overwrite `widths`.
    bool configuring = false;
    std::vector<std::string> visible_columns;
    // The direction the next click on each column will use, not the one last used: after an
    // ascending sort the entry is false.
    std::map<std::string, bool, std::less<>> sort_state;
    std::optional<std::string> current_sort_column;
    // The direction of the last sort, for the arrow and the settings. After a sort it is the
    // opposite of that column's entry in `sort_state`.
    bool current_sort_ascending = true;
    // Whether the rows stand in the order of the last sort; the arrow shows only then.
    bool rows_in_sort_order = false;

    std::optional<HeadingDrag> heading_drag;
    // Set when a column move ends, so that the click the header may report for the same release
    // does not sort. The next click or left press clears it.
    bool ignore_click = false;
    QPointer<QLabel> tip_window;
    // The key of the column whose tooltip is up. It lets a move within one heading keep the
    // tooltip instead of building a new one.
    std::string tip_anchor;

    // Maps a row's key to the id of the row that holds it. Entries of deleted rows stay in;
    // whether one still counts is decided by asking the model if the row is alive.
    DuplicateKeys seen_keys;
    // Raw paths known to have a value somewhere. They spare decoding alerts again and can name
    // columns beyond the rows a discovery pass samples.
    std::set<std::string> non_empty_raw_columns;
    // The "nr" text of the next accepted row. Deleting single rows leaves gaps; clearing the table
    // starts again at 1.
    std::size_t next_row_number = 1;
    std::size_t duplicates_hidden = 0;

    BackgroundDisposal disposal;
    QTimer* numeric_timer = nullptr;
    QPointer<RawColumnDialog> dialog;
    // The worker reads `state_`, so the table's destructor joins it before the State goes away,
    // and a new scan joins the old thread first.
    std::jthread side_scan;
    // Atomic because the GUI thread sets it while the worker polls it, also inside the two file
    // functions that get its address.
    std::atomic<bool> side_scan_stop{false};
    // Raised for each scan. A queued result carries the number of its scan and is dropped when
    // that is no longer the current one.
    std::uint64_t side_scan_generation = 0;
    // True from the start of a scan until its result arrives. It also stands for one override
    // cursor that still has to be taken off.
    bool side_scan_running = false;

    void log(const std::string& text) const {
        if (hooks.log) hooks.log(text);
    }
    // Closes the heading tooltip at once (not at the next turn of the event loop, which a
    // menu's own loop would hold up).
    void hide_heading_tip() {
        // Cleared together with the window; otherwise heading_tip_anchor() would go on naming a
        // column without a tooltip.
        tip_anchor.clear();
        if (tip_window) {
            tip_window->hide();
            tip_window->deleteLater();
        }
        tip_window = nullptr;
    }
    // The arrow on the last sort's column while the rows are in its order, else none;
    // the sort state behind it stays for the next click either way.
    void apply_sort_indicator() const {
        // Stays empty, and so shows no arrow, when the sort's column is not among the model's
        // columns.
        std::optional<int> column;
        if (rows_in_sort_order && current_sort_column) {
            const int c = model->column_index(*current_sort_column);
            if (c >= 0) column = c;
        }
        model->set_sort_indicator(column, current_sort_ascending);
    }
    void save() const {
        if (hooks.save_settings) hooks.save_settings();
    }
};

// ---- Construction ------------------------------------------------------------------

ResultsTable::ResultsTable(TableSettings settings, Hooks hooks, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<State>()) {
    State& s = *state_;
    s.startup = std::move(settings);
    s.hooks = std::move(hooks);
    // A key listed twice keeps its last width.
    for (const auto& [key, width] : s.startup.column_widths) s.startup_widths[key] = width;

    s.model = new ResultsModel(this);
    std::vector<std::string> extra;
    for (const std::string& e : s.startup.extra_columns)
        if (!is_standard_column(e) && std::find(extra.begin(), extra.end(), e) == extra.end()) extra.push_back(e);
    // By now the list is free of standard keys and repeats, so each key names a single column and
    // lookups by key have one answer.
    s.model->set_extra_columns(std::move(extra));

    s.view = new ResultsView(this);
    s.view->attach(s.model);
    // Every row is one line of the same height: a fixed, hidden row header lets the view
    // place rows by arithmetic instead of laying out a million of them after each change.
    QHeaderView* rows_header = s.view->verticalHeader();
    rows_header->setSectionResizeMode(QHeaderView::Fixed);
    rows_header->setMinimumSectionSize(1);
    rows_header->setDefaultSectionSize(s.view->fontMetrics().height() + 6);
    rows_header->hide();
    s.view->setShowGrid(false);
    s.view->setWordWrap(false);
    s.view->setCornerButtonEnabled(false);  // no row header, so no select-all corner
    s.view->setTabKeyNavigation(false);
    s.view->setSortingEnabled(false);  // the model sorts, on the heading gestures below
    s.view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    s.view->setSelectionBehavior(QAbstractItemView::SelectRows);
    s.view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    s.view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    s.view->setContextMenuPolicy(Qt::CustomContextMenu);
    s.view->viewport()->setMouseTracking(true);
    s.header = s.view->horizontalHeader();
    s.header->setHighlightSections(false);
    s.header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The header's own column moving is off because eventFilter() carries out the moves, and it
    // keeps `visible_columns` in step with them. Sections stay clickable, as sectionClicked starts
    // the sort.
    s.header->setSectionsMovable(false);
    s.header->setSectionsClickable(true);
    s.header->setStretchLastSection(false);
    s.header->setMinimumSectionSize(kMinimumColumnWidth);
    s.header->setSectionResizeMode(QHeaderView::Interactive);
    s.header->setContextMenuPolicy(Qt::CustomContextMenu);
    // Without tracking, move events arrive just while a button is held, and no tooltip would
    // appear on hover. The rows' viewport tracks too, so that moving over the rows takes the
    // tooltip down.
    s.header->viewport()->setMouseTracking(true);
    // Mouse events go to the viewports and key events to the view itself, hence three filters.
    s.header->viewport()->installEventFilter(this);
    s.view->installEventFilter(this);
    s.view->viewport()->installEventFilter(this);

    connect(s.header, &QHeaderView::sectionResized, this, [this](int logical, int, int size) {
        State& st = *state_;
        // Hiding a section reports size 0. Skipping that keeps the column's last width in `widths`
        // for when it is shown again.
        if (st.configuring || size <= 0 || st.header->isSectionHidden(logical)) return;
        const auto& cols = st.model->columns();
        if (logical >= 0 && logical < static_cast<int>(cols.size())) st.widths[cols[static_cast<std::size_t>(logical)]] = size;
    });
    connect(s.header, &QHeaderView::sectionClicked, this, [this](int logical) {
        State& st = *state_;
        // The click belongs to a drag that has just ended: it is used up here once, and the next
        // one sorts as usual.
        if (st.ignore_click) {
            st.ignore_click = false;
            return;
        }
        const auto& cols = st.model->columns();
        if (logical >= 0 && logical < static_cast<int>(cols.size())) _sort_by_column(cols[static_cast<std::size_t>(logical)]);
    });
    connect(s.header, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        state_->hide_heading_tip();
        auto column = _heading_from_x(pos.x());
        if (!column) return;
        // The menu is built for this one request and lives until exec() returns, which is after
        // the chosen action has run.
        auto menu = build_heading_menu(*column);
        menu->exec(state_->header->mapToGlobal(pos));
    });
    connect(s.view, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        State& st = *state_;
        st.hide_heading_tip();
        const QModelIndex index = st.view->indexAt(pos);
        // A right-click on a row outside the selection selects that row alone. Inside the
        // selection nothing changes, so the menu acts on all the selected rows.
        if (index.isValid() && !st.view->selectionModel()->isRowSelected(index.row(), {})) {
            st.view->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            st.view->setCurrentIndex(index);
            st.view->setFocus();
        }
        auto menu = build_row_menu();
        // The menu has no entries when the table is empty, and then none is opened.
        if (!menu->actions().isEmpty()) menu->exec(st.view->viewport()->mapToGlobal(pos));
    });

    // Sort state: stored directions, the stored active column when it is a column.
    for (const auto& [key, ascending] : s.startup.sort_state) s.sort_state[key] = ascending;
    const auto& cols = s.model->columns();
    // A stored sort column may be a raw path that is not an extra column now. It is then left
    // unset, while the stored direction is still taken over.
    if (s.startup.current_sort_column &&
        std::find(cols.begin(), cols.end(), *s.startup.current_sort_column) != cols.end())
        s.current_sort_column = s.startup.current_sort_column;
    s.current_sort_ascending = s.startup.current_sort_ascending;
    s.visible_columns = s.startup.visible_columns;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(s.view);

    // The configure step applies the stored arrow; the empty table is not sorted.
    std::vector<std::string> shown;
    // An empty stored list means all columns. Otherwise the list serves as a set, and the columns
    // come out in the model's order.
    for (const std::string& c : cols)
        if (s.visible_columns.empty() ||
            std::find(s.visible_columns.begin(), s.visible_columns.end(), c) != s.visible_columns.end())
            shown.push_back(c);
    // Happens when the stored list names no column the model has; the table would otherwise open
    // without any.
    if (shown.empty()) shown = cols;
    s.visible_columns = shown;
    // Column set-up
    s.configuring = true;
    // Hidden columns get their width as well, so showing one later needs no new measure.
    for (std::size_t i = 0; i < cols.size(); ++i) {
        auto it = s.startup_widths.find(cols[i]);
        const int width = it != s.startup_widths.end() ? it->second : _column_default_width(cols[i]);
        s.widths[cols[i]] = width;
        s.header->resizeSection(static_cast<int>(i), width);
    }
    s.configuring = false;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        // With no rows there are no values to sample, so just the columns that count as numeric by
        // their key start out right-aligned. The others follow in
        // _refresh_numeric_column_alignment().
        const Qt::Alignment a = _is_numeric_column(cols[i]) ? Qt::AlignRight : Qt::AlignLeft;
        s.model->set_cell_alignment(static_cast<int>(i), a);
        s.model->set_heading_alignment(static_cast<int>(i), a);
    }
    // The stored sort decides the next click's direction; the empty table was not sorted
    // by it, so no arrow shows yet.
    s.apply_sort_indicator();
    // Set again for the hiding, which makes the header report resized sections too.
    s.configuring = true;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const bool visible = std::find(shown.begin(), shown.end(), cols[i]) != shown.end();
        s.header->setSectionHidden(static_cast<int>(i), !visible);
    }
    s.configuring = false;
}

// The flag goes up before the join so the worker can leave early; the join would otherwise wait
// for the whole scan. Once the thread has ended, nothing else reads `state_` from outside the GUI
// thread.
ResultsTable::~ResultsTable() {
    state_->side_scan_stop = true;
    if (state_->side_scan.joinable()) state_->side_scan.join();
    // The queued call that would have restored the cursor dies with this object, so it is done
    // here. Override cursors are stacked: one set must be matched by one restore.
    if (state_->side_scan_running) QApplication::restoreOverrideCursor();
    // The tooltip is a window without a parent, so Qt's parent-child clean-up does not reach it.
    if (state_->tip_window) delete state_->tip_window.data();
}

QTableView* ResultsTable::tree() const { return state_->view; }
ResultsModel* ResultsTable::model() const { return state_->model; }
std::size_t ResultsTable::row_count() const { return static_cast<std::size_t>(state_->model->rowCount()); }
const std::vector<std::string>& ResultsTable::columns() const { return state_->model->columns(); }
const std::vector<std::string>& ResultsTable::extra_columns() const { return state_->model->extra_columns(); }
std::size_t ResultsTable::duplicates_hidden() const { return state_->duplicates_hidden; }
std::size_t ResultsTable::next_row_number() const { return state_->next_row_number; }
std::optional<std::string> ResultsTable::current_sort_column() const { return state_->current_sort_column; }
bool ResultsTable::current_sort_ascending() const { return state_->current_sort_ascending; }
std::string ResultsTable::heading_tip_anchor() const { return state_->tip_anchor; }
RawColumnDialog* ResultsTable::raw_column_dialog() const { return state_->dialog.data(); }

// Goes by the model's present columns: a removed extra column leaves neither width nor direction
// behind in the settings. A column without a stored direction is written as ascending.
TableSettings ResultsTable::current_settings() const {
    const State& s = *state_;
    TableSettings out;
    for (const std::string& c : s.model->columns()) out.column_widths.emplace_back(c, column_width(c));
    out.extra_columns = s.model->extra_columns();
    out.visible_columns = s.visible_columns;
    for (const std::string& c : s.model->columns()) {
        auto it = s.sort_state.find(c);
        out.sort_state.emplace_back(c, it == s.sort_state.end() ? true : it->second);
    }
    out.current_sort_column = s.current_sort_column;
    out.current_sort_ascending = s.current_sort_ascending;
    return out;
}

// ---- Row pipeline ------------------------------------------------------------------

std::size_t ResultsTable::add_candidate_rows(std::vector<CandidateRow> rows, std::vector<RowFate>* fates) {
    // Turns each candidate into a row and a key, or notes why not, and passes the survivors on to
    // add_prepared_rows(). The result is the number of rows that really went into the table, so
    // filtered, failed and duplicate rows are not in it.
    State& s = *state_;
    // Starts each fate as added; the other outcomes overwrite their entry further on.
    if (fates) fates->assign(rows.size(), RowFate::added);
    if (rows.empty()) return 0;
    // Filters and the present time are read once, so all rows of a batch are judged by the same
    // state.
    const RowFilterState filters = s.hooks.filters ? s.hooks.filters() : RowFilterState{};
    const std::int64_t now = now_utc().micros;
    static const Value kEmpty = MapBuilder().build();
    std::vector<PreparedCandidate> prepared;
    std::vector<std::size_t> offered_at;  // each prepared row's place in `rows`
    prepared.reserve(rows.size());
    offered_at.reserve(rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        CandidateRow& candidate = rows[index];
        // A row that fails goes alone; it takes no key and no number.
        try {
            if (s.hooks.preparing_row) s.hooks.preparing_row(candidate.row);
            Value alert;
            if (const RawAlert* a = std::get_if<RawAlert>(&candidate.payload)) {
                // An alert that is not a mapping is replaced by an empty one, so the preparation
                // can look up fields without testing the type. The row's own payload stays as it
                // came.
                alert = a->is_map() ? *a : kEmpty;
            } else if (const DataTransferRecord* r = std::get_if<DataTransferRecord>(&candidate.payload)) {
                // A record that cannot be decoded does not fail its row. The inner catch lets the
                // row go on with an empty alert, and its own texts still count.
                try {
                    alert = r->valid() ? r->get(RecordDetail::for_rows) : kEmpty;
                } catch (const std::exception&) {
                    alert = kEmpty;
                }
            } else {
                alert = kEmpty;
            }
            std::optional<PreparedRow> p = prepare_candidate_row(candidate.row, alert, filters, now);
            if (!p) {
                if (fates) (*fates)[index] = RowFate::filtered;
                continue;
            }
            // The payload is moved last, when the row has passed. From here the candidate in
            // `rows` is used up, and `offered_at` must grow in step with `prepared`.
            prepared.push_back({std::move(p->row), std::move(p->key), std::move(candidate.payload)});
            offered_at.push_back(index);
        } catch (const std::exception& e) {
            if (fates) (*fates)[index] = RowFate::failed;
            s.log(std::string("A result row could not be added and was left out: ") + e.what());
        }
    }
    if (!fates) return add_prepared_rows(std::move(prepared));
    std::vector<RowFate> prepared_fates;
    const std::size_t inserted = add_prepared_rows(std::move(prepared), &prepared_fates);
    // Takes the fates back to the caller's numbering. With three rows of which the second is
    // filtered, `offered_at` is 0, 2, so the second prepared fate goes to entry 2 and entry 1
    // stays filtered.
    for (std::size_t i = 0; i < prepared_fates.size(); ++i) (*fates)[offered_at[i]] = prepared_fates[i];
    return inserted;
}

// Drops duplicates, numbers the rest and appends them in one call to the model. Keys are recorded
// before the rows exist there, using the ids they are about to get, so no rows may be appended by
// other code in between.
std::size_t ResultsTable::add_prepared_rows(std::vector<PreparedCandidate> rows, std::vector<RowFate>* fates) {
    State& s = *state_;
    if (fates) fates->assign(rows.size(), RowFate::added);
    if (rows.empty()) return 0;
    std::vector<ResultsModel::NewRow> accepted;
    accepted.reserve(rows.size());
    const RowId first_new_id = s.model->next_row_id();
    std::vector<std::uint64_t> hashes(rows.size());
    // Hashing the whole batch first gives the prefetched memory time to arrive before the second
    // loop looks the keys up.
    for (std::size_t index = 0; index < rows.size(); ++index) {
        hashes[index] = DuplicateKeys::hash_of(rows[index].key);
        s.seen_keys.prefetch(hashes[index]);
    }
    for (std::size_t index = 0; index < rows.size(); ++index) {
        PreparedCandidate& candidate = rows[index];
        // A key is taken while its row is in the table or waits in this batch.
        const DuplicateKeys::Place place = s.seen_keys.locate(candidate.key, hashes[index]);
        const std::optional<RowId> holder = s.seen_keys.holder(place);
        // Ids from `first_new_id` up belong to this batch and are not in the model yet, so
        // is_alive() would deny them. If the next id is 100 and the batch holds one key twice, the
        // first copy is recorded as 100 and the second finds 100 >= 100: a duplicate. A key whose
        // row was deleted is free again.
        if (holder && (*holder >= first_new_id || s.model->is_alive(*holder))) {
            ++s.duplicates_hidden;
            if (fates) (*fates)[index] = RowFate::duplicate;
            const std::size_t n = s.duplicates_hidden;
            // Logs counts 1 and 10 and then each full hundred, so a flood of duplicates does not
            // flood the log.
            if (n == 1 || n == 10 || n % 100 == 0) s.log("Dubletten ausgeblendet: " + std::to_string(n));
            continue;
        }
        candidate.row.set("nr", std::to_string(s.next_row_number));
        accepted.push_back({std::move(candidate.row), std::move(candidate.payload)});
        // Key and number are taken once nothing more can fail for this row.
        s.seen_keys.record(place, std::move(candidate.key), first_new_id + static_cast<RowId>(accepted.size() - 1));
        ++s.next_row_number;
    }
    // Also the position of the first new row, so the order check below can leave out the rows that
    // stood there before.
    const std::size_t before = row_count();
    const std::size_t inserted = accepted.size();
    s.model->append_rows(std::move(accepted));
    // Rows are appended, not sorted in: the arrow goes once they break its order.
    if (inserted > 0 && s.rows_in_sort_order && s.current_sort_column &&
        !s.model->order_holds_from(s.model->column_index(*s.current_sort_column), s.current_sort_ascending, before)) {
        s.rows_in_sort_order = false;
        s.apply_sort_indicator();
    }
    // Integer division tells whether a multiple of 250 was passed: from 240 to 260 it goes from 0
    // to 1 and refreshes, from 260 to 360 it stays at 1. Small batches thus do not each set off a
    // pass over all columns.
    if (inserted > 0 && (before + inserted) / kAlignmentRefreshEvery > before / kAlignmentRefreshEvery)
        _refresh_numeric_column_alignment();
    return inserted;
}

// ---- Rows out ----------------------------------------------------------------------

std::vector<RowId> ResultsTable::selected_row_ids() const {
    // Ids come in the order shown, top to bottom, because the positions are ascending.
    std::vector<RowId> out;
    const std::vector<int> positions = selected_positions(state_->view->selectionModel());
    for (int p : positions) out.push_back(state_->model->id_at(p));
    return out;
}

std::vector<RowId> ResultsTable::row_ids_in_order() const { return state_->model->order(); }

// Selects the rows with these ids and returns how many there are. Ids of deleted rows are ignored
// and repeats count once. The rows are gathered into ranges first, so the view gets one selection
// change.
std::size_t ResultsTable::select_row_ids(const std::vector<RowId>& ids) {
    State& s = *state_;
    const ResultsModel& m = *s.model;
    std::unordered_set<RowId> wanted;
    for (RowId id : ids)
        if (m.is_alive(id)) wanted.insert(id);
    if (wanted.empty()) return 0;  // nothing left to point at: the selection stays
    QItemSelection selection;
    int first = -1, run_start = -1, count = 0;
    const int last_column = m.columnCount() - 1;
    const std::vector<RowId>& order = m.order();
    // Runs one step past the last row so that a run reaching the end is closed too. With the order
    // 7, 3, 9, 4 and 3 and 9 wanted, a run starts at position 1 and is closed at 3, covering rows
    // 1 and 2 and adding 2 to the count.
    for (int p = 0; p <= static_cast<int>(order.size()); ++p) {
        const bool in = p < static_cast<int>(order.size()) && wanted.count(order[static_cast<std::size_t>(p)]) > 0;
        if (in && run_start < 0) run_start = p;
        if (!in && run_start >= 0) {
            selection.select(m.index(run_start, 0), m.index(p - 1, last_column));
            count += p - run_start;
            if (first < 0) first = run_start;
            run_start = -1;
        }
    }
    s.view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    if (first >= 0) {
        const QModelIndex at = m.index(first, 0);
        // NoUpdate moves the current row, from which keyboard steps go on, without touching the
        // selection just made.
        s.view->selectionModel()->setCurrentIndex(at, QItemSelectionModel::NoUpdate);
        s.view->scrollTo(at);
    }
    return static_cast<std::size_t>(count);
}

// A copy of the row's prepared texts with the extra columns' cells added. A deleted or unknown id
// gives an empty row.
AlertRow ResultsTable::row_values(RowId id) const {
    const ResultsModel& m = *state_->model;
    if (!m.is_alive(id)) return {};
    AlertRow out = m.row_values(id);
    // Extra columns follow the standard ones in the model, so extra column e is column
    // ALL_COLUMNS.size() + e.
    const std::size_t first_extra = ALL_COLUMNS.size();
    for (std::size_t e = 0; e < m.extra_columns().size(); ++e)
        out.set(m.extra_columns()[e], m.cell_text(id, static_cast<int>(first_extra + e)));
    return out;
}

const RowPayload& ResultsTable::row_payload(RowId id) const {
    // The result is a reference, so an id without a living row needs an empty payload that
    // outlives the call.
    static const RowPayload kNone;
    return state_->model->is_alive(id) ? state_->model->row_payload(id) : kNone;
}

RawAlert ResultsTable::row_alert(RowId id) const { return state_->model->row_alert(id, RecordDetail::full); }

void ResultsTable::add_non_empty_raw_columns(const std::vector<std::string>& columns) {
    for (const std::string& c : columns) state_->non_empty_raw_columns.insert(c);
}

// Builds tab-separated lines of the shown columns in display order, the headings first and a line
// break at the end. Without a selection just the heading line comes out.
QString ResultsTable::selected_rows_text() const {
    const State& s = *state_;
    const std::vector<std::string> shown = display_order();
    // A tab or line break inside a cell would start a new cell or row where the text is pasted.
    // Each becomes one space, so a "\r\n" turns into two.
    auto clean = [](QString t) {
        t.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
        return t.replace(QLatin1Char('\r'), QLatin1Char(' '));
    };
    QStringList lines;
    QStringList heading;
    for (const std::string& c : shown) heading << clean(ResultsModel::default_heading_text(c));
    lines << heading.join(QLatin1Char('\t'));
    for (RowId id : selected_row_ids()) {
        QStringList cells;
        for (const std::string& c : shown) cells << clean(qtext(s.model->cell_text(id, s.model->column_index(c))));
        lines << cells.join(QLatin1Char('\t'));
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// ---- Delete and clear --------------------------------------------------------------

void ResultsTable::_delete_selected_table_rows() {
    std::vector<int> positions = selected_positions(state_->view->selectionModel());
    if (positions.empty()) return;
    delete_rows_at(std::move(positions));
}

// Positions are places in the present order, not row ids. The remaining rows keep their order
// among themselves, so the sort arrow can stay.
void ResultsTable::delete_rows_at(std::vector<int> positions) {
    State& s = *state_;
    // The removed rows' duplicate keys need no erasing: their rows are gone.
    const std::vector<RowId> removed = s.model->remove_positions(std::move(positions));
    if (removed.empty()) return;
    s.log(std::to_string(removed.size()) + " table row(s) deleted.");
}

// Rows and keys must go together: emptying the model lets row ids start over, and an old key would
// then point at a new row and hide rows that are no duplicates.
void ResultsTable::_clear_table_rows() {
    State& s = *state_;
    const std::size_t count = row_count();
    s.model->clear_rows();
    // Freeing a large key table takes time, so it is handed over for disposal. The assignment
    // after it gives the moved-from member a definite empty state before the next batch uses it.
    s.disposal.dispose(std::move(s.seen_keys));
    s.seen_keys = {};
    s.non_empty_raw_columns.clear();
    s.next_row_number = 1;
    s.duplicates_hidden = 0;
    s.log("All table rows deleted (" + std::to_string(count) + ").");
}

// ---- Columns -----------------------------------------------------------------------

int ResultsTable::_column_default_width(const std::string& c) {
    // Starting widths in pixels by column key. Raw paths and other keys not named here get 180.
    if (c == "nr") return 64;
    if (c == "received" || c == "observed_utc") return 170;
    if (c == "survey" || c == "topic" || c == "magSource" || c == "objectClass" || c == "trailLength") return 140;
    if (c == "objectId" || c == "sso" || c == "asteroid") return 130;
    if (c == "cds" || c == "mag" || c == "ra" || c == "dec") return 110;
    if (c == "reason") return 220;
    if (c == "trailRateArcsecMin") return 150;
    return 180;
}

// Falls back to the default for a column that has no recorded width.
int ResultsTable::column_width(const std::string& column) const {
    auto it = state_->widths.find(column);
    return it == state_->widths.end() ? _column_default_width(column) : it->second;
}

bool ResultsTable::_is_numeric_column(const std::string& column) const {
    return state_->model->is_numeric_column(state_->model->column_index(column));
}

void ResultsTable::_refresh_numeric_column_alignment() {
    State& s = *state_;
    // The samples of extra columns may need many rows (a column empty in most rows); they
    // advance in slices between events, and the alignment follows when they are done.
    const std::size_t extra = std::max<std::size_t>(1, s.model->extra_columns().size());
    // With 4 extra columns a slice takes up to 2500 rows. The inner maximum avoids a division by
    // zero when there are none, and the outer one lets each slice advance by at least a row.
    const bool pending = s.model->advance_extra_numeric_samples(std::max<std::size_t>(1, kNumericSliceCells / extra));
    for (std::size_t i = 0; i < s.model->columns().size(); ++i) {
        const int c = static_cast<int>(i);
        // A column still being sampled keeps its present alignment, so it does not flip to and fro
        // while values come in.
        if (!s.model->numeric_sample_complete(c)) continue;
        const Qt::Alignment a = s.model->is_numeric_column(c) ? Qt::AlignRight : Qt::AlignLeft;
        s.model->set_cell_alignment(c, a);
        s.model->set_heading_alignment(c, a);
    }
    if (pending) {
        if (!s.numeric_timer) {
            // Made at the first need and then reused. With one single-shot timer, a refresh that
            // comes while another is waiting restarts it instead of adding a second chain.
            s.numeric_timer = new QTimer(this);
            s.numeric_timer->setSingleShot(true);
            connect(s.numeric_timer, &QTimer::timeout, this, [this] { _refresh_numeric_column_alignment(); });
        }
        // A delay of 0 means as soon as the event loop is free again, so clicks and painting get
        // their turn between slices.
        s.numeric_timer->start(0);
    }
}

// Reads the order from the header itself, left to right, without the hidden columns.
std::vector<std::string> ResultsTable::display_order() const {
    const State& s = *state_;
    std::vector<std::string> out;
    for (int v = 0; v < s.header->count(); ++v) {
        const int logical = s.header->logicalIndex(v);
        if (logical >= 0 && !s.header->isSectionHidden(logical))
            out.push_back(s.model->columns()[static_cast<std::size_t>(logical)]);
    }
    return out;
}

namespace {

// Shows exactly `order`, in that order, keeping every width from `widths`.
void apply_order(QHeaderView* header, const ResultsModel& model, const std::vector<std::string>& order,
                 const std::function<int(const std::string&)>& width_of) {
    const auto& cols = model.columns();
    // The sections left of `visual` are already in place. With A, B, C on screen and the order C,
    // A, C moves from 2 to 0, giving C, A, B; A then stands at 1 and needs no move.
    int visual = 0;
    for (const std::string& c : order) {
        const int logical = model.column_index(c);
        // An unknown key takes up no place, so the next column closes the gap.
        if (logical < 0) continue;
        header->setSectionHidden(logical, false);
        header->resizeSection(logical, width_of(c));
        const int from = header->visualIndex(logical);
        if (from != visual) header->moveSection(from, visual);
        ++visual;
    }
    // Columns outside `order` are hidden; they end up to the right of the placed ones.
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (std::find(order.begin(), order.end(), cols[i]) == order.end())
            header->setSectionHidden(static_cast<int>(i), true);
}

}  // namespace

// Uses `visible` as a set and returns its columns in the order of `cols`: from nr, mag, ra with
// ra, nr visible comes nr, ra. When the set is empty or matches nothing, all columns are returned,
// so the table has something to show.
static std::vector<std::string> get_display_columns(const std::vector<std::string>& cols,
                                                    const std::vector<std::string>& visible) {
    if (visible.empty()) return cols;
    std::vector<std::string> out;
    for (const std::string& c : cols)
        if (std::find(visible.begin(), visible.end(), c) != visible.end()) out.push_back(c);
    return out.empty() ? cols : out;
}

namespace {
// Holds the configuring flag up for a block and lowers it on each way out, exceptions included. It
// sets the flag to false instead of restoring the old value, so two guards must not be nested.
struct ConfiguringGuard {
    bool& flag;
    explicit ConfiguringGuard(bool& f) : flag(f) { flag = true; }
    ~ConfiguringGuard() { flag = false; }
};
}  // namespace

// Does nothing for an unknown column or one already shown. The new key is appended and the list
// then put into model order, so the column appears at its place there, not at the right end.
void ResultsTable::_show_column(const std::string& column) {
    State& s = *state_;
    const auto& cols = s.model->columns();
    if (std::find(cols.begin(), cols.end(), column) == cols.end()) return;
    if (std::find(s.visible_columns.begin(), s.visible_columns.end(), column) != s.visible_columns.end()) return;
    s.hide_heading_tip();
    s.visible_columns.push_back(column);
    s.visible_columns = get_display_columns(cols, s.visible_columns);
    {
        ConfiguringGuard g(s.configuring);
        apply_order(s.header, *s.model, s.visible_columns, [this](const std::string& c) { return column_width(c); });
    }
    s.apply_sort_indicator();
    s.save();
    s.log("Column shown: " + column);
}

// Takes the column off the list and lays the header out again. Its entry in `widths` stays, which
// is how it gets its old width back when shown.
void ResultsTable::_hide_column(const std::string& column) {
    State& s = *state_;
    auto it = std::find(s.visible_columns.begin(), s.visible_columns.end(), column);
    if (it == s.visible_columns.end()) return;
    // Without this stop the list would become empty, and get_display_columns() reads an empty list
    // as all columns.
    if (s.visible_columns.size() == 1) {
        if (s.hooks.inform) s.hooks.inform("Cannot hide column", "At least one column must remain visible.");
        else QMessageBox::information(this, "Cannot hide column", "At least one column must remain visible.");
        return;
    }
    s.hide_heading_tip();  // it may belong to the column going away
    s.visible_columns.erase(it);
    s.visible_columns = get_display_columns(s.model->columns(), s.visible_columns);
    {
        ConfiguringGuard g(s.configuring);
        apply_order(s.header, *s.model, s.visible_columns, [this](const std::string& c) { return column_width(c); });
    }
    s.apply_sort_indicator();
    s.save();
    s.log("Column hidden: " + column);
}

namespace {
std::vector<RowId> autofit_sample(const ResultsModel& m) {
    const auto& order = m.order();
    if (order.size() <= kAutoFitSampleLimit) return order;
    // The step is rounded down, so the cap ends the walk: 4000 rows give step 2 and positions 0 to
    // 2998, which is 1500 rows.
    const std::size_t step = std::max<std::size_t>(1, order.size() / kAutoFitSampleLimit);
    std::vector<RowId> out;
    for (std::size_t p = 0; p < order.size() && out.size() < kAutoFitSampleLimit; p += step) out.push_back(order[p]);
    return out;
}

// The widest of the heading plus 16 pixels and the sampled texts plus 12, held between 34 and 560.
// A heading of 40 and a widest text of 100 give the larger of 56 and 112, so 112; a text of 900
// ends at 560.
int fitted_width(const ResultsModel& m, int column, const std::vector<RowId>& sample, bool include_empty) {
    const QFontMetrics fm(QApplication::font());
    int width = fm.horizontalAdvance(ResultsModel::default_heading_text(m.columns()[static_cast<std::size_t>(column)])) + 16;
    // The set holds views of the cell texts, not copies, so the model's texts must stay put while
    // the loop runs.
    std::unordered_set<std::string_view> measured;  // columns repeat their texts a lot
    for (RowId id : sample) {
        const std::string_view text = m.cell_text(id, column);
        // Blank texts are passed over for the "values only" commands. Otherwise a cell of many
        // spaces counts with its full width.
        if (!include_empty && trim_whitespace(text).empty()) continue;
        if (!measured.insert(text).second) continue;
        width = std::max(width, fm.horizontalAdvance(qtext(text)) + 12);
    }
    return std::clamp(width, 34, 560);
}
}  // namespace

void ResultsTable::_autofit_column(const std::string& column, bool include_empty, bool save) {
    State& s = *state_;
    const int c = s.model->column_index(column);
    if (c < 0) return;
    const int width = fitted_width(*s.model, c, autofit_sample(*s.model), include_empty);
    // Written by hand because the guard below silences the handler that records widths.
    s.widths[column] = width;
    {
        ConfiguringGuard g(s.configuring);
        s.header->resizeSection(c, width);
    }
    if (save) s.save();
}

void ResultsTable::_autofit_all_columns(bool include_empty) {
    State& s = *state_;
    // One sample serves all the columns, so they are fitted to the same rows.
    const std::vector<RowId> sample = autofit_sample(*s.model);
    ConfiguringGuard g(s.configuring);
    for (const std::string& column : display_order()) {
        const int c = s.model->column_index(column);
        const int width = fitted_width(*s.model, c, sample, include_empty);
        s.widths[column] = width;
        s.header->resizeSection(c, width);
    }
    s.save();
    s.log(include_empty ? "Columns auto-fitted using a " + std::to_string(sample.size()) + "-row sample."
                        : "Columns auto-fitted using non-empty values and a " + std::to_string(sample.size()) +
                              "-row sample.");
}

// Takes an x position in the header's viewport and gives the column under it, or nothing to the
// right of the last column.
std::optional<std::string> ResultsTable::_heading_from_x(int x) const {
    const State& s = *state_;
    const int logical = s.header->logicalIndexAt(x);
    if (logical < 0 || logical >= static_cast<int>(s.model->columns().size()) || s.header->isSectionHidden(logical))
        return std::nullopt;
    return s.model->columns()[static_cast<std::size_t>(logical)];
}

// ---- Extra columns -----------------------------------------------------------------

std::vector<std::string> ResultsTable::_discover_available_extra_columns(std::size_t limit) {
    // Gathers raw paths that hold a value, starting with those already known. Rows are decoded
    // just while the limit is not reached, and a path counts once one sampled alert has a
    // non-empty value there.
    State& s = *state_;
    std::set<std::string> known;
    for (const std::string& c : s.non_empty_raw_columns)
        if (!is_standard_column(c)) known.insert(c);
    if (known.size() < limit) {
        for (RowId id : s.model->ids_in_insertion_order(kDiscoverySampleLimit)) {
            const RawAlert alert = s.model->row_alert(id, RecordDetail::full);
            for (const std::string& path : _discover_scalar_raw_paths(alert, "", 2500)) {
                // The cheap tests come first; a path already found needs no second look at its
                // value.
                if (is_standard_column(path) || known.count(path)) continue;
                if (_is_display_non_empty(_value_at_raw_path(alert, path))) known.insert(path);
                if (known.size() >= limit) break;
            }
            if (known.size() >= limit) break;
        }
    }
    std::vector<std::string> out(known.begin(), known.end());  // std::string order is code point order for UTF-8
    // The known paths alone may exceed the limit; the first ones in code point order are then
    // kept.
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::vector<std::string> ResultsTable::_non_empty_display_columns() {
    State& s = *state_;
    std::vector<std::string> out;
    const auto& cols = s.model->columns();
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const std::string& c = cols[i];
        // The row number counts as filled without a look at the rows, so it stays on the list even
        // for an empty table.
        bool has = c == "nr";
        if (!has && i < ALL_COLUMNS.size()) {
            // Standard texts are at hand, so all rows are searched up to the first value. Extra
            // columns need a decoded alert per row and are therefore looked up in the known set
            // first and then in the sampled rows alone.
            for (RowId id : s.model->order())
                if (_is_display_non_empty(Value::text(s.model->row_values(id).get(c)))) {
                    has = true;
                    break;
                }
        } else if (!has) {
            has = s.non_empty_raw_columns.count(c) > 0;
            if (!has)
                for (RowId id : s.model->ids_in_insertion_order(kDiscoverySampleLimit))
                    if (_is_display_non_empty(_value_at_raw_path(s.model->row_alert(id), c))) {
                        has = true;
                        // Remembered so that the next call finds the answer without decoding.
                        s.non_empty_raw_columns.insert(c);
                        break;
                    }
        }
        if (has) out.push_back(c);
    }
    return out;
}

// Replaces the extra columns and fits all that depends on the column list to them: visibility,
// widths, sort column, directions and alignment. The model must change first, since the later
// steps look the columns up in it.
void ResultsTable::set_extra_columns(std::vector<std::string> extra) {
    State& s = *state_;
    std::vector<std::string> cleaned;
    for (std::string& e : extra)
        if (!is_standard_column(e) && std::find(cleaned.begin(), cleaned.end(), e) == cleaned.end())
            cleaned.push_back(std::move(e));
    s.model->set_extra_columns(std::move(cleaned));
    const auto& cols = s.model->columns();
    // Visible: the current list then every extra column, coerced to known columns.
    std::vector<std::string> wanted = s.visible_columns;
    // Each extra column becomes visible, also one that was hidden before this call.
    for (const std::string& e : s.model->extra_columns())
        if (std::find(wanted.begin(), wanted.end(), e) == wanted.end()) wanted.push_back(e);
    std::vector<std::string> visible;
    for (const std::string& c : wanted)
        if (std::find(cols.begin(), cols.end(), c) != cols.end() &&
            std::find(visible.begin(), visible.end(), c) == visible.end())
            visible.push_back(c);
    if (visible.empty()) visible = cols;
    s.visible_columns = visible;
    // Widths back to their start-up values; new columns take their default.
    s.widths.clear();
    for (const std::string& c : cols) {
        auto it = s.startup_widths.find(c);
        s.widths[c] = it != s.startup_widths.end() ? it->second : _column_default_width(c);
    }
    // The sorted column may have been taken away. Without a sort column apply_sort_indicator()
    // shows no arrow.
    if (s.current_sort_column && s.model->column_index(*s.current_sort_column) < 0) s.current_sort_column.reset();
    for (const std::string& c : cols)
        if (!s.sort_state.count(c)) s.sort_state[c] = true;
    {
        ConfiguringGuard g(s.configuring);
        apply_order(s.header, *s.model, s.visible_columns, [this](const std::string& c) { return column_width(c); });
    }
    s.apply_sort_indicator();
    _refresh_numeric_column_alignment();
    s.save();
}

// Adds the raw paths found to have values as extra columns, then shows the filled columns and
// hides the rest, so "all" means all that are not empty.
void ResultsTable::show_all_columns() {
    State& s = *state_;
    std::vector<std::string> extra = s.model->extra_columns();
    bool appended = false;
    for (const std::string& p : _discover_available_extra_columns(kDiscoverySampleLimit))
        if (std::find(extra.begin(), extra.end(), p) == extra.end()) {
            extra.push_back(p);
            appended = true;
        }
    // Called just when there is something new, because it resets the widths and drops the cached
    // extra cells.
    if (appended) set_extra_columns(std::move(extra));
    s.visible_columns = get_display_columns(s.model->columns(), _non_empty_display_columns());
    {
        ConfiguringGuard g(s.configuring);
        apply_order(s.header, *s.model, s.visible_columns, [this](const std::string& c) { return column_width(c); });
    }
    s.apply_sort_indicator();
    s.save();
    s.log("All non-empty columns are visible (" + std::to_string(s.visible_columns.size()) + " of " +
          std::to_string(s.model->columns().size()) + " columns).");
}

// Collects candidate paths from the table's alerts here, then from the project's files on a
// worker, and opens the dialog when that result arrives. A dialog that still exists is brought to
// the front instead.
void ResultsTable::open_raw_column_dialog() {
    State& s = *state_;
    if (s.dialog) {
        s.dialog->raise();
        s.dialog->activateWindow();
        return;
    }
    if (s.side_scan_running) return;  // the window opens when the running scan ends
    // Begins with the present extra columns, so that they can be switched off in the list even if
    // no sampled alert contains them.
    std::set<std::string> candidates(s.model->extra_columns().begin(), s.model->extra_columns().end());
    // At most as many alerts as a discovery pass reads: alerts of one schema repeat their
    // paths, and walking a million of them would freeze the window.
    for (RowId id : s.model->ids_in_insertion_order(kDiscoverySampleLimit)) {
        for (std::string& p : _discover_scalar_raw_paths(s.model->row_alert(id), "", 500)) candidates.insert(std::move(p));
        // Tested after a whole alert has been added, so the set can end up somewhat above 800.
        if (candidates.size() > 800) break;
    }
    // The side files are read on a worker; the dialog opens when they are done.
    if (s.side_scan.joinable()) s.side_scan.join();
    // The previous thread was joined just before, so lowering the flag cannot set an old scan
    // going again.
    s.side_scan_stop = false;
    s.side_scan_running = true;
    // The scan of a large project takes a moment: the cursor says so until the window opens.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const std::uint64_t generation = ++s.side_scan_generation;
    // A copy for the worker, which thus has no need to read the hooks.
    const std::filesystem::path root = s.hooks.project_root;
    QPointer<ResultsTable> self(this);
    // The thread owns the candidates from here on. Of the State it reads just the stop flag, and
    // the pointer to the table stays good because the destructor waits for the thread.
    s.side_scan = std::jthread([this, self, root, generation, candidates = std::move(candidates)]() mutable {
        std::size_t counted = 0;
        // Without a project folder the scan is empty, and the dialog offers what the table's
        // alerts gave.
        if (!root.empty()) {
            for (const auto& file : _iter_json_column_files(root, &state_->side_scan_stop)) {
                if (state_->side_scan_stop) break;
                auto paths = _discover_json_scalar_paths(file, JSON_SIDE_PATH_LIMIT, &state_->side_scan_stop);
                if (!paths.empty()) ++counted;
                candidates.insert(paths.begin(), paths.end());
                // A file's paths go in as a whole before the test, so the list can pass 2500 by
                // one file's worth.
                if (candidates.size() > 2500) break;
            }
        }
        // The flag is raised by the destructor, which takes the cursor off itself, so a stopped
        // scan has nothing to report.
        if (state_->side_scan_stop) return;
        // Widgets may be used on the GUI thread only. The queued call runs there, once its event
        // loop gets to it.
        QMetaObject::invokeMethod(
            this,
            [this, generation, counted, candidates = std::move(candidates)] {
                State& st = *state_;
                if (generation != st.side_scan_generation) return;
                // Lowered together with the cursor, before the branch that may return without a
                // dialog, so the command works again either way.
                st.side_scan_running = false;
                QApplication::restoreOverrideCursor();
                if (counted > 0)
                    st.log("Raw columns: scanned " + std::to_string(counted) + " JSON/JSONL file(s) as column sources.");
                if (candidates.empty()) {
                    const char* text = "No raw data is available in the table yet. Load alerts or a Data Transfer first.";
                    if (st.hooks.inform) st.hooks.inform("No raw columns", text);
                    else QMessageBox::information(this, "No raw columns", text);
                    return;
                }
                // The set is already sorted by code point, the order the dialog expects.
                std::vector<std::string> paths(candidates.begin(), candidates.end());
                st.dialog = new RawColumnDialog(paths, st.model->extra_columns(),
                                                [this](std::vector<std::string> chosen) {
                                                    set_extra_columns(std::move(chosen));
                                                    state_->log("Raw columns updated: " +
                                                                std::to_string(state_->model->extra_columns().size()) +
                                                                " extra column(s).");
                                                },
                                                window());
                st.dialog->show();
            },
            Qt::QueuedConnection);
    });
}

// ---- Sorting -----------------------------------------------------------------------

void ResultsTable::_sort_by_column(const std::string& column, std::optional<bool> ascending) {
    State& s = *state_;
    const int c = s.model->column_index(column);
    // An empty table is not sorted and its state is left alone, so a click on it does not turn the
    // next direction round.
    if (c < 0 || row_count() == 0) return;
    auto it = s.sort_state.find(column);
    // A direction given by the caller comes first, then the one remembered for the column, then
    // ascending.
    const bool direction = ascending ? *ascending : (it == s.sort_state.end() ? true : it->second);
    // A sort of a large table takes a moment; say so with the cursor.
    const bool large = row_count() > 100000;
    if (large) QApplication::setOverrideCursor(Qt::WaitCursor);
    s.model->sort_rows(c, direction);
    if (large) QApplication::restoreOverrideCursor();
    s.current_sort_column = column;
    // Stores the opposite for the next click. The first click on a new column sorts ascending and
    // leaves false here, so the second sorts descending and leaves true.
    s.sort_state[column] = !direction;
    s.current_sort_ascending = direction;
    s.rows_in_sort_order = true;
    s.apply_sort_indicator();
}

QString ResultsTable::_heading_tooltip_text(const std::string& column) {
    if (const char* t = column_tooltip(column)) return QString::fromUtf8(t);
    return QStringLiteral("Column '%1'. Click to sort, right-click for column options.").arg(qtext(column));
}

// ---- Menus -------------------------------------------------------------------------

std::unique_ptr<QMenu> ResultsTable::build_heading_menu(const std::string& column) {
    // The entries reflect the columns at this moment. Keys are captured by value because the
    // actions run after this method has returned.
    State& s = *state_;
    auto menu = std::make_unique<QMenu>();
    menu->setTearOffEnabled(false);
    const QString heading = ResultsModel::default_heading_text(column);
    menu->addAction(QStringLiteral("Auto-fit column: %1").arg(heading), this, [this, column] { _autofit_column(column, true); });
    menu->addAction(QStringLiteral("Auto-fit column using values only: %1").arg(heading), this,
                    [this, column] { _autofit_column(column, false); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Auto-fit all columns"), this, [this] { _autofit_all_columns(true); });
    menu->addAction(QStringLiteral("Auto-fit all columns using values only"), this, [this] { _autofit_all_columns(false); });
    menu->addSeparator();
    const bool visible =
        std::find(s.visible_columns.begin(), s.visible_columns.end(), column) != s.visible_columns.end();
    // Offered while another column would remain, the same rule that _hide_column() enforces.
    if (visible && s.visible_columns.size() > 1)
        menu->addAction(QStringLiteral("Hide column: %1").arg(heading), this, [this, column] { _hide_column(column); });
    bool first_hidden = true;
    for (const std::string& c : s.model->columns()) {
        if (std::find(s.visible_columns.begin(), s.visible_columns.end(), c) != s.visible_columns.end()) continue;
        // One separator ahead of the first hidden column, and none when all are shown.
        if (first_hidden) menu->addSeparator();
        first_hidden = false;
        menu->addAction(QStringLiteral("Show column: %1").arg(ResultsModel::default_heading_text(c)), this,
                        [this, c] { _show_column(c); });
    }
    menu->addSeparator();
    menu->addAction(QStringLiteral("Show all columns"), this, [this] { show_all_columns(); });
    return menu;
}

std::unique_ptr<QMenu> ResultsTable::build_row_menu() {
    // Entries depend on the selection and the hooks; with no rows and no selection the menu stays
    // empty, which the caller tests.
    State& s = *state_;
    auto menu = std::make_unique<QMenu>();
    const std::size_t selected = selected_positions(s.view->selectionModel()).size();
    if (selected > 0) {
        QAction* preview = menu->addAction(QStringLiteral("Preview image"), this, [this] {
            if (state_->hooks.show_selected_preview) state_->hooks.show_selected_preview();
        });
        QAction* raw = menu->addAction(QStringLiteral("Raw JSON"), this, [this] {
            if (state_->hooks.show_selected_raw_alert) state_->hooks.show_selected_raw_alert();
        });
        // Without their hooks these two entries are shown greyed out, while "Object history" is
        // left out altogether.
        preview->setEnabled(static_cast<bool>(s.hooks.show_selected_preview));
        raw->setEnabled(static_cast<bool>(s.hooks.show_selected_raw_alert));
        if (s.hooks.show_selected_history)
            menu->addAction(QStringLiteral("Object history"), this, [this] {
                if (state_->hooks.show_selected_history) state_->hooks.show_selected_history();
            });
        menu->addSeparator();
    }
    if (s.hooks.add_row_actions && row_count() > 0) {
        s.hooks.add_row_actions(*menu);
        menu->addSeparator();
    }
    if (selected > 0) {
        // The number is that of the moment the menu was built; the deletion reads the selection
        // again when it runs.
        menu->addAction(QStringLiteral("Delete selected table row(s) (%1)").arg(selected), this,
                        [this] { _delete_selected_table_rows(); });
    }
    if (row_count() > 0)
        menu->addAction(QStringLiteral("Delete all table rows"), this, [this] { _clear_table_rows(); });
    return menu;
}

// ---- Heading and table events ------------------------------------------------------

namespace {
// Whether x lies where the header starts a resize instead of a click. With a margin of 4 and a
// section from 100 to 180, 100 to 103 and 176 to 180 are grip. The first column's left edge is
// not, as no column lies before it to be resized.
bool on_resize_grip(QHeaderView* header, int x) {
    const int margin = header->style()->pixelMetric(QStyle::PM_HeaderGripMargin, nullptr, header);
    const int logical = header->logicalIndexAt(x);
    if (logical < 0) return false;
    const int left = header->sectionViewportPosition(logical);
    const int right = left + header->sectionSize(logical);
    if (x - left < margin && header->visualIndex(logical) > 0) return true;
    return right - x <= margin;
}
}  // namespace

// Sees the events of the header's viewport, the rows' viewport and the view before they do.
// Returning true keeps an event from its widget; false lets the normal handling follow.
bool ResultsTable::eventFilter(QObject* watched, QEvent* event) {
    State& s = *state_;
    auto hide_tip = [&s] { s.hide_heading_tip(); };
    if (watched == s.header->viewport()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() != Qt::LeftButton) break;
            // Clears what an earlier gesture may have left: a move that ended on another heading
            // need not bring the click that would have used up `ignore_click`.
            s.heading_drag.reset();
            s.ignore_click = false;
            const int x = static_cast<int>(me->position().x());
            // On a grip no drag is noted, so the moves that follow reach the header and resize the
            // column.
            if (!on_resize_grip(s.header, x))
                if (auto column = _heading_from_x(x)) s.heading_drag = HeadingDrag{*column, x, false};
            break;
        }
        case QEvent::MouseMove: {
            auto* me = static_cast<QMouseEvent*>(event);
            const int x = static_cast<int>(me->position().x());
            if (me->buttons() & Qt::LeftButton) {
                if (!s.heading_drag) break;
                // Once a drag has begun, coming back to within 12 pixels does not turn it into a
                // click again.
                if (!s.heading_drag->dragging && std::abs(x - s.heading_drag->start_x) < kDragThreshold) break;
                s.heading_drag->dragging = true;
                s.header->setCursor(Qt::PointingHandCursor);
                // Kept from the header, which would otherwise react to the same move.
                return true;
            }
            if (me->buttons() != Qt::NoButton) break;
            if (on_resize_grip(s.header, x)) {
                // Takes off the hand cursor set below, but leaves a resize cursor the header has
                // already put up.
                if (s.header->cursor().shape() != Qt::SplitHCursor) s.header->unsetCursor();
                break;  // the header shows its resize cursor
            }
            s.header->setCursor(Qt::PointingHandCursor);
            const auto column = _heading_from_x(x);
            if (!column) {
                hide_tip();
                return true;
            }
            if (s.tip_window && s.tip_anchor == *column) return true;
            hide_tip();
            s.tip_anchor = *column;
            // Has no parent and so is a window of its own, free to reach beyond the header.
            // `tip_window` is the handle by which hide_heading_tip() and the destructor remove it.
            auto* tip = new QLabel(_heading_tooltip_text(*column), nullptr,
                                   Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
            // Showing the tooltip must not take the keyboard focus from the table.
            tip->setAttribute(Qt::WA_ShowWithoutActivating);
            tip->setWordWrap(false);
            tip->setStyleSheet(QStringLiteral("QLabel { background: #ffffe0; color: black; border: 1px solid black; padding: 6px; }"));
            const QPoint global = me->globalPosition().toPoint();
            // The label is brought to the size of its text first, so that it is placed with its
            // final size.
            tip->adjustSize();
            place_on_screen(tip, QPoint(global.x() + 10, global.y() + 6), global.y() - 6);
            tip->show();
            s.tip_window = tip;
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() != Qt::LeftButton) break;
            // Moving from an optional leaves it engaged, so the reset is needed to end the
            // gesture.
            auto drag = std::move(s.heading_drag);
            s.heading_drag.reset();
            s.header->unsetCursor();
            if (!drag || !drag->dragging) break;  // a click: the header sorts
            // The release still goes on to the header, which can report a click on the section;
            // this flag keeps that from sorting.
            s.ignore_click = true;
            hide_tip();
            const int x = static_cast<int>(me->position().x());
            const auto target = _heading_from_x(x);
            if (!target || *target == drag->column) break;
            std::vector<std::string> order = display_order();
            auto src = std::find(order.begin(), order.end(), drag->column);
            if (src == order.end() || std::find(order.begin(), order.end(), *target) == order.end()) break;
            // Removed before the target is looked up, so `pos` is an index in the shortened list.
            order.erase(src);
            auto pos = std::find(order.begin(), order.end(), *target) - order.begin();
            // Rightwards the column goes behind the target, leftwards before it. In A, B, C, D,
            // dragging A to C leaves B, C, D with C at 1, raised to 2: B, C, A, D. Dragging D to B
            // leaves A, B, C with B at 1: A, D, B, C.
            if (x > drag->start_x) ++pos;
            pos = std::clamp<std::ptrdiff_t>(pos, 0, static_cast<std::ptrdiff_t>(order.size()));
            order.insert(order.begin() + pos, drag->column);
            s.visible_columns = order;
            {
                ConfiguringGuard g(s.configuring);
                apply_order(s.header, *s.model, order, [this](const std::string& c) { return column_width(c); });
            }
            s.save();
            s.log("Column moved: " + drag->column);
            break;
        }
        case QEvent::Leave:
            hide_tip();
            s.header->unsetCursor();
            break;
        default: break;
        }
        return false;
    }
    if (watched == s.view->viewport()) {
        if (event->type() == QEvent::MouseMove || event->type() == QEvent::Leave) {
            if (s.tip_window || !s.tip_anchor.empty()) hide_tip();
        }
        return false;
    }
    if (watched == s.view && event->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(event);
        if (ke->key() == Qt::Key_Delete || ke->key() == Qt::Key_Backspace) {
            _delete_selected_table_rows();
            return true;
        }
        // Taken even without a selection: the clipboard then keeps its contents, and the view's
        // own copy of the current cell does not run.
        if (ke->matches(QKeySequence::Copy)) {
            if (s.view->selectionModel()->hasSelection())
                QApplication::clipboard()->setText(selected_rows_text());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace pelorn
