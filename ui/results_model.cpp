/*
 * Backs the table view with rows stored under permanent ids and an order vector that turns a shown
 * position into an id. Appending adds slots and extends the sort keys already built; removing
 * takes ids out of the order and empties their slots without closing the gap, so an id stays a
 * valid index. Cell text comes from the prepared row for standard columns and from a chunked
 * cache, filled by decoding the row's payload, for extra ones. Numeric tests and extra cells are
 * worked out on demand by const methods that write to mutable members without a lock, so the model
 * belongs to one thread.
 */
#include "ui/results_model.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "model/raw_paths.h"
#include "ui/row_acceptance.h"

namespace pelorn {

namespace {
// Splits column indexes in two: below this number a column is standard, from it on the column is
// an extra one whose index into the per-extra vectors is the column minus this count.
constexpr std::size_t kStandardCount = ALL_COLUMNS.size();
const QString kArrowUp = QStringLiteral(" \u25B2");
const QString kArrowDown = QStringLiteral(" \u25BC");

QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

// These four skip the sampling in is_numeric_column, so they count as numeric even while the table
// is empty.
bool is_always_numeric_column(std::string_view column) {
    return column == "nr" || column == "mag" || column == "trailLength" || column == "trailRateArcsecMin";
}

ResultsModel::ResultsModel(QObject* parent) : QAbstractTableModel(parent) { rebuild_columns(); }
ResultsModel::~ResultsModel() = default;

// A valid parent means the view asks for the children of a cell; a flat table has none, so the
// answer must be 0 there.
int ResultsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(order_.size());
}
int ResultsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant ResultsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(order_.size()) ||
        index.column() >= static_cast<int>(columns_.size()))
        return {};
    // The view's row is a position, while texts are stored by id; order_ makes the step from one
    // to the other.
    if (role == Qt::DisplayRole) return qtext(cell_text(order_[static_cast<std::size_t>(index.row())], index.column()));
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(cell_align_[static_cast<std::size_t>(index.column())] | Qt::AlignVCenter);
    return {};
}

QVariant ResultsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= static_cast<int>(columns_.size())) return {};
    const auto s = static_cast<std::size_t>(section);
    if (role == Qt::DisplayRole) {
        // An empty optional compares unequal to any section, so no heading gets an arrow while no
        // column is marked as sorted.
        if (arrow_column_ == section) return headings_[s] + (arrow_ascending_ ? kArrowUp : kArrowDown);
        return headings_[s];
    }
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(head_align_[s] | Qt::AlignVCenter);
    return {};
}

// ---- Columns ---------------------------------------------------------------------

QString ResultsModel::default_heading_text(std::string_view column) {
    // A null heading marks a key that is not a standard column; the raw path itself then serves as
    // its heading.
    if (const char* h = column_heading(column)) return QString::fromUtf8(h);
    return qtext(column);
}

int ResultsModel::column_index(std::string_view column) const {
    for (std::size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i] == column) return static_cast<int>(i);
    return -1;
}

// Derives the column list and all per-column state from extra_columns_. Standard columns keep
// their sort keys and numeric samples, as neither their index nor their values change. Extra
// columns start afresh, because the same index may now stand for another path. Alignments fall
// back to left, so the caller has to set them again.
void ResultsModel::rebuild_columns() {
    columns_.clear();
    for (const ColumnInfo& c : ALL_COLUMNS) columns_.emplace_back(c.key);
    columns_.insert(columns_.end(), extra_columns_.begin(), extra_columns_.end());
    headings_.clear();
    for (const std::string& c : columns_) headings_.push_back(default_heading_text(c));
    cell_align_.assign(columns_.size(), Qt::AlignLeft);
    head_align_.assign(columns_.size(), Qt::AlignLeft);
    // Cleared before the resize, since a resize alone would keep the chunks computed for the old
    // paths at the same indexes.
    extra_cells_.clear();
    extra_cells_.resize(extra_columns_.size());
    // Cutting back to the standard columns first throws away the old extras' keys; growing again
    // then adds unbuilt ones. In the constructor the first resize creates the standard entries.
    sort_keys_.resize(kStandardCount);
    sort_keys_.resize(columns_.size());
    for (std::size_t i = kStandardCount; i < sort_keys_.size(); ++i) sort_keys_[i] = {};
    numeric_.resize(kStandardCount);
    numeric_.resize(columns_.size());
    for (std::size_t i = kStandardCount; i < numeric_.size(); ++i) numeric_[i] = {};
}

