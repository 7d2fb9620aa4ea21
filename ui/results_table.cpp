#include "ui/results_table.h"

#include <QHeaderView>
#include <QStandardItemModel>
#include <QTreeView>
#include <QVBoxLayout>

namespace pelorn {

// A plain table: every offered row is appended with its standard columns. The real row
// pipeline (filters, duplicate check, numbering, sorting, extra columns) replaces it.
struct ResultsTable::State {
    TableSettings settings;
    Hooks hooks;
    QStandardItemModel* model = nullptr;
    QTreeView* view = nullptr;
};

ResultsTable::ResultsTable(TableSettings settings, Hooks hooks, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<State>()) {
    state_->settings = std::move(settings);
    state_->hooks = std::move(hooks);
    state_->model = new QStandardItemModel(0, static_cast<int>(ALL_COLUMNS.size()), this);
    QStringList headings;
    for (const auto& c : ALL_COLUMNS) headings << QString::fromUtf8(c.heading);
    state_->model->setHorizontalHeaderLabels(headings);
    state_->view = new QTreeView(this);
    state_->view->setModel(state_->model);
    state_->view->setRootIsDecorated(false);
    state_->view->setUniformRowHeights(true);
    state_->view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(state_->view);
}

ResultsTable::~ResultsTable() = default;

std::size_t ResultsTable::add_candidate_rows(std::vector<CandidateRow> rows) {
    for (const auto& candidate : rows) {
        QList<QStandardItem*> items;
        for (const auto& c : ALL_COLUMNS) {
            const auto text = candidate.row.get(c.key);
            items << new QStandardItem(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        }
        state_->model->appendRow(items);
    }
    return rows.size();
}

TableSettings ResultsTable::current_settings() const { return state_->settings; }
std::size_t ResultsTable::row_count() const { return static_cast<std::size_t>(state_->model->rowCount()); }
QTreeView* ResultsTable::tree() const { return state_->view; }
void ResultsTable::show_all_columns() {}
void ResultsTable::open_raw_column_dialog() {}
void ResultsTable::_delete_selected_table_rows() {}
void ResultsTable::_clear_table_rows() { state_->model->removeRows(0, state_->model->rowCount()); }

}  // namespace pelorn
