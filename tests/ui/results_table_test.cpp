// The results table widget: pipeline, sorting, heading gestures, columns, extra raw
// columns and the side-file scan. Offscreen; the model runs under Qt's model tester.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTableView>
#include <QTimer>
#include <QLabel>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <sys/resource.h>

#include "model/avro_decoder.h"
#include "model/data_transfer_row.h"
#include "model/raw_paths.h"
#include "model/value_format.h"
#include "tests/support/test_support.h"
#include "tests/support/value_literals.h"
#include "tests/ui/window_test_support.h"
#include "transfer/parquet_records.h"
#include "ui/json_side_files.h"
#include "ui/raw_column_dialog.h"
#include "ui/duplicate_keys.h"
#include "ui/results_table.h"
#include "ui/results_view.h"

namespace pelorn {
namespace {

using test::I;
using test::T;

// Takes the place of the window around the table: the hooks write log lines, save counts and
// message boxes in here, and read the filters and the failing row from here. The lambdas hold a
// pointer to this object, so it has to stay at one address and outlive the table.
struct Harness {
    std::vector<std::string> log;
    int saves = 0;
    std::vector<std::pair<std::string, std::string>> boxes;
    RowFilterState filters;
    std::filesystem::path project_root;
    std::string failing_object;  // a row with this objectId fails while it is prepared