void ResultsModel::set_extra_columns(std::vector<std::string> extra) {
    beginResetModel();
    extra_columns_ = std::move(extra);
    // A standard column's index survives the rebuild, so its arrow may stay; an extra column's
    // index may point at a different path afterwards, or past the end.
    if (arrow_column_ && *arrow_column_ >= static_cast<int>(kStandardCount)) arrow_column_.reset();
    rebuild_columns();
    endResetModel();
}

void ResultsModel::set_sort_indicator(std::optional<int> column, bool ascending) {
    // The headings keep their alignment: it follows the column's values, whatever the arrow.
    arrow_column_ = column;
    arrow_ascending_ = ascending;
    // Signals the whole header, as both the heading that loses the arrow and the one that gains it
    // need repainting.
    if (!columns_.empty()) emit headerDataChanged(Qt::Horizontal, 0, static_cast<int>(columns_.size()) - 1);
}

void ResultsModel::set_cell_alignment(int column, Qt::Alignment a) {
    auto& current = cell_align_[static_cast<std::size_t>(column)];
    // Alignment is set again for all columns at each refresh; leaving early on an unchanged value
    // keeps those calls from repainting the table.
    if (current == a) return;
    current = a;
    // With no rows there is no valid pair of indexes to report, and the new value is read anyway
    // once rows arrive.
    if (!order_.empty()) emit dataChanged(index(0, column), index(rowCount() - 1, column), {Qt::TextAlignmentRole});
}

void ResultsModel::set_heading_alignment(int column, Qt::Alignment a) {
    auto& current = head_align_[static_cast<std::size_t>(column)];
    if (current == a) return;
    current = a;
    emit headerDataChanged(Qt::Horizontal, column, column);
}

Qt::Alignment ResultsModel::cell_alignment(int column) const { return cell_align_[static_cast<std::size_t>(column)]; }

// ---- Rows ------------------------------------------------------------------------

