#pragma once
// The results table as the main window sees it: one widget holding the table view, its
// model and row store, and the operations on columns, sorting, extra raw columns,
// acceptance, de-duplication and filters. The window owns the filter controls and the
// settings file; the table reads the one through `Hooks::filters` and asks for the other
// through `Hooks::save_settings`.

#include <QWidget>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/alert_row.h"
#include "model/value.h"
#include "transfer/parquet_records.h"
#include "ui/table_settings.h"

class QTreeView;

namespace pelorn {

// What a row keeps beside its texts: the decoded alert of a stream row, the record handle
// of a Data Transfer row, or nothing.
using RowPayload = std::variant<std::monostate, RawAlert, DataTransferRecord>;

// A row offered to the table: its texts as the row builder made them, and its payload.
struct CandidateRow {
    AlertRow row;
    RowPayload payload;
};

class ResultsTable : public QWidget {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(const std::string&)> log;  // a line for the log pane (translated there)
        std::function<void()> save_settings;          // the window's settings save
        std::function<RowFilterState()> filters;      // the filter controls' current values
    };

    ResultsTable(TableSettings settings, Hooks hooks, QWidget* parent = nullptr);
    ~ResultsTable() override;

    // Each row through the pipeline in order: prepare, filter, duplicate check, number,
    // insert at the end. Returns how many were inserted.
    std::size_t add_candidate_rows(std::vector<CandidateRow> rows);

    // The table's part of the settings file, as it stands now.
    TableSettings current_settings() const;

    std::size_t row_count() const;
    QTreeView* tree() const;

    // Operations of the window's menus and buttons.
    void show_all_columns();
    void open_raw_column_dialog();
    void _delete_selected_table_rows();
    void _clear_table_rows();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pelorn