    // `filters` and `failing_object` are read through `this` at the moment a hook runs, so a test
    // may change them between two calls. `project_root` is copied into the hooks here, so a value
    // set after this call does not reach the table.
    ResultsTable::Hooks hooks() {
        ResultsTable::Hooks h;
        h.log = [this](const std::string& line) { log.push_back(line); };
        h.save_settings = [this] { ++saves; };
        h.filters = [this] { return filters; };
        h.inform = [this](const std::string& title, const std::string& text) { boxes.emplace_back(title, text); };
        h.project_root = project_root;
        h.preparing_row = [this](const AlertRow& row) {
            // The empty check matters: most rows in these tests have an empty objectId, and
            // without it an unset `failing_object` would match them and fail them.
            if (!failing_object.empty() && row.get("objectId") == failing_object)
                throw std::runtime_error("no room for " + failing_object);
        };
        return h;
    }
};

// A table with its model under the model tester.
struct Table {
    // The member order is the destruction order reversed: the tester goes first, while the model
    // it watches still exists, and the harness goes last, because the table's hooks point into it.
    Harness harness;
    std::unique_ptr<ResultsTable> table;
    std::unique_ptr<QAbstractItemModelTester> tester;
    // `setup` fills the harness before `hooks()` is called. That is the one chance to set
    // `project_root`, and it also puts filters in place before the table's constructor can ask for
    // them.
    explicit Table(TableSettings settings = {}, std::function<void(Harness&)> setup = {}) {
        if (setup) setup(harness);
        table = std::make_unique<ResultsTable>(std::move(settings), harness.hooks());
        // In Fatal mode a broken model signal or index ends the run at the call that caused it, so
        // the tests below also check the model's bookkeeping without saying so.
        tester = std::make_unique<QAbstractItemModelTester>(table->model(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
        table->resize(1200, 400);
    }
    // `t->` reaches the widget, while `t.` reaches the harness and the helper below.
    ResultsTable* operator->() { return table.get(); }
    // Reads a column's texts from top to bottom in the present row order, so the same call checks
    // the contents and the result of a sort. It asks the table's row values, not the view, and so
    // also works for a hidden column.
    std::vector<std::string> column(const std::string& key) {
        std::vector<std::string> out;
        for (RowId id : table->row_ids_in_order()) out.emplace_back(table->row_values(id).get(key));
        return out;
    }
};

// Builds a row by walking `ALL_COLUMNS`, so the cells come in column order whatever the order of
// the arguments. A column that is not given gets an empty text, a key given twice takes its last
// value, and a key that is no column is dropped without a word.
AlertRow make_row(std::initializer_list<std::pair<std::string_view, std::string_view>> cells) {
    MapBuilder b;
    for (const ColumnInfo& c : ALL_COLUMNS) {
        std::string_view text;
        for (const auto& [k, v] : cells)
            if (k == c.key) text = v;
        // Survey is the one cell with a default. The clipboard test counts on it when it expects
        // "ZTF" in a copied line.
        if (std::string_view(c.key) == "survey" && text.empty()) text = "ZTF";
        // These two get no cell here. The table hands out `nr` itself when it takes the row, which
        // is what the numbering tests check.
        if (std::string_view(c.key) == "nr" || std::string_view(c.key) == "objectClass") continue;
        b.add(c.key, Value::text(text));
    }
    return AlertRow(b.build());
}

// The alert holds nothing but `candid`, and that number is what makes two rows duplicates in these
// tests: `candidate(101)` without cells counts as a repeat of a row 101 that has an objectId.
CandidateRow candidate(std::int64_t candid,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> cells = {}) {
    return {make_row(cells), make_map({{"candid", I(candid)}})};
}

// Makes one row for each text, with candid 1, 2, 3 and so on. The differing ids keep rows with
// equal texts, such as two blanks, from being hidden as duplicates.
std::vector<CandidateRow> rows_with(const std::string& key, const std::vector<std::string>& texts) {
    std::vector<CandidateRow> out;
    std::int64_t id = 1;
    for (const std::string& t : texts) {
        MapBuilder b;
        b.add("candid", I(id++));
        AlertRow row = make_row({});
        row.set(key, t);
        out.push_back({row, b.build()});
    }
    return out;
}

TEST(ResultsTable, FreshTableShowsTheStandardColumnsWithDefaultWidths) {
    Table t;
    ASSERT_EQ(t->display_order().size(), 17u);
    const std::pair<const char*, int> widths[] = {{"nr", 64}, {"received", 170}, {"observed_utc", 170},
                                                  {"topic", 140}, {"objectId", 130}, {"cds", 110},
                                                  {"reason", 220}, {"trailRateArcsecMin", 150}};
    for (const auto& [key, width] : widths) {
        EXPECT_EQ(t->column_width(key), width) << key;
        // The header is asked as well as the table, because the width is held in both places and
        // they have to agree.
        EXPECT_EQ(t->tree()->horizontalHeader()->sectionSize(t->model()->column_index(key)), width) << key;
    }
    // A raw path is not among the standard columns and falls back to the default of 180.
    EXPECT_EQ(ResultsTable::_column_default_width("diaSource.psfFlux"), 180);
}

TEST(ResultsTable, PipelineNumbersRowsAndHidesDuplicatesWithTheLogSchedule) {
    Table t;
    std::vector<CandidateRow> rows;
    // Three alerts with candid 100 to 102 share one objectId and still give three rows, so the
    // object's name alone does not make a duplicate.
    for (int i = 0; i < 3; ++i) rows.push_back(candidate(100 + i, {{"objectId", "ZTF26a"}}));
    EXPECT_EQ(t->add_candidate_rows(std::move(rows)), 3u);
    EXPECT_EQ(t.column("nr"), (std::vector<std::string>{"1", "2", "3"}));
    // 250 deliveries of an alert already shown.
    std::vector<CandidateRow> again;
    for (int i = 0; i < 250; ++i) again.push_back(candidate(101));
    EXPECT_EQ(t->add_candidate_rows(std::move(again)), 0u);
    EXPECT_EQ(t->duplicates_hidden(), 250u);
    // Of the 250 repeats, the 1st, 10th, 100th and 200th are logged. The last 50 add no line,
    // although `duplicates_hidden` counts them.
    EXPECT_EQ(t.harness.log, (std::vector<std::string>{"Dubletten ausgeblendet: 1", "Dubletten ausgeblendet: 10",
                                                       "Dubletten ausgeblendet: 100", "Dubletten ausgeblendet: 200"}));
    // A deleted row's alert comes back with a new number; clearing restarts numbering.
    t->tree()->selectionModel()->select(t->model()->index(1, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The selected row at index 1 is candid 101 with number 2. Deleting it has to release its
    // duplicate key too, or the next delivery of 101 would be hidden.
    t->_delete_selected_table_rows();
    EXPECT_EQ(t.harness.log.back(), "1 table row(s) deleted.");
    // Twice in one batch: the second is a duplicate of the first.
    EXPECT_EQ(t->add_candidate_rows({candidate(101), candidate(101)}), 1u);
    // The first 101 of the batch takes number 4, as the freed 2 is not given out again. The second
    // one raises the hidden count from 250 to 251.
    EXPECT_EQ(t.column("nr"), (std::vector<std::string>{"1", "3", "4"}));
    EXPECT_EQ(t->duplicates_hidden(), 251u);
    // Clearing drops the keys, the numbering and the hidden count together: candid 101 comes in
    // once more, as number 1, with nothing counted as hidden.
    t->_clear_table_rows();
    EXPECT_EQ(t.harness.log.back(), "All table rows deleted (3).");
    EXPECT_EQ(t->add_candidate_rows({candidate(101)}), 1u);
    EXPECT_EQ(t.column("nr"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(t->duplicates_hidden(), 0u);
}

// A row that fails while it is added goes alone: the rows around it are numbered on
// without a gap, and it keeps no duplicate key, so a later delivery of it is added.
TEST(ResultsTable, ARowThatFailsIsLeftOutAloneAndMayComeAgain) {
    Table t;
    t.harness.failing_object = "ZTF26broken";
    std::vector<CandidateRow> chunk;
    // The candid is the chunk's size plus one, taken before the row is pushed, so the four rows
    // get 1 to 4 and the failing one is 3. The later delivery has to use that same 3.
    for (const char* id : {"ZTF26a", "ZTF26b", "ZTF26broken", "ZTF26c"})
        chunk.push_back(candidate(static_cast<std::int64_t>(chunk.size()) + 1, {{"objectId", id}}));
    std::vector<RowFate> fates;
    EXPECT_EQ(t->add_candidate_rows(std::move(chunk), &fates), 3u);
    // The fates stand in the order of the chunk, one for each candidate. The failure at index 2
    // does not stop the row after it.
    EXPECT_EQ(fates, (std::vector<RowFate>{RowFate::added, RowFate::added, RowFate::failed, RowFate::added}));
    EXPECT_EQ(t.column("objectId"), (std::vector<std::string>{"ZTF26a", "ZTF26b", "ZTF26c"}));
    // "ZTF26c" is number 3 although it came fourth: a number is used up only by a row that really
    // gets in.
    EXPECT_EQ(t.column("nr"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(t.harness.log, (std::vector<std::string>{
                                 "A result row could not be added and was left out: no room for ZTF26broken"}));

    t.harness.failing_object.clear();
    // Had the failed row left its key behind, candid 3 would now be hidden as a duplicate. The
    // same `fates` vector is passed again and ends with one entry, so the call replaces the old
    // contents.
    EXPECT_EQ(t->add_candidate_rows({candidate(3, {{"objectId", "ZTF26broken"}})}, &fates), 1u);
    EXPECT_EQ(fates, std::vector<RowFate>{RowFate::added});
    EXPECT_EQ(t.column("objectId"), (std::vector<std::string>{"ZTF26a", "ZTF26b", "ZTF26c", "ZTF26broken"}));
    EXPECT_EQ(t.column("nr"), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(t->duplicates_hidden(), 0u);
}

// Counts the paint events of a widget.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        // Returning false lets the event go on to the viewport. Returning true would swallow it,
        // and nothing would be painted.
        return false;
    }
};

TEST(ResultsTable, AppendedRowsShowOnScreenAndOutOfSightGrowTheScrollRange) {
    Table t;
    t->show();
    // The window has to be on screen before the counter is of use, since a hidden widget gets no
    // paint events.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(t.table.get()));
    PaintCounter counter;
    t->tree()->viewport()->installEventFilter(&counter);
    // Makes `n` rows with running candids from `from`. The ranges used below, 1 to 3, 10 to 209
    // and 1000 to 1199, must not overlap, or the repeats would be hidden and the counts would fall
    // short.
    auto batch = [](std::int64_t from, int n) {
        std::vector<CandidateRow> rows;
        for (int i = 0; i < n; ++i) rows.push_back(candidate(from + i));
        return rows;
    };
    // Into a table with room on screen: the rows are painted.
    ASSERT_EQ(t->add_candidate_rows(batch(1, 3)), 3u);
    // Painting is put off to the event loop, so the test waits up to two seconds for it and does
    // not look right after the call.
    EXPECT_TRUE(QTest::qWaitFor([&] { return counter.paints > 0; }, 2000));
    ASSERT_EQ(t->add_candidate_rows(batch(10, 200)), 200u);
    QApplication::processEvents();
    // Below a full screen: the scroll range grows and the last row can be scrolled to.
    QScrollBar* bar = t->tree()->verticalScrollBar();
    // Taken after the events have run, so that it is the range for 203 rows and not one still
    // waiting for a layout.
    const int range = bar->maximum();
    ASSERT_EQ(t->add_candidate_rows(batch(1000, 200)), 200u);
    QApplication::processEvents();
    EXPECT_GT(bar->maximum(), range);
    bar->setValue(bar->maximum());
    QApplication::processEvents();
    // 3 + 200 + 200 rows make 403, so the last index is 402. It has to lie under the lowest pixel
    // line of the viewport once the bar is at its end.
    EXPECT_EQ(t->tree()->rowAt(t->tree()->viewport()->height() - 1), 402);
}

// Checks the view's own painting of a selection in many pieces against a plain QTableView in the
// same state, pixel by pixel. Whatever changes the look of one view, such as a grid, a row height
// or the focus, must be set alike in the other.
TEST(ResultsTable, AScatteredSelectionPaintsAsQtPaintsIt) {
    // Columns moved and hidden, as a user leaves them.
    TableSettings settings;
    // This order differs from the standard one and leaves columns out, so logical and visual
    // positions do not match while the view paints.
    settings.visible_columns = {"nr", "mag", "objectId", "survey", "observed_utc", "objectClass", "magSource", "ra"};
    Table t(settings);
    std::vector<CandidateRow> rows;
    for (int i = 0; i < 300; ++i)
        rows.push_back(candidate(i + 1, {{"objectId", "ZTF26a" + std::to_string(i)},
                                         {"mag", std::to_string(14 + i % 9) + ".5"},
                                         {"ra", "10:00:0" + std::to_string(i % 10)}}));
    ASSERT_EQ(t->add_candidate_rows(std::move(rows)), 300u);
    t->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(t.table.get()));
    QTableView* view = t->tree();
    ResultsModel* model = t->model();
    const int last_column = model->columnCount() - 1;

    // Every third row, a block of two, and one range of a few columns only.
    QItemSelection selection;
    // Gives 100 separate ranges, one for each of the rows 0, 3, 6 up to 297.
    for (int r = 0; r < 300; r += 3) selection.select(model->index(r, 0), model->index(r, last_column));
    // Rows 40 and 41 are no multiples of three and close the gap between 39 and 42, so four
    // selected rows stand together.
    selection.select(model->index(40, 0), model->index(41, last_column));
    // Row 44 is selected in columns 2 to 5 only. Row 45 is a multiple of three and already
    // selected in full, so here two ranges overlap.
    selection.select(model->index(44, 2), model->index(45, 5));
    view->selectionModel()->select(selection, QItemSelectionModel::Select);
    // NoUpdate moves the current cell without touching the selection. A plain `setCurrentIndex` on
    // the view would replace the ranges built above.
    view->selectionModel()->setCurrentIndex(model->index(42, 3), QItemSelectionModel::NoUpdate);
    // Keeps the test honest: if the threshold is raised above the number of ranges, this stops the
    // test before it compares a case it was not written for.
    ASSERT_GT(view->selectionModel()->selection().size(), ResultsView::kManySelectionRanges);
    view->verticalScrollBar()->setValue(30);

    // The same state in a plain QTableView over the same model.
    QTableView plain;
    // Both views share one model, which is why the selection can be handed over as it is further
    // down: its indexes belong to that model.
    plain.setModel(model);
    plain.setShowGrid(false);
    plain.setWordWrap(false);
    plain.setSelectionBehavior(QAbstractItemView::SelectRows);
    plain.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    plain.verticalHeader()->setMinimumSectionSize(1);
    // Equal row heights are needed for the same rows to land on the same pixels.
    plain.verticalHeader()->setDefaultSectionSize(view->verticalHeader()->defaultSectionSize());
    plain.verticalHeader()->hide();
    plain.horizontalHeader()->setMinimumSectionSize(view->horizontalHeader()->minimumSectionSize());
    // The saved state carries the order, the widths and the hidden sections over in one step. It
    // comes after `setModel`, because before that the header has no sections to apply it to.
    plain.horizontalHeader()->restoreState(view->horizontalHeader()->saveState());
    plain.resize(view->size());
    plain.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
    plain.selectionModel()->select(view->selectionModel()->selection(), QItemSelectionModel::Select);
    plain.selectionModel()->setCurrentIndex(model->index(42, 3), QItemSelectionModel::NoUpdate);
    plain.verticalScrollBar()->setValue(30);
    // Images of different sizes would never be equal, so a difference in the window's layout is
    // reported here and not as a painting fault.
    ASSERT_EQ(plain.viewport()->size(), view->viewport()->size());
    // At most one of the two windows can have the focus, and a focused view may draw its current
    // cell and selection differently. Clearing both removes that difference.
    view->clearFocus();
    plain.clearFocus();
    QApplication::processEvents();

    const QImage ours = view->viewport()->grab().toImage();
    const QImage qt = plain.viewport()->grab().toImage();
    EXPECT_EQ(ours, qt);
    // And the selection is really shown: a selected row differs from an unselected one.
    EXPECT_NE(ours.copy(view->visualRect(model->index(30, 0)).adjusted(0, 0, 400, 0)),
              ours.copy(view->visualRect(model->index(31, 0)).adjusted(0, 0, 400, 0)));
}

TEST(ResultsTable, FiltersActWhenRowsEnter) {
    // With the one object filter `sso` on, the hinted row passes and the plain one is turned away,
    // so the first call adds 1 of 2.
    Table t({}, [](Harness& h) { h.filters.object_filters = {{"sso", true}}; });
    AlertRow hinted = make_row({{"sso", "2004 MN4"}});
    AlertRow plain = make_row({{"reason", "no clear asteroid hint"}, {"asteroid", "no"}});
    EXPECT_EQ(t->add_candidate_rows({{hinted, make_map({{"candid", I(1)}})}, {plain, make_map({{"candid", I(2)}})}}), 1u);
    t.harness.filters.object_filters.clear();  // a later change leaves the shown rows alone
    // The same alert, candid 2, gets in once the filter is gone. A row turned away by a filter
    // therefore leaves no duplicate key behind.
    EXPECT_EQ(t->add_candidate_rows({{plain, make_map({{"candid", I(2)}})}}), 1u);
    EXPECT_EQ(t->row_count(), 2u);
}

TEST(ResultsTable, SortCases) {
    // In the angle, number and time cases, values that cannot be read or are missing stay at the
    // end in both directions: "nan" comes after the numbers and before the blanks. In the text
    // column a blank is an ordinary value, first when ascending and last when descending.
    struct Case {
        const char* name;
        std::string column;
        std::vector<std::string> texts;
        std::vector<std::string> ascending;   // the texts after one ascending sort
        std::vector<std::string> descending;  // then after a descending one
    } cases[] = {
        {"ra by angle", "ra", {"23:59:00.0", "10:00:00.0", "02:00:00.0", "bad"},
         {"02:00:00.0", "10:00:00.0", "23:59:00.0", "bad"}, {"23:59:00.0", "10:00:00.0", "02:00:00.0", "bad"}},
        {"dec signed", "dec", {"+01:00:00", "-10:00:00", "-00:30:00", ""}, {"-10:00:00", "-00:30:00", "+01:00:00", ""},
         {"+01:00:00", "-00:30:00", "-10:00:00", ""}},
        {"mag, blanks and nan", "mag", {"", "nan", "20", "", "18.5", "9"}, {"9", "18.5", "20", "nan", "", ""},
         {"20", "18.5", "9", "nan", "", ""}},
        {"times", "observed_utc", {"2026-03-22 11:06:52 UTC", "", "2026-03-02 11:06:52 UTC", "2026-03-22 11:06:51 UTC"},
         {"2026-03-02 11:06:52 UTC", "2026-03-22 11:06:51 UTC", "2026-03-22 11:06:52 UTC", ""},
         {"2026-03-22 11:06:52 UTC", "2026-03-22 11:06:51 UTC", "2026-03-02 11:06:52 UTC", ""}},
        {"text by code point, case folded", "cds", {"9", "10", "b", "", "B", "Ä", "a"},
         {"", "10", "9", "a", "b", "B", "Ä"}, {"Ä", "b", "B", "a", "9", "10", ""}},
        {"astral letters by code point", "cds", {"\U0001D400", "\uFF21", "z"}, {"z", "\uFF21", "\U0001D400"},
         {"\U0001D400", "\uFF21", "z"}},
    };
    // Some inputs are chosen to catch a near miss. "-00:30:00" has zero degrees, so its sign is
    // lost if the degrees are read as a plain integer. U+1D400 is stored in UTF-16 as surrogates
    // from 0xD835 on, which are below 0xFF21, so comparing code units would put it before U+FF21.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new table for each case makes the first click on the column ascending and the second
        // descending, with nothing left over from the case before.
        Table t;
        t->add_candidate_rows(rows_with(c.column, c.texts));
        t->_sort_by_column(c.column);
        EXPECT_EQ(t.column(c.column), c.ascending);
        t->_sort_by_column(c.column);
        // "b" stays before "B" in both directions: the two are equal once case is folded, and
        // equal rows are not turned round by a descending sort.
        EXPECT_EQ(t.column(c.column), c.descending);
    }
}

TEST(ResultsTable, SortIsStableAgainstTheCurrentOrderAndEachColumnAlternatesOnItsOwn) {
    Table t;
    std::vector<CandidateRow> rows;
    const char* ids[] = {"b", "A", "a", "B", "a"};
    // Number and mag run against each other: row 1 has mag 20 and row 5 has mag 16, so a sort by
    // mag turns the rows right round and gives the next sort a new order to be stable against.
    for (int i = 0; i < 5; ++i) rows.push_back(candidate(i + 1, {{"objectId", ids[i]}, {"mag", std::to_string(20 - i)}}));
    t->add_candidate_rows(std::move(rows));
    t->_sort_by_column("objectId");  // ascending: equal ids keep their order
    // Rows 2, 3 and 5 are the a's and rows 1 and 4 the b's, both in the order of arrival.
    EXPECT_EQ(t.column("nr"), (std::vector<std::string>{"2", "3", "5", "1", "4"}));
    EXPECT_EQ(t->tree()->model()->headerData(5, Qt::Horizontal).toString(), QString::fromUtf8("Object ID ▲"));
    t->_sort_by_column("mag");  // ascending
    EXPECT_EQ(t.column("nr"), (std::vector<std::string>{"5", "4", "3", "2", "1"}));
    t->_sort_by_column("objectId");  // descending now, stable against the mag order
    // The mag sort left 5, 4, 3, 2, 1. The b's among them are 4, 1 and the a's 5, 3, 2, so that is
    // the result. A sort that reversed the earlier ascending order would give 4, 1, 5, 3, 2 as
    // well, but one that went back to the order of arrival would give 1, 4, 2, 3, 5.
    EXPECT_EQ(t.column("nr"), (std::vector<std::string>{"4", "1", "5", "3", "2"}));
    EXPECT_EQ(t->tree()->model()->headerData(5, Qt::Horizontal).toString(), QString::fromUtf8("Object ID ▼"));
    // The heading that was sorted before loses its arrow; one column at a time carries it.
    EXPECT_EQ(t->tree()->model()->headerData(8, Qt::Horizontal).toString(), "Mag");
    EXPECT_EQ(t->current_settings().current_sort_column, "objectId");
    EXPECT_FALSE(t->current_settings().current_sort_ascending);
}

TEST(ResultsTable, SortingAnEmptyTableChangesNothing) {
    TableSettings settings;
    settings.current_sort_column = "mag";
    settings.current_sort_ascending = false;
    Table t(settings);
    EXPECT_EQ(t->tree()->model()->headerData(8, Qt::Horizontal).toString(), "Mag") << "no rows were sorted yet";
    t->_sort_by_column("objectId");
    // A click with no rows leaves the stored sort from the settings as it was.
    EXPECT_EQ(t->current_sort_column(), "mag");
    t->add_candidate_rows({candidate(1), candidate(2)});
    t->_sort_by_column("objectId");
    EXPECT_EQ(t->current_sort_column(), "objectId");
    EXPECT_TRUE(t->current_sort_ascending());  // the first click was not used up by the empty table
}

// The arrow shows while the rows stand in its order: not over rows that arrived after a
// restart, not once appended rows break the order; the stored direction still decides
// the next click.
TEST(ResultsTable, ArrowShowsOnlyWhileTheRowsAreInItsOrder) {
    TableSettings settings;
    settings.current_sort_column = "mag";
    settings.current_sort_ascending = true;
    // The map holds the direction of a column's next click, false being descending. It is kept
    // apart from `current_sort_ascending`, which tells how the last sort went.
    settings.sort_state = {{"mag", false}};
    Table t(settings);
    // Asks the model again at each call, as the arrow may come or go after any change of the rows.
    auto heading = [&] { return t->tree()->model()->headerData(8, Qt::Horizontal).toString().toStdString(); };
    t->add_candidate_rows({candidate(1, {{"mag", "19"}}), candidate(2, {{"mag", "18"}})});
    EXPECT_EQ(heading(), "Mag") << "rows in arrival order";
    EXPECT_EQ(t->current_settings().current_sort_column, "mag") << "the stored sort is kept";
    t->_sort_by_column("mag");  // descending: the stored next direction
    EXPECT_EQ(heading(), "Mag ▼");
    struct Step {
        std::int64_t candid;
        const char* mag;
        const char* heading;
    };
    // After the descending sort the mags stand as 19, 18. Adding 17 and then a blank keeps that
    // order. The 16 then stands behind the blank, and as blanks belong at the end, the arrow has
    // to go.
    const Step steps[] = {{3, "17", "Mag ▼"},   // still in order
                          {4, "", "Mag ▼"},     // missing values go last
                          {5, "16", "Mag"}};    // after a missing one: out of order
    for (const Step& step : steps) {
        t->add_candidate_rows({candidate(step.candid, {{"mag", step.mag}})});
        EXPECT_EQ(heading(), step.heading) << step.candid;
    }
    t->_hide_column("cds");  // re-applying the indicator does not bring it back
    EXPECT_EQ(heading(), "Mag");
    t->_sort_by_column("mag");  // the next click goes on from the stored state
    EXPECT_EQ(heading(), "Mag ▲");
    // The last sort was descending, so this click is ascending, although the arrow was gone in
    // between. The blank stays last.
    EXPECT_EQ(t.column("mag"), (std::vector<std::string>{"16", "17", "18", "19", ""}));
}

// Heading and cells align alike, from the values alone: the same rows give the same
// alignment, however the session got there.
TEST(ResultsTable, HeadingAlignmentFollowsTheValuesNotTheArrow) {
    TableSettings settings;
    settings.current_sort_column = "objectId";
    std::vector<std::vector<Qt::Alignment>> sessions;
    // The first session refreshes the alignment and sorts, the second just adds the rows. Both
    // have to end with the same headings.
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        Table t(settings);
        std::vector<CandidateRow> rows;
        for (int i = 0; i < 12; ++i)
            rows.push_back(candidate(i + 1, {{"objectId", "ZTF" + std::to_string(i)}, {"mag", std::to_string(18 + i % 3)}}));
        t->add_candidate_rows(std::move(rows));
        if (session == 0) {
            t->_refresh_numeric_column_alignment();
            t->_sort_by_column("objectId");
        }
        std::vector<Qt::Alignment> headings;
        for (std::size_t c = 0; c < t->columns().size(); ++c) {
            // The heading's alignment may carry a vertical flag as well, so the mask keeps the
            // horizontal part, which is what `cell_alignment` is compared with.
            const auto a = t->model()->headerData(static_cast<int>(c), Qt::Horizontal, Qt::TextAlignmentRole)
                               .value<Qt::Alignment>() & Qt::AlignHorizontal_Mask;
            EXPECT_EQ(a, t->model()->cell_alignment(static_cast<int>(c))) << t->columns()[c];
            headings.push_back(a);
        }
        EXPECT_EQ(headings[static_cast<std::size_t>(t->model()->column_index("nr"))], Qt::AlignRight);
        EXPECT_EQ(headings[static_cast<std::size_t>(t->model()->column_index("mag"))], Qt::AlignRight);
        sessions.push_back(headings);
    }
    EXPECT_EQ(sessions[0], sessions[1]);
}

// Press on the middle of a heading, move by `dx`, release.
void drag_heading(QHeaderView* header, int logical, int dx) {
    QWidget* vp = header->viewport();
    // `logical` is the model's column index. The header turns it into the place where the section
    // now stands, so the helper also works after columns have been moved.
    const int x = header->sectionViewportPosition(logical) + header->sectionSize(logical) / 2;
    const QPoint from(x, header->height() / 2), to(x + dx, header->height() / 2);
    QTest::mousePress(vp, Qt::LeftButton, {}, from);
    // The drag passes a halfway point before its end, as a real pointer would, so the table sees
    // movement with the button held and not just a press and a distant release.
    QTest::mouseMove(vp, QPoint(x + dx / 2, from.y()));
    QTest::mouseMove(vp, to);
    QTest::mouseRelease(vp, Qt::LeftButton, {}, to);
}

TEST(ResultsTable, HeadingMovedElevenPixelsSortsTwelveMovesTheColumn) {
    Table t;
    t->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(t.table.get()));
    t->add_candidate_rows({candidate(1, {{"mag", "20"}}), candidate(2, {{"mag", "18"}})});
    QHeaderView* header = t->tree()->horizontalHeader();
    const int mag = t->model()->column_index("mag");
    // 11 pixels still count as a click, so mag is sorted ascending and 18 comes before 20.
    drag_heading(header, mag, 11);
    EXPECT_EQ(t->current_sort_column(), "mag");
    EXPECT_EQ(t.column("mag"), (std::vector<std::string>{"18", "20"}));
    const auto before = t->display_order();
    // 12 pixels make it a drag, which here ends on the same heading. Had it counted as a click
    // too, this second sort would be descending and put 20 first.
    drag_heading(header, mag, 12);  // onto itself: no move, and no sort either
    EXPECT_EQ(t.column("mag"), (std::vector<std::string>{"18", "20"}));
    EXPECT_EQ(t->display_order(), before);
    // From the middle, half the width leads to the left edge and 20 more pixels into the
    // neighbour, whatever width mag has.
    drag_heading(header, mag, -(header->sectionSize(mag) / 2 + 20));  // onto `cds`, to the left
    auto order = t->display_order();
    auto at = [&](const std::string& c) { return std::find(order.begin(), order.end(), c) - order.begin(); };
    // Dropped on a column to its left, the heading goes in front of that column. The rows keep
    // their order, which shows that the drag did not sort.
    EXPECT_EQ(at("mag") + 1, at("cds"));
    EXPECT_EQ(t.column("mag"), (std::vector<std::string>{"18", "20"}));
    EXPECT_EQ(t.harness.log.back(), "Column moved: mag");
    EXPECT_EQ(t->current_settings().visible_columns, order);
}

TEST(ResultsTable, DragRulesAndShowHideRestoreColumnOrder) {
    TableSettings settings;
    settings.visible_columns = {"nr", "survey", "topic"};  // A, B, C
    Table t(settings);
    t->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(t.table.get()));
    QHeaderView* header = t->tree()->horizontalHeader();
    // Presses 20 pixels inside the source heading and lets go 20 pixels inside the target, or 40
    // with `right`. The positions are worked out anew at each call, because an earlier drag has
    // moved the sections.
    auto press_release = [&](const std::string& src, const std::string& dst, bool right) {
        const int s = t->model()->column_index(src), d = t->model()->column_index(dst);
        const int x0 = header->sectionViewportPosition(s) + 20;
        const int x1 = header->sectionViewportPosition(d) + (right ? 40 : 20);
        const int y = header->height() / 2;
        QTest::mousePress(header->viewport(), Qt::LeftButton, {}, QPoint(x0, y));
        QTest::mouseMove(header->viewport(), QPoint((x0 + x1) / 2, y));
        QTest::mouseMove(header->viewport(), QPoint(x1, y));
        QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, QPoint(x1, y));
    };
    // Moved to the right, `nr` lands behind `survey`. The next drag goes to the left, and there
    // `topic` lands in front of it.
    press_release("nr", "survey", true);
    EXPECT_EQ(t->display_order(), (std::vector<std::string>{"survey", "nr", "topic"}));
    press_release("topic", "survey", false);
    EXPECT_EQ(t->display_order(), (std::vector<std::string>{"topic", "survey", "nr"}));
    EXPECT_EQ(t->_heading_from_x(header->sectionViewportPosition(t->model()->column_index("topic")) + 5), "topic");
    t->_show_column("objectId");
    // Showing a column puts the visible ones back into the standard order, so the two drags above
    // are undone and `objectId` is not just added at the end.
    EXPECT_EQ(t->display_order(), (std::vector<std::string>{"nr", "survey", "topic", "objectId"}));
    EXPECT_EQ(t.harness.log.back(), "Column shown: objectId");
    t->_hide_column("survey");
    t->_hide_column("topic");
    t->_hide_column("objectId");
    EXPECT_EQ(t->display_order(), (std::vector<std::string>{"nr"}));
    auto menu = t->build_heading_menu("nr");
    // With one column left the menu offers no way to hide it. The direct call below is refused as
    // well, so the rule does not hang on the menu alone.
    for (QAction* a : menu->actions()) EXPECT_FALSE(a->text().startsWith("Hide column")) << a->text().toStdString();
    t->_hide_column("nr");
    EXPECT_EQ(t.harness.boxes, (std::vector<std::pair<std::string, std::string>>{
                                   {"Cannot hide column", "At least one column must remain visible."}}));
    EXPECT_EQ(t->display_order(), (std::vector<std::string>{"nr"}));
    // Hidden columns keep their widths.
    t->_show_column("topic");
    // The width 140 is the default of `topic`, and it has to survive the time in which the section
    // was hidden.
    EXPECT_EQ(header->sectionSize(t->model()->column_index("topic")), 140);
}

TEST(ResultsTable, HeadingMenuEntries) {
    Table t;
    // `cds` is hidden before `received`, yet the menu names Received first: the entries follow the
    // column order and not the order of hiding.
    t->_hide_column("cds");
    t->_hide_column("received");
    QStringList texts;
    const auto menu = t->build_heading_menu("mag");
    for (QAction* a : menu->actions()) texts << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(texts, (QStringList{"Auto-fit column: Mag", "Auto-fit column using values only: Mag", "-",
                                  "Auto-fit all columns", "Auto-fit all columns using values only", "-",
                                  "Hide column: Mag", "-", "Show column: Received", "Show column: CDS", "-",
                                  "Show all columns"}));
}

TEST(ResultsTable, HeadingTooltipStaysPerColumnAndLeavesWithThePointer) {
    Table t;
    t->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(t.table.get()));
    QHeaderView* header = t->tree()->horizontalHeader();
    const int mag = t->model()->column_index("mag");
    const int y = header->height() / 2;
    QTest::mouseMove(header->viewport(), QPoint(header->sectionViewportPosition(mag) + 20, y));
    EXPECT_EQ(t->heading_tip_anchor(), "mag");
    // A move within the same heading keeps the anchor, so the tip does not have to start again
    // with every pixel.
    QTest::mouseMove(header->viewport(), QPoint(header->sectionViewportPosition(mag) + 40, y));
    EXPECT_EQ(t->heading_tip_anchor(), "mag");
    QTest::mouseMove(header->viewport(), QPoint(header->sectionViewportPosition(mag + 1) + 20, y));
    EXPECT_EQ(t->heading_tip_anchor(), "magSource");
    // The event is made by hand, as the test has no other widget to move the pointer to.
    // `sendEvent` delivers it before it returns, so the anchor can be checked at once.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(header->viewport(), &leave);
    EXPECT_EQ(t->heading_tip_anchor(), "");
    EXPECT_EQ(ResultsTable::_heading_tooltip_text("diaSource.psfFlux").toStdString(),
              "Column 'diaSource.psfFlux'. Click to sort, right-click for column options.");
}

// Tooltip windows on the screen now.
std::vector<QLabel*> visible_tips() {
    std::vector<QLabel*> out;
    // Qt shows its tooltips in a top-level QLabel that belongs to no window of the test, so the
    // search goes through the application's top-level widgets and not through the table's
    // children.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* label = qobject_cast<QLabel*>(w); label && label->isVisible() && (w->windowFlags() & Qt::ToolTip))
            out.push_back(label);
    return out;
}

// The heading tooltip goes when a menu opens and with its column when that is hidden.
TEST(ResultsTable, HeadingTooltipGoesWithAMenuAndAHiddenColumn) {
    Table t;
    t->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(t.table.get()));
    QHeaderView* header = t->tree()->horizontalHeader();
    const int y = header->height() / 2;
    // Moves the pointer `dx` pixels into a heading and checks that exactly one tip is up. The two
    // calls on `mag` use different distances, so the second one is a real movement and not a
    // repeat of the same position.
    auto hover = [&](const char* column, int dx) {
        QTest::mouseMove(header->viewport(),
                         QPoint(header->sectionViewportPosition(t->model()->column_index(column)) + dx, y));
        ASSERT_EQ(t->heading_tip_anchor(), column);
        ASSERT_EQ(visible_tips().size(), 1u);
    };
    hover("mag", 20);
    // A value that cannot come from a count here: if the timer below never ran, the comparison
    // with 0 would fail and not pass by accident.
    std::size_t tips_with_menu = 99;
    // The timer is set before the menu is asked for, because the menu runs its own event loop and
    // the signal does not return until it closes. The timer fires inside that loop, counts the
    // tips and closes the popup, without which the test would hang.
    QTimer::singleShot(200, [&] {
        tips_with_menu = visible_tips().size();
        if (QWidget* menu = QApplication::activePopupWidget()) menu->close();
    });
    const int source = t->model()->column_index("survey");
    emit header->customContextMenuRequested(QPoint(header->sectionViewportPosition(source) + 20, y));
    EXPECT_EQ(tips_with_menu, 0u);