void ResultsModel::append_rows(std::vector<NewRow> rows) {
    // An empty batch would announce a last row before the first one, which is not a valid
    // insertion.
    if (rows.empty()) return;
    // Ids count slots, positions count shown rows, and the two drift apart after a removal: with
    // 10 rows stored and 3 of them removed, the next row gets id 10 at position 7.
    const auto first_id = static_cast<RowId>(slots_.size());
    const int first = static_cast<int>(order_.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    for (NewRow& r : rows) {
        order_.push_back(static_cast<RowId>(slots_.size()));
        slots_.push_back(Slot{std::move(r.values), std::move(r.payload)});
        alive_.push_back(1);
    }
    // Columns sorted before get keys for the new ids at once, because order_holds_from and the
    // next sort index the keys by id. This has to follow the slot loop, as add_sort_keys sizes its
    // vectors by the slot count. Columns never sorted stay unbuilt.
    for (std::size_t c = 0; c < sort_keys_.size(); ++c)
        if (sort_keys_[c].built) add_sort_keys(sort_keys_[c], static_cast<int>(c), first_id);
    endInsertRows();
}

// The numeric samples hold at most 400 ids per column: looking each one up is cheaper
// than looking every removed row up in every column.
void ResultsModel::forget_removed_in_samples() const {
    // scan_end is not moved back: a sample that shrinks below its limit is topped up from rows not
    // looked at yet, the next time it is needed.
    for (NumericSample& n : numeric_)
        for (auto it = n.sample.begin(); it != n.sample.end();) {
            if (is_alive(it->first)) {
                ++it;
                continue;
            }
            // A false entry is a value that is no number; non_numeric must stay equal to the count
            // of such entries, or the column could never turn numeric again.
            if (!it->second) --n.non_numeric;
            it = n.sample.erase(it);
        }
}

std::vector<RowId> ResultsModel::remove_positions(std::vector<int> positions) {
    // The run building and the single pass below rely on ascending, unique positions within the
    // table. In a table of six rows, 5, 2, 5, -1, 3 becomes 2, 3, 5.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    positions.erase(std::remove_if(positions.begin(), positions.end(),
                                   [&](int p) { return p < 0 || p >= static_cast<int>(order_.size()); }),
                    positions.end());
    std::vector<RowId> removed;
    if (positions.empty()) return removed;
    // The ids are read before order_ changes, since the positions mean other rows afterwards.
    for (int p : positions) removed.push_back(order_[static_cast<std::size_t>(p)]);

    // Contiguous runs; a few become row removals (the view keeps its place and selection),
    // many scattered ones one reset instead of thousands of signals.
    std::vector<std::pair<int, int>> runs;
    // Joins neighbours into inclusive ranges: positions 2, 3, 5 give the runs 2 to 3 and 5 to 5.
    for (int p : positions) {
        if (!runs.empty() && runs.back().second + 1 == p) runs.back().second = p;
        else runs.emplace_back(p, p);
    }
    // The removed rows' texts and payloads are freed on the disposal thread: freeing a
    // hundred thousand decoded alerts here would hold the window for a third of a second.
    std::vector<Slot> garbage;
    garbage.reserve(removed.size());
    if (runs.size() <= 32) {
        // Goes from the last run to the first, so that an erasure does not shift the positions of
        // the runs still to come.
        for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
            beginRemoveRows({}, it->first, it->second);
            order_.erase(order_.begin() + it->first, order_.begin() + it->second + 1);
            endRemoveRows();
        }
    } else {
        beginResetModel();
        std::vector<RowId> kept;
        kept.reserve(order_.size() - positions.size());
        // Walks the sorted positions in step with the order, which makes this one pass however
        // many rows go.
        std::size_t next = 0;
        for (std::size_t p = 0; p < order_.size(); ++p) {
            if (next < positions.size() && static_cast<std::size_t>(positions[next]) == p) {
                ++next;
                continue;
            }
            kept.push_back(order_[p]);
        }
        order_.swap(kept);
        endResetModel();
    }
    // The slot is replaced by an empty one and not erased, because ids are indexes into slots_.
    // Its payload becomes monostate, which row_alert answers with an empty mapping.
    for (RowId id : removed) {
        alive_[id] = 0;
        garbage.push_back(std::exchange(slots_[id], Slot()));
    }
    // Has to come after the alive flags are cleared, as it asks is_alive for each sampled id.
    forget_removed_in_samples();
    disposal_.dispose(std::move(garbage));
    return removed;
}

// Empties the store so that ids start again at 0. Whoever keeps an id or a key pointing to one
// must drop it along with this call, or it will name a different row later.
void ResultsModel::clear_rows() {
    beginResetModel();
    struct Garbage {
        std::deque<Slot> rows;
        std::vector<ExtraCells> extra;
        std::vector<SortKeys> keys;
    } garbage;
    garbage.rows.swap(slots_);
    std::vector<std::uint8_t>().swap(alive_);
    garbage.extra.swap(extra_cells_);
    garbage.keys.swap(sort_keys_);
    std::vector<RowId>().swap(order_);
    // The swaps leave these vectors empty while the columns remain, so the per-column entries have
    // to be there again before anything indexes them.
    extra_cells_.resize(extra_columns_.size());
    sort_keys_.resize(columns_.size());
    for (NumericSample& n : numeric_) n = {};
    disposal_.dispose(std::move(garbage));
    endResetModel();
}

int ResultsModel::position_of(RowId id) const {
    auto it = std::find(order_.begin(), order_.end(), id);
    return it == order_.end() ? -1 : static_cast<int>(it - order_.begin());
}

// Falls back to one shared empty mapping for an unknown id, a removed row, an alert that is not a
// mapping and a record that is invalid or fails to decode, so callers can look up paths without a
// check. The detail applies to records only; a stored alert comes back whole.
RawAlert ResultsModel::row_alert(RowId id, RecordDetail detail) const {
    static const Value kEmpty = MapBuilder().build();
    if (id >= slots_.size()) return kEmpty;
    const RowPayload& p = slots_[id].payload;
    if (const RawAlert* a = std::get_if<RawAlert>(&p)) return a->is_map() ? *a : kEmpty;
    if (const DataTransferRecord* r = std::get_if<DataTransferRecord>(&p)) {
        if (!r->valid()) return kEmpty;
        try {
            return r->get(detail);
        } catch (const std::exception&) {
            return kEmpty;  // a file that cannot be decoded again shows empty cells
        }
    }
    return kEmpty;
}

