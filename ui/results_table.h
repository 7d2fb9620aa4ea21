#pragma once
// The results table as the main window sees it: one widget holding the table view, its
// model and row store, and the operations on columns, sorting, extra raw columns,
// acceptance, de-duplication and filters. The window owns the filter controls and the
// settings file; the table reads the one through `Hooks::filters` and asks for the other
// through `Hooks::save_settings`.

#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <filesystem>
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
#include "ui/results_model.h"
#include "ui/table_settings.h"

class QMenu;
class QTableView;

namespace pelorn {

class RawColumnDialog;

// A row offered to the table: its texts as the row builder made them, and its payload
// (the decoded alert of a stream row, the record handle of a Data Transfer row, or nothing).
struct CandidateRow {
    AlertRow row;
    RowPayload payload;
};

// What became of a row offered to the table.
enum class RowFate : std::uint8_t {
    added,
    duplicate,
    filtered,  // dropped by the class, magnitude or time filter
    failed,    // could not be prepared (logged)
};

class ResultsTable : public QWidget {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(const std::string&)> log;  // a line for the log pane (translated there)
        std::function<void()> save_settings;          // the window's settings save
        std::function<RowFilterState()> filters;      // the filter controls' current values
        // An information box (title, text); a plain message box when not given.
        std::function<void(const std::string&, const std::string&)> inform;
        // Row menu commands of the viewers; entries are shown only when given.
        std::function<void()> show_selected_preview;
        std::function<void()> show_selected_raw_alert;
        std::function<void()> show_selected_history;
        // Further row menu entries (the desktop tools link), added after the viewers'.
        std::function<void(QMenu&)> add_row_actions;
        // The project folder, whose JSON/JSONL files offer raw column names.
        std::filesystem::path project_root;
        // Called with each offered row before it is prepared: what it throws makes that row
        // fail as any failure of its preparation would (tests make one row fail here).
        std::function<void(const AlertRow&)> preparing_row;
    };

    ResultsTable(TableSettings settings, Hooks hooks, QWidget* parent = nullptr);
    ~ResultsTable() override;

    // Each row through the pipeline in order: prepare, filter, duplicate check, number,
    // insert at the end. Returns how many were inserted; `fates`, when given, gets each
    // row's fate, in the order of `rows`.
    std::size_t add_candidate_rows(std::vector<CandidateRow> rows, std::vector<RowFate>* fates = nullptr);
    // The same for rows prepared and filtered already (prepare_candidate_row, on a loading
    // thread): duplicate check, number, insert.
    struct PreparedCandidate {
        AlertRow row;
        std::string key;
        RowPayload payload;
    };
    std::size_t add_prepared_rows(std::vector<PreparedCandidate> rows, std::vector<RowFate>* fates = nullptr);

    // The table's part of the settings file, as it stands now.
    TableSettings current_settings() const;

    std::size_t row_count() const;
    QTableView* tree() const;
    ResultsModel* model() const;

    // Operations of the window's menus and buttons.
    void show_all_columns();
    void open_raw_column_dialog();
    void _delete_selected_table_rows();
    void _clear_table_rows();
    // Deletes the rows at these table positions, as deleting them selected does.
    void delete_rows_at(std::vector<int> positions);

    // ---- Rows, for the report export and the viewers
    std::vector<RowId> selected_row_ids() const;  // in table order
    std::vector<RowId> row_ids_in_order() const;
    // Selects the rows with these ids that are still in the table (and only those) and
    // scrolls to the first; returns how many were selected. When none is left the
    // selection stays as it was.
    std::size_t select_row_ids(const std::vector<RowId>& ids);
    // The row as displayed, extra columns included.
    AlertRow row_values(RowId id) const;
    const RowPayload& row_payload(RowId id) const;
    RawAlert row_alert(RowId id) const;  // the decoded alert, or an empty mapping
    // Columns a Data Transfer load found non-empty (top-level Parquet columns).
    void add_non_empty_raw_columns(const std::vector<std::string>& columns);
    std::size_t duplicates_hidden() const;
    std::size_t next_row_number() const;
    // The selected rows as tab-separated text: visible columns in display order, headings first.
    QString selected_rows_text() const;

    // ---- Columns
    const std::vector<std::string>& columns() const;
    const std::vector<std::string>& extra_columns() const;
    std::vector<std::string> display_order() const;  // the columns shown, left to right
    int column_width(const std::string& column) const;
    static int _column_default_width(const std::string& column);
    bool _is_numeric_column(const std::string& column) const;
    void _refresh_numeric_column_alignment();
    void _show_column(const std::string& column);
    void _hide_column(const std::string& column);
    void _autofit_column(const std::string& column, bool include_empty = true, bool save = true);
    void _autofit_all_columns(bool include_empty = true);
    std::optional<std::string> _heading_from_x(int x) const;
    std::vector<std::string> _discover_available_extra_columns(std::size_t limit = 2500);
    std::vector<std::string> _non_empty_display_columns();
    void set_extra_columns(std::vector<std::string> extra);  // the dialog's Apply

    // ---- Sorting
    void _sort_by_column(const std::string& column, std::optional<bool> ascending = std::nullopt);
    std::optional<std::string> current_sort_column() const;
    bool current_sort_ascending() const;
    static QString _heading_tooltip_text(const std::string& column);
    std::string heading_tip_anchor() const;  // column whose heading tooltip is open, or ""

    // The menus as they would open (the caller owns them).
    std::unique_ptr<QMenu> build_heading_menu(const std::string& column);
    std::unique_ptr<QMenu> build_row_menu();
    // The raw column chooser while it is open.
    RawColumnDialog* raw_column_dialog() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pelorn