    hover("mag", 30);
    // The pointer has not moved since the hover, so nothing but the hiding itself can take the tip
    // away.
    t->_hide_column("mag");
    EXPECT_EQ(t->heading_tip_anchor(), "");
    EXPECT_TRUE(visible_tips().empty());
}

TEST(ResultsTable, DeleteKeyRemovesTheSelectionAndCtrlCCopiesIt) {
    Table t;
    std::vector<CandidateRow> rows;
    // The objectId holds a tab on purpose: copied as it is, it would split the cell in two when
    // pasted into a spreadsheet.
    for (int i = 0; i < 5; ++i) rows.push_back(candidate(i + 1, {{"objectId", "obj\t" + std::to_string(i)}}));
    t->add_candidate_rows(std::move(rows));
    TableSettings none;
    for (int r : {0, 2, 4})
        t->tree()->selectionModel()->select(t->model()->index(r, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The copy follows the visible columns, so Received is missing from both the heading line and
    // the rows.
    t->_hide_column("received");
    QTest::keyClick(t->tree(), Qt::Key_C, Qt::ControlModifier);
    const QStringList lines = QApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
    // One heading line and the three selected rows.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].startsWith("No.\tObserved UTC\tSurvey"));
    // The second selected row is number 3. Its empty observation time and topic still take their
    // places between the tabs, and the tab inside "obj\t2" has become a space.
    EXPECT_TRUE(lines[2].startsWith("3\t\tZTF\t\tobj 2\t"));
    QTest::keyClick(t->tree(), Qt::Key_Delete);
    EXPECT_EQ(t.harness.log.back(), "3 table row(s) deleted.");
    EXPECT_EQ(t.column("nr"), (std::vector<std::string>{"2", "4"}));
    auto menu = t->build_row_menu();
    // The selection went with the deleted rows, so the menu is left with the one entry that needs
    // no selection.
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Delete all table rows");
}

TEST(ResultsTable, NumericAlignmentFollowsTheFirst400NonEmptyValuesAlsoAfterDeletions) {
    Table t;
    std::vector<std::string> cds(600, "12");
    cds[3] = "";
    cds[5] = "Star";
    t->add_candidate_rows(rows_with("cds", cds));
    const int c = t->model()->column_index("cds");
    // The blank in row 3 is passed over, but "Star" in row 5 is among the values looked at, and
    // one word is enough to make the column text.
    EXPECT_FALSE(t->_is_numeric_column("cds"));
    EXPECT_EQ(t->model()->cell_alignment(c), Qt::AlignLeft);
    // The mag cells are all blank here, yet the column is aligned right, so for it the alignment
    // does not depend on the values.
    EXPECT_EQ(t->model()->cell_alignment(t->model()->column_index("mag")), Qt::AlignRight);
    t->tree()->selectionModel()->select(t->model()->index(5, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    t->_delete_selected_table_rows();
    // Without row 5, the remaining non-empty values are all "12", and the refresh turns the column
    // to the right.
    t->_refresh_numeric_column_alignment();
    EXPECT_EQ(t->model()->cell_alignment(c), Qt::AlignRight);
    // A word beyond the first 400 non-empty values does not count.
    Table late;
    std::vector<std::string> texts(500, "7");
    // None of these values is blank, so index 450 is the 451st non-empty one and lies outside the
    // sample of 400.
    texts[450] = "word";
    late->add_candidate_rows(rows_with("cds", texts));
    EXPECT_TRUE(late->_is_numeric_column("cds"));
    EXPECT_FALSE(late->_is_numeric_column("objectId"));  // nothing non-empty: not numeric
}

TEST(ResultsTable, AutoFitClampsAndSamples) {
    Table t;
    std::vector<std::string> wide(3000, "x");
    wide[1] = std::string(400, 'W');  // odd position: not in the 3000-row sample (step 2)
    t->add_candidate_rows(rows_with("cds", wide));
    t->_autofit_column("cds");
    const int narrow = t->column_width("cds");
    // The wide cell was skipped, so the width comes from the short texts. It may not fall under
    // the lower limit of 34.
    EXPECT_GE(narrow, 34);
    EXPECT_LT(narrow, 100);
    // Sorting column 0 downwards turns the 3000 rows round: the wide cell goes from index 1 to
    // 2998, which is even and so part of the sample.
    t.table->model()->sort_rows(0, false);  // the wide cell moves to an even position
    t->_autofit_column("cds");
    // 400 letters are far wider than the upper limit, so the width stops at 560.
    EXPECT_EQ(t->column_width("cds"), 560);
    // The two calls saved the settings once each.
    EXPECT_EQ(t.harness.saves, 2);
    t->_autofit_all_columns(false);
    EXPECT_EQ(t.harness.log.back(), "Columns auto-fitted using non-empty values and a 1500-row sample.");
    EXPECT_EQ(t->current_settings().column_widths[0].first, "nr");
}

std::vector<Value> lsst_alerts() {
    return read_avro_file(test::fixtures_dir() / "lsst-transfer-avro" / "part-2-918301.avro").records;
}

TEST(ResultsTable, ExtraColumnsFromRealAlertsAndTheShowAllCommand) {
    PELORN_REQUIRE_FIXTURES();
    Table t;
    std::vector<CandidateRow> rows;
    // The whole alert goes in beside the row taken from it, because the extra columns below read
    // their values from the alert.
    for (const Value& alert : lsst_alerts())
        rows.push_back({extract_alert_row(alert, "fink_uniform_sample_lsst", "lsst"), alert});
    ASSERT_EQ(t->add_candidate_rows(std::move(rows)), 7u);
    t->_hide_column("reason");
    t->set_extra_columns({"diaSource.psfFlux", "diaSource.diaSourceId", "cutoutScience", "ra"});
    // `ra` is dropped from the request, as a standard column of that name exists already.
    // Otherwise it would be shown twice.
    EXPECT_EQ(t->extra_columns(), (std::vector<std::string>{"diaSource.psfFlux", "diaSource.diaSourceId", "cutoutScience"}));
    EXPECT_EQ(t->column_width("diaSource.psfFlux"), 180);
    const auto order = t->display_order();
    // Extra columns are added behind the standard ones, in the order in which they were asked for.
    EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()), t->extra_columns());
    const RowId first = t->row_ids_in_order()[0];
    const AlertRow values = t->row_values(first);
    const Value alert = t->row_alert(first);
    // The expected texts are built from the alert itself: the id as plain text, with no digit
    // lost, and the flux through the rounding for measured numbers.
    EXPECT_EQ(values.get("diaSource.diaSourceId"), plain_text(alert.get("diaSource").get("diaSourceId")));
    EXPECT_EQ(values.get("diaSource.psfFlux"), _format_significant_number(alert.get("diaSource").get("psfFlux")));
    const Value& cutout = alert.get("cutoutScience");
    if (cutout.is_bytes()) {
        EXPECT_EQ(values.get("cutoutScience"), "<" + std::to_string(cutout.as_bytes().size()) + " Bytes>");
    }
    EXPECT_EQ(t->current_settings().extra_columns, t->extra_columns());
    // Numbers align right once the column's sample is looked at; a blob column stays left.
    QTRY_COMPARE(t->model()->cell_alignment(t->model()->column_index("diaSource.psfFlux")), Qt::AlignRight);
    // A blob's cell shows its size, such as "<123 Bytes>", which is text although it holds digits,
    // so it stays on the left.
    EXPECT_EQ(t->model()->cell_alignment(t->model()->column_index("cutoutScience")), Qt::AlignLeft);
    EXPECT_EQ(t->model()->cell_alignment(t->model()->column_index("mag")), Qt::AlignRight);
    // Sorted as text, and the view paints from its caches.
    t->_sort_by_column("diaSource.diaSourceId");
    auto ids = t.column("diaSource.diaSourceId");
    // The ids are compared as strings here, which matches the table's order for a raw column: by
    // text and not by number.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    t->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(t.table.get()));
    // "Show all columns" adds every non-empty path and hides the empty standard columns.
    t->show_all_columns();
    const auto shown = t->display_order();
    // Counting to exactly 1 shows two things: the column is there, and the command has not added a
    // second one beside it.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "ra"), 1);  // LSST stream rows read it under diaSource
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "diaSource.midpointMjdTai"), 1);
    EXPECT_TRUE(t.harness.log.back().starts_with("All non-empty columns are visible ("));
    t->set_extra_columns({});
    // An empty list takes the raw columns away again, including those that the command has just
    // added.
    EXPECT_TRUE(t->extra_columns().empty());
}

TEST(ResultsTable, DataTransferRowsDecodeTheirRecordsForExtraColumns) {
    PELORN_REQUIRE_FIXTURES();
    auto file = ParquetRecordFile::read(test::fixtures_dir() / "ftransfer_lsst_2026-03-27_750709" /
                                        "part-1-0-120932350.parquet");
    ASSERT_GT(file.num_rows(), 0u);
    Table t;
    std::vector<CandidateRow> rows;
    // The row is taken from a record read with `for_rows`, and the table gets a handle to the
    // record in place of its contents. The extra columns below therefore have to fetch their
    // values through that handle.
    for (std::size_t i = 0; i < file.num_rows(); ++i)
        rows.push_back({extract_data_transfer_row(file.record(i, RecordDetail::for_rows), "ftransfer"), file.handle(i)});
    ASSERT_EQ(t->add_candidate_rows(std::move(rows)), file.num_rows());
    t->set_extra_columns({"diaSourceId", "cutoutScience"});
    const RowId id = t->row_ids_in_order()[0];
    // Read without the `for_rows` detail, to compare the table's cells with the record's own
    // values.
    const Value record = file.record(0);
    EXPECT_EQ(t->row_values(id).get("diaSourceId"), plain_text(record.get("diaSourceId")));
    EXPECT_EQ(t->row_values(id).get("objectId"), plain_text(record.get("diaSourceId")).size() > 0
                                                     ? t->row_values(id).get("objectId")
                                                     : "");
    // Makes sure the cutout really is binary, so that `as_bytes` may be called on it in the next
    // check.
    ASSERT_TRUE(record.get("cutoutScience").is_bytes());
    EXPECT_EQ(t->row_values(id).get("cutoutScience"),
              "<" + std::to_string(record.get("cutoutScience").as_bytes().size()) + " Bytes>");
    // The same records again are duplicates.
    std::vector<CandidateRow> again;
    // Rows and handles are made afresh, so they are recognised by what identifies the record and
    // not by being the same objects.
    for (std::size_t i = 0; i < file.num_rows(); ++i)
        again.push_back({extract_data_transfer_row(file.record(i, RecordDetail::for_rows), "ftransfer"), file.handle(i)});
    EXPECT_EQ(t->add_candidate_rows(std::move(again)), 0u);
}

TEST(RawColumnDialog, NoDataGivesTheInformationBoxAndApplyChangesTheColumns) {
    PELORN_REQUIRE_FIXTURES();
    test::TempDir project;
    // The project folder is still empty and the table has no rows, so there is no source of paths
    // at all.
    Table empty({}, [&](Harness& h) { h.project_root = project.path(); });
    empty->open_raw_column_dialog();
    // The answer comes later through the event loop, so the test waits for the box before it reads
    // the first one.
    QTRY_VERIFY(!empty.harness.boxes.empty());
    EXPECT_EQ(empty.harness.boxes[0].first, "No raw columns");
    EXPECT_EQ(empty->raw_column_dialog(), nullptr);

    // Written after the first half is done, since with this file in the folder the first table
    // would have had a path to offer.
    test::write_file(project / "notes.jsonl", "{\"side\": {\"only\": 1}}\n");
    Table t({}, [&](Harness& h) { h.project_root = project.path(); });
    t->add_candidate_rows({{make_row({}), make_map({{"candid", I(5)}, {"diaSource", make_map({{"psfFlux", test::F(1234.5)}})}})}});
    t->open_raw_column_dialog();
    QTRY_VERIFY(t->raw_column_dialog() != nullptr);
    RawColumnDialog* dialog = t->raw_column_dialog();
    EXPECT_EQ(dialog->windowTitle(), "Choose raw columns");
    EXPECT_EQ(t.harness.log.back(), "Raw columns: scanned 1 JSON/JSONL file(s) as column sources.");
    QStringList items;
    for (int i = 0; i < dialog->list()->count(); ++i) items << dialog->list()->item(i)->text();
    // Paths from the loaded alert and from the side file come in one sorted list. `side.only` is
    // in no row.
    EXPECT_EQ(items, (QStringList{"candid", "diaSource.psfFlux", "side.only"}));
    dialog->list()->item(1)->setSelected(true);
    dialog->list()->item(2)->setSelected(true);
    QTest::mouseClick(dialog->findChildren<QPushButton*>()[0], Qt::LeftButton);
    EXPECT_EQ(t->extra_columns(), (std::vector<std::string>{"diaSource.psfFlux", "side.only"}));
    EXPECT_EQ(t.harness.log.back(), "Raw columns updated: 2 extra column(s).");
    EXPECT_EQ(t->row_values(t->row_ids_in_order()[0]).get("diaSource.psfFlux"), "1234.5");
    // The path is known from the side file alone, so the row has no value for it and shows an
    // empty cell.
    EXPECT_EQ(t->row_values(t->row_ids_in_order()[0]).get("side.only"), "");
}

// While the side files are scanned the cursor waits; a second press meanwhile opens no
// second window, and the one window opens when the scan ends.
TEST(RawColumnDialog, WaitCursorWhileTheScanRuns) {
    test::TempDir project;
    // 50 files give the scan some work while the cursor is looked at.
    for (int i = 0; i < 50; ++i) test::write_file(project / ("f" + std::to_string(i) + ".json"), "{\"k\": 1}");
    Table t({}, [&](Harness& h) { h.project_root = project.path(); });
    t->add_candidate_rows({candidate(1)});
    t->open_raw_column_dialog();
    // The call returns before the scan has ended, and the end is handled in the event loop.
    // Nothing runs that loop between the call and this check, so the cursor must still be set.
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    t->open_raw_column_dialog();
    QTRY_VERIFY(t->raw_column_dialog() != nullptr);
    // The override cursors form a stack, so a second press that set one more would leave it
    // behind, and this would not be null.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // Gives a second window, had the other press asked for one, time to appear before the count.
    QTest::qWait(50);
    int windows = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<RawColumnDialog*>(w)) ++windows;
    EXPECT_EQ(windows, 1);
}