std::vector<RowId> ResultsModel::ids_in_insertion_order(std::size_t limit) const {
    std::vector<RowId> out;
    // The limit counts ids accepted, not slots looked at; removed rows and rows without a payload
    // are passed over.
    for (RowId id = 0; id < slots_.size() && out.size() < limit; ++id)
        if (alive_[id] && !std::holds_alternative<std::monostate>(slots_[id].payload)) out.push_back(id);
    return out;
}

// ---- Cells -----------------------------------------------------------------------

const Value* ResultsModel::cached_extra(RowId id, std::size_t extra) const {
    const ExtraCells& e = extra_cells_[extra];
    // Row 2500 lies in chunk 2 at cell 452. A null result means not computed yet; a cell computed
    // as empty still returns a pointer, so its row is not decoded again.
    const std::size_t c = id / kChunk;
    if (c >= e.chunks.size() || !e.chunks[c] || !e.chunks[c]->done[id % kChunk]) return nullptr;
    return &e.chunks[c]->cells[id % kChunk];
}

void ResultsModel::store_extra(RowId id, std::size_t extra, std::string text) const {
    ExtraCells& e = extra_cells_[extra];
    const std::size_t c = id / kChunk;
    // The list grows just far enough for this id; chunks in between stay null until one of their
    // rows is needed.
    if (c >= e.chunks.size()) e.chunks.resize(c + 1);
    if (!e.chunks[c]) e.chunks[c] = std::make_unique<CellChunk>();
    e.chunks[c]->cells[id % kChunk] = column_text(extra_columns_[extra], text);
    e.chunks[c]->done.set(id % kChunk);
}

void ResultsModel::fill_extra_cells(RowId id) const {
    if (extra_columns_.empty() || !is_alive(id)) return;
    bool missing = false;
    // Stops at the first column lacking a cell. With nothing missing the record is not decoded at
    // all, which keeps repeated painting of the same rows cheap.
    for (std::size_t e = 0; e < extra_columns_.size() && !missing; ++e) missing = !cached_extra(id, e);
    if (!missing) return;
    const RawAlert alert = row_alert(id, RecordDetail::full);
    for (std::size_t e = 0; e < extra_columns_.size(); ++e)
        if (!cached_extra(id, e))
            store_extra(id, e, extra_column_cell_text(_value_at_raw_path(alert, extra_columns_[e])));
}

// The view that comes back owns no text, so use it before rows are removed or the columns change.
std::string_view ResultsModel::cell_text(RowId id, int column) const {
    if (id >= slots_.size() || column < 0 || column >= static_cast<int>(columns_.size())) return {};
    const auto c = static_cast<std::size_t>(column);
    if (c < kStandardCount) return slots_[id].values.get(columns_[c]);
    const std::size_t e = c - kStandardCount;
    if (!alive_[id]) return {};
    const Value* v = cached_extra(id, e);
    if (!v) {
        // Fills all extra cells of the row, not just this one, so the row's other columns find
        // theirs ready.
        fill_extra_cells(id);
        v = cached_extra(id, e);
    }
    return v ? v->as_text() : std::string_view();
}

void ResultsModel::prepare_rows(int first, int last) const {
    if (extra_columns_.empty() || order_.empty()) return;
    // Both ends are clamped and the last position is included, so a range that reaches past the
    // table is allowed.
    first = std::max(first, 0);
    last = std::min(last, static_cast<int>(order_.size()) - 1);
    for (int p = first; p <= last; ++p) fill_extra_cells(order_[static_cast<std::size_t>(p)]);
}

