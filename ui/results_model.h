#pragma once
// The results table's model: one row store with permanent row ids and an order vector.
//
// A row id is the row's index in the store; it never changes and is never reused until
// the table is emptied. The order vector lists the ids of the rows shown, top to bottom,
// so sorting permutes a vector of integers and a deletion marks slots dead. Cells of the
// standard columns are the prepared display texts; cells of extra raw-path columns are
// computed on demand from the row's payload and cached in chunks, so adding columns to a
// million rows costs nothing until rows are shown (the view asks for the rows it is about
// to paint through `prepare_rows`). Sort keys are built per column at its first sort and
// kept up to date as rows arrive.

#include <QAbstractTableModel>
#include <QString>

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/alert_row.h"
#include "model/value.h"
#include "transfer/parquet_records.h"
#include "ui/background_disposal.h"
#include "ui/sort_keys.h"

namespace pelorn {

using RowId = std::uint32_t;
using RowPayload = std::variant<std::monostate, RawAlert, DataTransferRecord>;

// Columns whose values are always numbers.
bool is_always_numeric_column(std::string_view column);

class ResultsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr std::size_t NUMERIC_SAMPLE_LIMIT = 400;

    struct NewRow {
        AlertRow values;  // prepared display texts, `nr` included
        RowPayload payload;
    };

    explicit ResultsModel(QObject* parent = nullptr);
    ~ResultsModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // ---- Columns
    const std::vector<std::string>& columns() const { return columns_; }
    int column_index(std::string_view column) const;  // -1 when not a column
    const std::vector<std::string>& extra_columns() const { return extra_columns_; }
    // `columns` becomes the standard columns then `extra`; drops the extra cell caches.
    void set_extra_columns(std::vector<std::string> extra);
    // Heading without arrow: the standard heading, or the column key.
    static QString default_heading_text(std::string_view column);
    void set_sort_indicator(std::optional<int> column, bool ascending);
    std::optional<int> sort_indicator_column() const { return arrow_column_; }
    bool sort_indicator_ascending() const { return arrow_ascending_; }
    void set_cell_alignment(int column, Qt::Alignment a);
    void set_heading_alignment(int column, Qt::Alignment a);
    Qt::Alignment cell_alignment(int column) const;

    // ---- Rows
    void append_rows(std::vector<NewRow> rows);
    // Removes the rows at these positions (any order, duplicates allowed); returns their ids.
    std::vector<RowId> remove_positions(std::vector<int> positions);
    void clear_rows();
    const std::vector<RowId>& order() const { return order_; }
    RowId id_at(int position) const { return order_[static_cast<std::size_t>(position)]; }
    int position_of(RowId id) const;  // -1 when not shown; linear
    bool is_alive(RowId id) const { return id < alive_.size() && alive_[id]; }
    // The id the next appended row will get.
    RowId next_row_id() const { return static_cast<RowId>(slots_.size()); }
    const AlertRow& row_values(RowId id) const { return slots_[id].values; }
    const RowPayload& row_payload(RowId id) const { return slots_[id].payload; }
    // The row's alert: the stored one, the record decoded, or an empty mapping.
    RawAlert row_alert(RowId id, RecordDetail detail = RecordDetail::full) const;
    // Stored alerts in insertion order (live rows only); `limit` at most.
    std::vector<RowId> ids_in_insertion_order(std::size_t limit) const;

    // ---- Cells
    // The stored text of a cell; an extra column's cell is computed when not cached.
    std::string_view cell_text(RowId id, int column) const;
    // Fills the extra-column caches of the rows at these positions (decoding each
    // record once for all columns).
    void prepare_rows(int first, int last) const;
    // Whether every one of the first 400 non-empty values of the column (insertion
    // order) is a number, and there is one; the four always-numeric columns are.
    bool is_numeric_column(int column) const;
    // Advances the numeric samples of the extra columns by at most `row_budget` rows
    // (each row's record decoded once for all columns); true while some sample is still
    // short of its 400 values and has rows left to look at. Extra cells found on the way
    // are not cached: an empty column would otherwise cache a cell for every row.
    bool advance_extra_numeric_samples(std::size_t row_budget) const;
    // Whether the column's numeric test has looked at all it needs (standard columns
    // always have: their texts are at hand).
    bool numeric_sample_complete(int column) const;

    // ---- Sorting: stable, missing keys last; one layout change.
    void sort_rows(int column, bool ascending);
    // Whether the rows from `position` on still follow a sort by the column, each after
    // the row before it (rows appended after a sort may not); false for a column never sorted.
    bool order_holds_from(int column, bool ascending, std::size_t position) const;

private:
    struct Slot {
        AlertRow values;
        RowPayload payload;
    };
    static constexpr std::size_t kChunk = 1024;
    struct CellChunk {
        std::array<Value, kChunk> cells;
        std::bitset<kChunk> done;
    };
    struct ExtraCells {
        std::vector<std::unique_ptr<CellChunk>> chunks;
    };
    struct SortKeys {
        bool built = false;
        std::vector<NumericKey> numbers;
        std::vector<std::string> texts;
    };
    struct NumericSample {
        std::map<RowId, bool> sample;  // first non-empty values: id -> is a number
        RowId scan_end = 0;            // rows before this one have been looked at
        std::size_t non_numeric = 0;
    };

    void rebuild_columns();
    const Value* cached_extra(RowId id, std::size_t extra) const;
    void store_extra(RowId id, std::size_t extra, std::string text) const;
    void fill_extra_cells(RowId id) const;
    void add_sort_keys(SortKeys& keys, int column, RowId from) const;
    void forget_removed_in_samples() const;

    std::vector<std::string> columns_;
    std::vector<std::string> extra_columns_;
    std::vector<QString> headings_;
    std::vector<Qt::Alignment> cell_align_;
    std::vector<Qt::Alignment> head_align_;
    std::optional<int> arrow_column_;
    bool arrow_ascending_ = true;

    std::deque<Slot> slots_;           // grows without moving a million rows at once
    std::vector<std::uint8_t> alive_;  // per id; apart from the slots so a deletion touches few lines
    std::vector<RowId> order_;
    mutable std::vector<ExtraCells> extra_cells_;   // per extra column
    mutable std::vector<SortKeys> sort_keys_;       // per column
    mutable std::vector<NumericSample> numeric_;    // per column
    BackgroundDisposal disposal_;
};

}  // namespace pelorn