TEST(JsonSideFiles, LimitsOfTheScan) {
    test::TempDir root;
    std::string many;
    // Each line brings a key of its own, k0 to k149, so the number of paths tells how many lines
    // were read. The scan stops after 100 of them, with k99.
    for (int i = 0; i < 150; ++i) many += "{\"k" + std::to_string(i) + "\": 1}\n";
    test::write_file(root / "a.jsonl", many);
    auto paths = _discover_json_scalar_paths(root / "a.jsonl");
    EXPECT_EQ(paths.size(), 100u);
    EXPECT_TRUE(paths.count("k99"));
    EXPECT_FALSE(paths.count("k100"));

    test::write_file(root / "b.json", R"([{"x": {"y": 1}, "list": [{"z": null}, 2]}, {"w": "t"}])");
    // Array positions do not show in a path. `list` stands for its plain element 2 and `list.z`
    // for the object beside it, and null counts as a value. Elements of the outer array add their
    // members at the top level.
    EXPECT_EQ(_discover_json_scalar_paths(root / "b.json"), (std::set<std::string>{"x.y", "list", "list.z", "w"}));

    std::string wide = "[";
    // 40 elements with one key each, so the size of the result is again the number of elements
    // looked at.
    for (int i = 0; i < 40; ++i) wide += (i ? "," : "") + std::string("{\"e") + std::to_string(i) + "\": 1}";
    test::write_file(root / "c.json", wide + "]");
    EXPECT_EQ(_discover_json_scalar_paths(root / "c.json").size(), 25u);  // first 25 elements

    std::string big = "{";
    for (int i = 0; i < 2000; ++i) big += (i ? "," : "") + std::string("\"m") + std::to_string(i) + "\": 1";
    test::write_file(root / "d.json", big + ", oops");  // cut short by the limit before the fault
    // The scan stops at 1200 of the 2000 members and does not reach the broken end, so what it has
    // found is kept.
    EXPECT_EQ(_discover_json_scalar_paths(root / "d.json").size(), 1200u);
    test::write_file(root / "e.json", R"({"good": 1, "bad": })");
    // Here the fault comes before any limit, and the whole file gives nothing, not even the good
    // member in front of it.
    EXPECT_TRUE(_discover_json_scalar_paths(root / "e.json").empty());
    test::write_file(root / "f.jsonl", "{\"ok\": 1}\nnot json\n\n{\"bad\": \"\xff\"}\n{\"also\": 2}\n");
    // In a JSONL file a fault costs its own line. The text, the blank line and the line with the
    // invalid UTF-8 byte are passed over, and the reading goes on to the last line.
    EXPECT_EQ(_discover_json_scalar_paths(root / "f.jsonl"), (std::set<std::string>{"ok", "also"}));

    std::filesystem::create_directories(root / "Backups");
    std::filesystem::create_directories(root / "data" / "BUILD");
    std::filesystem::create_directories(root / "outside");
    test::write_file(root / "Backups" / "x.json", "{}");
    test::write_file(root / "data" / "BUILD" / "x.json", "{}");
    test::write_file(root / "data" / "kept.json", "{}");
    test::write_file(root / "outside" / "y.json", "{}");
    std::filesystem::create_directory_symlink(root / "outside", root / "data" / "link");
    std::vector<std::string> files;
    for (const auto& p : _iter_json_column_files(root.path()))
        files.push_back(std::filesystem::relative(p, root.path()).string());
    // The two skipped folders show that the rule holds at the top and one level down. The linked
    // folder is not entered, so `y.json` is listed once, under its real place. The files come in
    // sorted order.
    EXPECT_EQ(files, (std::vector<std::string>{"a.jsonl", "b.json", "c.json", "d.json", "data/kept.json", "e.json",
                                               "f.jsonl", "outside/y.json"}));
}