// Each round takes the lowest row some unfinished column still has to look at, decodes it once and
// feeds the columns whose scan stands exactly there. With scans at 700 and 900, rows 700 to 899
// serve the first column alone; from 900 on one decoding serves both.
bool ResultsModel::advance_extra_numeric_samples(std::size_t row_budget) const {
    auto pending = [&](std::size_t c) {
        const NumericSample& n = numeric_[c];
        return n.sample.size() < NUMERIC_SAMPLE_LIMIT && n.scan_end < slots_.size();
    };
    for (std::size_t spent = 0; spent < row_budget; ++spent) {
        // Starts at the slot count, which no real row has; if it is still that after the loop, no
        // column needs another row.
        RowId row = static_cast<RowId>(slots_.size());
        for (std::size_t c = kStandardCount; c < columns_.size(); ++c)
            if (pending(c)) row = std::min(row, numeric_[c].scan_end);
        if (row >= slots_.size()) return false;
        const bool alive = alive_[row] != 0;
        const RawAlert alert = alive ? row_alert(row, RecordDetail::full) : RawAlert();
        for (std::size_t c = kStandardCount; c < columns_.size(); ++c) {
            NumericSample& n = numeric_[c];
            if (!pending(c) || n.scan_end != row) continue;
            // Advances before the checks below, so removed rows and empty values count as looked
            // at and the scan always moves on.
            ++n.scan_end;
            if (!alive) continue;
            const Value* cached = cached_extra(row, c - kStandardCount);
            const Value text = cached ? *cached
                                      : Value::text(extra_column_cell_text(
                                            _value_at_raw_path(alert, extra_columns_[c - kStandardCount])));
            // Empty values do not use up the sample: the 400 are values that show something.
            if (!_is_display_non_empty(text)) continue;
            const bool number = _is_numeric_display_value(text);
            n.sample.emplace(row, number);
            if (!number) ++n.non_numeric;
        }
    }
    for (std::size_t c = kStandardCount; c < columns_.size(); ++c)
        if (pending(c)) return true;
    return false;
}

bool ResultsModel::numeric_sample_complete(int column) const {
    if (column < static_cast<int>(kStandardCount)) return true;
    const NumericSample& n = numeric_[static_cast<std::size_t>(column)];
    return n.sample.size() >= NUMERIC_SAMPLE_LIMIT || n.scan_end >= slots_.size();
}

bool ResultsModel::is_numeric_column(int column) const {
    if (column < 0 || column >= static_cast<int>(columns_.size())) return false;
    if (is_always_numeric_column(columns_[static_cast<std::size_t>(column)])) return true;
    NumericSample& n = numeric_[static_cast<std::size_t>(column)];
    if (column >= static_cast<int>(kStandardCount)) {
        // Runs the extra samples to their end in one go. A caller that must not block asks
        // numeric_sample_complete first.
        while (advance_extra_numeric_samples(4096)) {
        }
        return !n.sample.empty() && n.non_numeric == 0;
    }
    while (n.sample.size() < NUMERIC_SAMPLE_LIMIT && n.scan_end < slots_.size()) {
        // Resumes where the last call stopped, so a row is tested once and the answer may still
        // change as rows arrive, until 400 values are in.
        const RowId id = n.scan_end++;
        if (!alive_[id]) continue;
        const Value text = Value::text(cell_text(id, column));
        if (!_is_display_non_empty(text)) continue;
        const bool number = _is_numeric_display_value(text);
        n.sample.emplace(id, number);
        if (!number) ++n.non_numeric;
    }
    // One value that is no number makes the column a text column, and so does having no value at
    // all.
    return !n.sample.empty() && n.non_numeric == 0;
}

// ---- Sorting ---------------------------------------------------------------------

void ResultsModel::add_sort_keys(SortKeys& keys, int column, RowId from) const {
    const SortKind kind = column < static_cast<int>(kStandardCount) ? sort_kind_of(columns_[static_cast<std::size_t>(column)])
                                                                    : SortKind::text;
    // Keys are indexed by id, so the vector spans all slots, with default entries for removed
    // rows. The resize keeps the keys already there, and the loop fills in those from the given id
    // on.
    if (kind == SortKind::text) keys.texts.resize(slots_.size());
    else keys.numbers.resize(slots_.size());
    const bool extra = column >= static_cast<int>(kStandardCount);
    for (RowId id = from; id < slots_.size(); ++id) {
        if (!alive_[id]) continue;
        if (extra) {
            // One column's texts only: caching every extra cell of every row would cost a
            // cell per row and column.
            const std::size_t e = static_cast<std::size_t>(column) - kStandardCount;
            const Value* cached = cached_extra(id, e);
            keys.texts[id] = text_sort_key(
                cached ? cached->as_text()
                       : extra_column_cell_text(_value_at_raw_path(row_alert(id, RecordDetail::full), extra_columns_[e])));
            continue;
        }
        const std::string_view text = cell_text(id, column);
        if (kind == SortKind::text) keys.texts[id] = text_sort_key(text);
        else keys.numbers[id] = numeric_sort_key(kind, text);
    }
}