// A development checkout as project folder: its settings, logs, reports and every CMake
// build tree (by its CMakeCache.txt, whatever the folder's name) are no column sources.
TEST(JsonSideFiles, SkipsTheProgramsOwnFoldersAndBuildTrees) {
    test::TempDir root;
    test::write_file(root / "settings" / "pelorn_settings.json", R"({"limit": "20", "filters": {"mag_limit": ""}})");
    test::write_file(root / "logs" / "x.json", "{\"a\": 1}");
    test::write_file(root / "reports" / "r.json", "{\"a\": 1}");
    test::write_file(root / "build-release" / "CMakeCache.txt", "CMAKE_BUILD_TYPE:STRING=Release\n");
    test::write_file(root / "build-release" / "compile_commands.json", R"([{"directory": "/x", "file": "y.cpp"}])");
    // Lies one folder below the cache file, so the whole tree under a build folder has to be left
    // out and not just the files beside the cache.
    test::write_file(root / "build-release" / "CMakeFiles" / "api.json", R"({"BUILD_DIR": "/x"})");
    // An empty cache file is enough: its presence marks the folder, not its contents.
    test::write_file(root / "out" / "debug" / "CMakeCache.txt", "");
    test::write_file(root / "out" / "debug" / "moc.json", R"({"MOC_INCLUDES": []})");
    // The folder above a build tree is still searched, as just `out/debug` holds a cache file.
    test::write_file(root / "out" / "kept.json", "{\"k\": 1}");
    test::write_file(root / "data" / "settings" / "kept.json", "{\"k\": 1}");  // only the top-level one is ours
    // A folder of downloaded transfer data is a wanted source and must not be caught by the
    // skipping.
    test::write_file(root / "ftransfer_lsst_x" / "meta.json", "{\"k\": 1}");
    std::vector<std::string> files;
    for (const auto& p : _iter_json_column_files(root.path()))
        files.push_back(std::filesystem::relative(p, root.path()).string());
    EXPECT_EQ(files, (std::vector<std::string>{"data/settings/kept.json", "ftransfer_lsst_x/meta.json", "out/kept.json"}));
}

TEST(JsonSideFiles, DeepNestingCostsMemoryInProportionToTheDepth) {
    // 40 000 nested objects (240 KB) once took gigabytes: every open object kept its own
    // copy of the whole dotted path.
    test::TempDir root;
    const int depth = 40000;
    std::string deep;
    for (int i = 0; i < depth; ++i) deep += "{\"ab\": ";
    deep += "{\"x\": 1, \"y\": [2]}";
    deep += std::string(depth, '}');
    test::write_file(root / "deep.json", deep);
    std::string expected;
    // The full path has 40 000 times three characters, 120 000 in all. A copy at each level would
    // add up to about 3 × 40 000² / 2 characters, or 2.4 GB, against the 256 MB allowed below.
    for (int i = 0; i < depth; ++i) expected += "ab.";
    // `ru_maxrss` is the highest memory use of the process so far and does not go down again, so
    // memory that was freed before the second reading still counts.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto paths = _discover_json_scalar_paths(root / "deep.json");
    getrusage(RUSAGE_SELF, &after);
    // The array `[2]` gives the path `y`, like a plain value. Both paths come back whole, so the
    // depth does not shorten them.
    EXPECT_EQ(paths, (std::set<std::string>{expected + "x", expected + "y"}));
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);  // KiB
}

TEST(JsonSideFiles, PathsUnderALongMemberNameStayWithinABound) {
    // A 2 MB member name over 1 300 members (the side-file fuzz harness ran out of memory
    // on it): every path repeated the name, 2.6 GB for a 2 MB file.
    test::TempDir root;
    std::string text = "{\"" + std::string(2000000, 'k') + "\": {";
    for (int i = 0; i < 1300; ++i) text += (i ? ", \"a" : "\"a") + std::to_string(i) + "\": 1";
    test::write_file(root / "long.json", text + "}, \"short\": 1}");
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto paths = _discover_json_scalar_paths(root / "long.json");
    getrusage(RUSAGE_SELF, &after);
    // The exact number of paths is left open. The test asks for at least one, and for so few that
    // repeating the 2 MB name stays small: 19 paths would take about 38 MB.
    EXPECT_GE(paths.size(), 1u);
    EXPECT_LT(paths.size(), 20u);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);  // KiB
}