void ResultsModel::sort_rows(int column, bool ascending) {
    if (column < 0 || column >= static_cast<int>(columns_.size()) || order_.empty()) return;
    SortKeys& keys = sort_keys_[static_cast<std::size_t>(column)];
    // Keys do not depend on the direction, so sorting the same column the other way reuses them.
    if (!keys.built) {
        add_sort_keys(keys, column, 0);
        keys.built = true;
    }
    const bool text = column >= static_cast<int>(kStandardCount) ||
                      sort_kind_of(columns_[static_cast<std::size_t>(column)]) == SortKind::text;
    // The stable sort starts from the current order: rows with equal keys keep the order the
    // previous sort gave them.
    std::vector<RowId> sorted = text ? sort_by_text_keys(order_, keys.texts, ascending)
                                     : sort_by_numeric_keys(order_, keys.numbers, ascending);

    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Selection and current cell are held as persistent indexes, which name positions. Their ids
    // are noted before the swap and turned into new positions after it: if the order 4, 7, 9
    // becomes 9, 4, 7, an index at row 0 moves to row 1.
    const QModelIndexList before = persistentIndexList();
    std::vector<RowId> ids;
    ids.reserve(static_cast<std::size_t>(before.size()));
    // The 0 is a filler for an invalid index; it keeps this list parallel to the one above and is
    // not read later.
    for (const QModelIndex& i : before) ids.push_back(i.isValid() ? order_[static_cast<std::size_t>(i.row())] : 0);
    order_.swap(sorted);
    if (!before.isEmpty()) {
        // The inverse of order_, from id to position. It is sized by slots, since ids can be
        // larger than the number of shown rows.
        std::vector<std::uint32_t> position(slots_.size(), 0);
        for (std::size_t p = 0; p < order_.size(); ++p) position[order_[p]] = static_cast<std::uint32_t>(p);
        QModelIndexList after;
        after.reserve(before.size());
        for (qsizetype i = 0; i < before.size(); ++i)
            after.push_back(before[i].isValid() ? index(static_cast<int>(position[ids[static_cast<std::size_t>(i)]]),
                                                        before[i].column())
                                                : QModelIndex());
        changePersistentIndexList(before, after);
    }
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

bool ResultsModel::order_holds_from(int column, bool ascending, std::size_t position) const {
    if (column < 0 || column >= static_cast<int>(columns_.size())) return false;
    const SortKeys& keys = sort_keys_[static_cast<std::size_t>(column)];
    if (!keys.built) return false;
    const bool text = column >= static_cast<int>(kStandardCount) ||
                      sort_kind_of(columns_[static_cast<std::size_t>(column)]) == SortKind::text;
    // Compares neighbours, beginning with the last row before the given position: position 100
    // starts with rows 99 and 100, while 0 and 1 both start with rows 0 and 1.
    for (std::size_t p = std::max<std::size_t>(1, position); p < order_.size(); ++p) {
        const RowId a = order_[p - 1], b = order_[p];
        if (text) {
            // Equal keys pass in both directions, as a stable sort may leave them in any order.
            const int c = keys.texts[a].compare(keys.texts[b]);
            if (ascending ? c > 0 : c < 0) return false;
            continue;
        }
        // Valid numbers in order, then not-a-number, then missing, as the sort puts them.
        const NumericKey& x = keys.numbers[a];
        const NumericKey& y = keys.numbers[b];
        if (x.state != y.state) {
            // States rank the same way whether the sort ascends or descends, so this test ignores
            // the direction.
            if (x.state > y.state) return false;
            continue;
        }
        if (x.state == NumericKey::valid && (ascending ? x.value > y.value : x.value < y.value)) return false;
    }
    return true;
}

}  // namespace pelorn