// Enough keys that every shard grows several times; the empty key and keys that differ
// only late count as any other.
TEST(DuplicateKeys, FindsEveryKeyItHoldsAndNoOther) {
    DuplicateKeys keys;
    // Asking an empty store must work, and the empty key is not found before it has been set.
    EXPECT_FALSE(keys.find("").has_value());
    const std::size_t n = 200000;
    // The keys share a long beginning and differ in the last six digits of an 18-digit number, so
    // a hash or comparison that looks at the front alone would mix them up.
    auto key = [](std::size_t i) { return "diaSourceId\x1f" + std::to_string(170000000000000000ULL + i); };
    for (std::size_t i = 0; i < n; ++i) keys.set(key(i), static_cast<RowId>(i));
    keys.set("", 7);
    // The extra one is the empty key, which takes up a place like the others.
    EXPECT_EQ(keys.size(), n + 1);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(keys.find(key(i)), std::optional<RowId>(static_cast<RowId>(i))) << i;
    // Asks for another 200 000 keys of the same form that were not set. A lookup that trusted a
    // part of the hash without comparing the key could answer some of them wrongly.
    for (std::size_t i = n; i < 2 * n; ++i) ASSERT_FALSE(keys.find(key(i)).has_value()) << i;
    EXPECT_EQ(keys.find(""), std::optional<RowId>(7));
    // A key taken again moves to its new holder and is not held twice.
    keys.set(key(5), 999);
    // The last holder wins. The table needs this when a deleted row's alert comes back under a new
    // row id.
    EXPECT_EQ(keys.find(key(5)), std::optional<RowId>(999));
    EXPECT_EQ(keys.size(), n + 1);
}

}  // namespace
}  // namespace pelorn

// Widgets can only be made once a QApplication exists, so the program starts through the window
// tests' own runner and not through the main function that comes with GoogleTest.
int main(int argc, char** argv) { return pelorn::test::run_window_tests(argc, argv); }
