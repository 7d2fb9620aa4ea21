/*
 * Shows the detections of one object as a light curve above a time-ordered list. The constructor
 * gathers the object's rows from the results table, adds the history held in the selected row's
 * alert, and gives the combined set to the canvas but only the table's rows to the list. Canvas
 * and list hold separate copies, so later insertions, removals and resets of the table are applied
 * to both. Row ids tie a detection to its table row; a click on either side passes the id on to
 * the select_row hook. The window keeps a reference to the table, which must outlive it.
 */
#include "ui/object_history_window.h"

#include <QAbstractTableModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <variant>

#include "model/text_match.h"
#include "model/value_format.h"
#include "ui/plot_painter.h"
#include "ui/results_table.h"

namespace pelorn {

namespace {

// The sso cell decides alone when it is not blank; objectId counts only without it.
// table_detections_of applies the same rule by cell position, and the two must agree, or rows
// arriving later would be matched differently from those present when the window opened.
bool belongs_to(const AlertRow& row, const std::string& key) {
    const std::string_view sso = trim_whitespace(row.get("sso"));
    return sso.empty() ? trim_whitespace(row.get("objectId")) == key : sso == key;
}

// The alert behind the row comes from one of three places: the payload itself, a transfer record
// turned into an alert by the model, or nowhere, in which case an empty value is passed along with
// the row's cells. The result can be empty, and callers then leave the row out.
std::optional<Detection> detection_of_row(const ResultsModel& model, RowId id) {
    const AlertRow& row = model.row_values(id);
    const RowPayload& payload = model.row_payload(id);
    if (const RawAlert* alert = std::get_if<RawAlert>(&payload)) return table_detection(row, *alert, id);
    if (std::holds_alternative<DataTransferRecord>(payload))
        return table_detection(row, model.row_alert(id, RecordDetail::for_rows), id);
    return table_detection(row, Value(), id);
}

QString utf8(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A value that is not finite gives empty text, so a missing magnitude or error shows as a blank
// cell.
QString number_text(double v, int decimals) {
    return std::isfinite(v) ? QString::fromStdString(format_fixed(v, decimals)) : QString();
}

}  // namespace

std::vector<Detection> table_detections_of(const ResultsModel& model, const std::string& key) {
    std::vector<Detection> out;
    // Without this check an empty key would match every row that has neither identifier.
    if (key.empty()) return out;
    // In insertion order, which walks the row store front to back (the display order may
    // be a sort's scatter), and with the two cells found by position once per key list:
    // rows of one builder share it, so a million rows cost two text compares each.
    const Shape* shape = nullptr;
    std::ptrdiff_t sso_at = -1, id_at = -1;
    // Ids run from 0 up to the next one to be given out, and deleted rows leave gaps in that
    // range, hence the is_alive test.
    const RowId end = model.next_row_id();
    for (RowId id = 0; id < end; ++id) {
        if (!model.is_alive(id)) continue;
        const Value& cells = model.row_values(id).value();
        if (!cells.is_map()) continue;
        // Only the address of the key list is compared. When rows of different builders alternate,
        // the positions are simply looked up again, which costs time but does not change the
        // result.
        if (cells.shape().get() != shape) {
            shape = cells.shape().get();
            sso_at = shape->find("sso");
            id_at = shape->find("objectId");
        }
        const std::string_view sso =
            sso_at >= 0 ? trim_whitespace(cells.at(static_cast<std::size_t>(sso_at)).as_text()) : std::string_view();
        // objectId is read only if sso is blank: a row with sso "X1" and objectId "Y2" belongs to
        // key "X1" and not to "Y2".
        const std::string_view object =
            sso.empty() && id_at >= 0 ? trim_whitespace(cells.at(static_cast<std::size_t>(id_at)).as_text())
                                      : std::string_view();
        if ((sso.empty() ? object : sso) != key) continue;
        if (std::optional<Detection> d = detection_of_row(model, id)) out.push_back(std::move(*d));
    }
    // The list depends on this order: it inserts by binary search and computes motion against the
    // row before.
    sort_by_time(out);
    return out;
}

// ---- The list -----------------------------------------------------------------------------

class DetectionListModel : public QAbstractTableModel {
public:
    // The headings and the cases in data() have to match this count, and insert() refers to the
    // motion column by its index 8.
    static constexpr int kColumns = 9;
    explicit DetectionListModel(QObject* parent) : QAbstractTableModel(parent) {}

    const std::vector<Detection>& rows() const { return rows_; }
    // The running numbers are not touched here, so set_numbers has to be given a list in the same
    // order as these rows.
    void set_rows(std::vector<Detection> rows) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    // Inserts in time order; returns the position.
    int insert(const Detection& d) {
        // The search needs rows_ sorted by time. It lands behind rows of equal time, so those keep
        // their order of arrival: inserting 3 into 1, 3, 3, 5 gives position 3.
        auto at = std::upper_bound(rows_.begin(), rows_.end(), d.mjd,
                                   [](double t, const Detection& r) { return t < r.mjd; });
        const int pos = static_cast<int>(at - rows_.begin());
        // Qt wants the announcement before the data changes and the end call after it; views rely
        // on this pair to keep their selection and indexes right.
        beginInsertRows({}, pos, pos);
        rows_.insert(at, d);
        endInsertRows();
        // The motion of the row after it changes with its new predecessor.
        if (pos + 1 < static_cast<int>(rows_.size())) emit dataChanged(index(pos + 1, 8), index(pos + 1, 8));
        return pos;
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : kColumns; }
    QVariant headerData(int section, Qt::Orientation o, int role) const override {
        static const char* kHeadings[kColumns] = {"Observed UTC", "Survey", "Band", "Mag", "Mag error",
                                                  "RA",           "DEC",    "No.",  "Motion since previous"};
        if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < kColumns)
            return QString::fromLatin1(kHeadings[section]);
        return QAbstractTableModel::headerData(section, o, role);
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || role != Qt::DisplayRole) return {};
        const std::size_t r = static_cast<std::size_t>(index.row());
        const Detection& d = rows_[r];
        switch (index.column()) {
            case 0: return QString::fromStdString(display_time_from_mjd(d.mjd));
            case 1: return QString::fromStdString(d.survey);
            case 2: return QString::fromStdString(d.band);
            case 3: return number_text(d.mag, 3);
            case 4: return number_text(d.mag_err, 3);
            case 5: return std::isfinite(d.ra) ? QString::fromStdString(_format_ra(Value::real(d.ra))) : QString();
            case 6: return std::isfinite(d.dec) ? QString::fromStdString(_format_dec(Value::real(d.dec))) : QString();
            // The size check matters while a row appended at the end has been announced by
            // insert() but has no number yet; the cell is blank until then.
            case 7: return numbers_.size() > r ? numbers_[r] : QString();
            // The motion is measured from the row above, so the first row has none and a cell's
            // text depends on two rows.
            case 8: return r == 0 ? QString() : QString::fromStdString(motion_text(rows_[r - 1], d));
        }
        return {};
    }
    // No change is signalled because no column shows the row id. The values stay visible, while
    // clicks on these rows are ignored from now on.
    void detach_rows() {
        for (Detection& d : rows_) d.row = NO_TABLE_ROW;
    }
    // Rows and numbers are filtered together so that equal positions still belong together. Rows
    // already detached from the table are kept, since their id can no longer be tested.
    void remove_rows_if(const std::function<bool(std::uint32_t)>& gone) {
        std::vector<Detection> rows;
        std::vector<QString> numbers;
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (rows_[i].row != NO_TABLE_ROW && gone(rows_[i].row)) continue;
            rows.push_back(rows_[i]);
            if (i < numbers_.size()) numbers.push_back(numbers_[i]);
        }
        // Leaving early when nothing went avoids a reset, which would cost the view its selection.
        if (rows.size() == rows_.size()) return;
        // One reset covers removals scattered over the list, and also refreshes the motion of rows
        // that now follow a different one.
        beginResetModel();
        rows_ = std::move(rows);
        numbers_ = std::move(numbers);
        endResetModel();
    }
    // The table's running numbers, looked up once per row (they do not change).
    void set_numbers(std::vector<QString> numbers) { numbers_ = std::move(numbers); }
    // Has to follow insert() with the position it returned, or the numbers shift against the rows.
    void insert_number(int pos, QString number) {
        numbers_.insert(numbers_.begin() + std::min<std::ptrdiff_t>(pos, static_cast<std::ptrdiff_t>(numbers_.size())),
                        std::move(number));
    }

private:
    // Kept in ascending time order.
    std::vector<Detection> rows_;
    // Runs parallel to rows_: entry i is the number of row i.
    std::vector<QString> numbers_;
};

// ---- The light curve ----------------------------------------------------------------------

namespace {

constexpr double kMarkerRadius = 4;
// Twice the marker radius, so a click or a hovering pointer slightly beside a marker still finds
// it.
constexpr double kHitPixels = 8;

// Adds the marker's outline around `c` to `path`, which should be empty on entry, because the plus
// case simplifies the whole path and not just its own part.
void marker_path(QPainterPath& path, MarkerShape shape, QPointF c, double r) {
    switch (shape) {
        case MarkerShape::circle: path.addEllipse(c, r, r); break;
        case MarkerShape::square: path.addRect(QRectF(c.x() - r * 0.85, c.y() - r * 0.85, r * 1.7, r * 1.7)); break;
        case MarkerShape::diamond:
            path.moveTo(c.x(), c.y() - r * 1.2);
            path.lineTo(c.x() + r, c.y());
            path.lineTo(c.x(), c.y() + r * 1.2);
            path.lineTo(c.x() - r, c.y());
            path.closeSubpath();
            break;
        case MarkerShape::triangle_up:
            path.moveTo(c.x(), c.y() - r * 1.15);
            path.lineTo(c.x() + r * 1.1, c.y() + r * 0.8);
            path.lineTo(c.x() - r * 1.1, c.y() + r * 0.8);
            path.closeSubpath();
            break;
        case MarkerShape::triangle_down:
            path.moveTo(c.x(), c.y() + r * 1.15);
            path.lineTo(c.x() + r * 1.1, c.y() - r * 0.8);
            path.lineTo(c.x() - r * 1.1, c.y() - r * 0.8);
            path.closeSubpath();
            break;
        case MarkerShape::plus:
            path.addRect(QRectF(c.x() - r, c.y() - r * 0.35, 2 * r, r * 0.7));
            path.addRect(QRectF(c.x() - r * 0.35, c.y() - r, r * 0.7, 2 * r));
            // The two bars overlap in the middle. With the default odd-even rule that square would
            // count as outside and leave a hole; winding fill keeps it solid.
            path.setFillRule(Qt::WindingFill);
            path = path.simplified();  // one outline, no edges across the middle
            break;
        case MarkerShape::cross: {
            QPainterPath plus;
            plus.setFillRule(Qt::WindingFill);
            plus.addRect(QRectF(c.x() - r * 1.1, c.y() - r * 0.32, 2.2 * r, r * 0.64));
            plus.addRect(QRectF(c.x() - r * 0.32, c.y() - r * 1.1, r * 0.64, 2.2 * r));
            // Qt applies the last call to a point first: the centre moves to the origin, the plus
            // is turned by 45 degrees into a cross, and the centre moves back.
            QTransform t;
            t.translate(c.x(), c.y());
            t.rotate(45);
            t.translate(-c.x(), -c.y());
            path.addPath(t.map(plus).simplified());
            break;
        }
    }
}

// A marker as the light curve draws it: filled for the table's detections, hollow for the
// alert's history, hollow and pale for forced photometry.
void paint_marker(QPainter& painter, const BandStyle& style, DetectionKind kind, QPointF c, double r) {
    QPainterPath path;
    marker_path(path, style.marker, c, r);
    QColor colour = plot_rgb(style.colour);
    if (kind == DetectionKind::table) {
        painter.setPen(QPen(colour.darker(130), 0.8));
        painter.setBrush(colour);
    } else {
        if (kind == DetectionKind::forced) colour.setAlpha(110);
        painter.setPen(QPen(colour, 1.3));
        // The mostly opaque white inside of a history marker largely hides what lies beneath it,
        // such as its error bar. Forced photometry has a fully transparent inside.
        painter.setBrush(QColor(255, 255, 255, kind == DetectionKind::forced ? 0 : 200));
    }
    painter.drawPath(path);
}

}  // namespace

LightCurveCanvas::LightCurveCanvas(QWidget* parent) : QWidget(parent) {
    // Qt then does not clear the background, so paintEvent has to fill the whole widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(300, 200);
    // Mouse moves now arrive without a button held as well, which is why mouseMoveEvent checks the
    // buttons before it drags.
    setMouseTracking(true);
    plot_left_ = plot_left_for(font(), QStringLiteral("20.000"), CHART_PLOT_LEFT);
}

// Returns the index of the survey and band pair, adding it when it is new. Additions go to the
// end, so indexes already stored in series_index_ stay valid.
std::size_t LightCurveCanvas::series_of(const Detection& d) {
    for (std::size_t i = 0; i < series_.size(); ++i)
        if (series_[i].survey == d.survey && series_[i].band == d.band) return i;
    // Legend order: survey, then band in the filter order u g r i z y.
    series_.push_back({d.survey, d.band, band_style(d.survey, d.band)});
    // Dropped sprites are drawn again on demand by sprite(), which also sizes the cache for the
    // new number of series.
    sprites_.clear();
    return series_.size() - 1;
}

// Replaces everything and fits the view, discarding any pan or zoom. The series have to be emptied
// before the loop, which rebuilds them and records one index per detection, parallel to
// detections_.
void LightCurveCanvas::set_detections(std::vector<Detection> detections) {
    detections_ = std::move(detections);
    series_.clear();
    sprites_.clear();
    series_index_.clear();
    for (const Detection& d : detections_) series_index_.push_back(series_of(d));
    view_ = fit_light_curve(detections_);
    fitted_ = true;
    update();
}

void LightCurveCanvas::add_detection(const Detection& detection) {
    detections_.push_back(detection);
    series_index_.push_back(series_of(detection));
    // The view follows new data only until the user pans or zooms. After that it stays put, and
    // the new detection may lie outside it.
    if (fitted_) view_ = fit_light_curve(detections_);
    update();
}

void LightCurveCanvas::set_view(const LightCurveView& view) {
    // An unchanged view does not count as a user's choice. A zoom refused at the smallest span
    // returns the same view, so a fitted curve stays fitted.
    if (view == view_) return;
    view_ = view;
    fitted_ = false;
    update();
}

void LightCurveCanvas::remove_rows_if(const std::function<bool(std::uint32_t)>& gone) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < detections_.size(); ++i) {
        const Detection& d = detections_[i];
        // Only table detections still tied to a row can go; the alert's history and detached
        // detections stay.
        if (d.kind == DetectionKind::table && d.row != NO_TABLE_ROW && gone(d.row)) continue;
        detections_[kept] = std::move(detections_[i]);
        series_index_[kept] = series_index_[i];
        ++kept;
    }
    if (kept == detections_.size()) return;
    // View and series are left alone, so the plot does not jump, and a band stays in the legend
    // even after its last detection is gone.
    detections_.resize(kept);
    series_index_.resize(kept);
    if (highlighted_row_ && gone(*highlighted_row_)) highlighted_row_.reset();
    update();
}

void LightCurveCanvas::detach_rows() {
    for (Detection& d : detections_) d.row = NO_TABLE_ROW;
    // The highlight is dropped with the ids, since a later row could be given the same one.
    highlighted_row_.reset();
    update();
}

void LightCurveCanvas::set_highlighted_row(std::optional<std::uint32_t> row) {
    highlighted_row_ = row;
    update();
}

// Returns the cached picture of one marker and draws it on first use. Slots are series * 3 + kind,
// so series 2 with kind 1 uses slot 7. The reference holds only until the cache is next cleared or
// resized.
const QImage& LightCurveCanvas::sprite(std::size_t series, DetectionKind kind, double ratio) {
    // The pictures are made for one pixel ratio, so moving the window to a screen with another
    // ratio discards them all.
    if (ratio != sprite_ratio_) {
        sprites_.clear();
        sprite_ratio_ = ratio;
    }
    const std::size_t kinds = 3, slot = series * kinds + static_cast<std::size_t>(kind);
    if (sprites_.size() < series_.size() * kinds) sprites_.resize(series_.size() * kinds);
    QImage& image = sprites_[slot];
    if (image.isNull()) {
        // Two logical pixels are added on each side for the outline and for shapes reaching beyond
        // the radius. At ratio 1.5 the side is 12 * 1.5 = 18 device pixels.
        const int side = static_cast<int>(std::ceil((2 * kMarkerRadius + 4) * ratio));
        image = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(ratio, ratio);
        // The painter is already scaled, so the centre is given in logical pixels: 18 / 1.5 / 2 =
        // 6.
        const double half = side / ratio / 2;
        paint_marker(painter, series_[series].style, kind, QPointF(half, half),
                     kind == DetectionKind::forced ? kMarkerRadius * 0.8 : kMarkerRadius);
        // Set only after painting. A painter opened on an image that already had the ratio would
        // apply it by itself, and the scale above would then count twice.
        image.setDevicePixelRatio(ratio);
    }
    return image;
}

// Paints from back to front: grid, error bars, markers, highlight ring, then titles and legend
// outside the clipped part.
void LightCurveCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    const PlotRect p = plot();
    const double H = std::max(height(), 1);
    const double ratio = devicePixelRatioF();
    painter.setFont(plot_label_font(font()));

    std::vector<PlotTick> time_ticks, mag_ticks;
    const double t_step = time_step_days(view_.max_mjd - view_.min_mjd);
    for (double t : grid_values(view_.min_mjd, view_.max_mjd, t_step))
        time_ticks.push_back({curve_to_screen(view_, p, t, view_.bright).x,
                              QString::fromStdString(format_time_axis(t, t_step))});
    const double m_step = linear_step(view_.faint - view_.bright);
    for (double m : grid_values(view_.bright, view_.faint, m_step))
        mag_ticks.push_back({curve_to_screen(view_, p, view_.min_mjd, m).y,
                             QString::fromStdString(format_mag_axis(m, m_step))});
    paint_grid(painter, p, time_ticks, mag_ticks);

    // Error bars in one batch per colour, then the markers as ready-made sprites, so ten
    // thousand detections cost a few drawing calls and a copy each.
    painter.save();
    painter.setClipRect(QRectF(p.left, p.top, p.right - p.left, p.bottom - p.top));
    // Uses the same series * 3 + kind numbering as the sprites, so every batch has a single colour
    // and opacity.
    std::vector<std::vector<QLineF>> bars(series_.size() * 3);
    struct Place {
        QPointF at;
        std::size_t sprite;
        DetectionKind kind;
    };
    std::vector<Place> places;
    places.reserve(detections_.size());
    QPointF highlight;
    bool have_highlight = false;
    for (std::size_t i = 0; i < detections_.size(); ++i) {
        const Detection& d = detections_[i];
        // Without a magnitude there is no height to draw at, but the detection is still counted in
        // the caption.
        if (!std::isfinite(d.mag)) continue;
        const ScreenPoint s = curve_to_screen(view_, p, d.mjd, d.mag);
        // The 10 pixels of slack keep markers whose centre is just outside the plot; the clip then
        // cuts them at the edge.
        if (s.x < p.left - 10 || s.x > p.right + 10) continue;
        const std::size_t slot = series_index_[i] * 3 + static_cast<std::size_t>(d.kind);
        if (std::isfinite(d.mag_err) && d.mag_err > 0) {
            const double y0 = curve_to_screen(view_, p, d.mjd, d.mag - d.mag_err).y;
            const double y1 = curve_to_screen(view_, p, d.mjd, d.mag + d.mag_err).y;
            // A bar no longer than the marker's 8 pixels would be hidden behind it and is left
            // out. y1 is the lower end, because magnitude grows downwards.
            if (y1 - y0 > 2 * kMarkerRadius) bars[slot].push_back(QLineF(s.x, y0, s.x, y1));
        }
        // Tested only after the bar is stored: a marker above or below the plot can still have an
        // error bar reaching into it.
        if (s.y < p.top - 10 || s.y > p.bottom + 10) continue;
        places.push_back({QPointF(s.x, s.y), slot, d.kind});
        // Only the position is noted here; the ring is drawn after the markers so that none covers
        // it.
        if (highlighted_row_ && d.kind == DetectionKind::table && d.row == *highlighted_row_) {
            highlight = QPointF(s.x, s.y);
            have_highlight = true;
        }
    }
    for (std::size_t slot = 0; slot < bars.size(); ++slot) {
        if (bars[slot].empty()) continue;
        QColor c = plot_rgb(series_[slot / 3].style.colour);
        // The remainder of the slot gives the kind back, and the division by 3 above gives the
        // series.
        c.setAlpha(slot % 3 == static_cast<std::size_t>(DetectionKind::table) ? 160 : 80);
        painter.setPen(QPen(c, 1));
        painter.drawLines(bars[slot].data(), static_cast<int>(bars[slot].size()));
    }
    // Forced photometry under the history, the table's detections on top.
    for (DetectionKind kind : {DetectionKind::forced, DetectionKind::alert, DetectionKind::table})
        for (const Place& place : places) {
            // Each pass draws a single kind, so the order of the kinds in the outer loop decides
            // what lies on top.
            if (place.kind != kind) continue;
            const QImage& img = sprite(place.sprite / 3, kind, ratio);
            // The image width is in device pixels; dividing by the ratio gives the logical size
            // needed to centre it on the point.
            const double half = img.width() / ratio / 2;
            painter.drawImage(QPointF(place.at.x() - half, place.at.y() - half), img);
        }
    if (have_highlight) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(0x10, 0x10, 0x10), 1.6));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(highlight, kMarkerRadius + 4, kMarkerRadius + 4);
    }
    painter.restore();

    painter.setRenderHint(QPainter::Antialiasing);
    // Counts everything held, including detections outside the current view or without a
    // magnitude.
    std::size_t table = 0, history = 0, forced = 0;
    for (const Detection& d : detections_)
        (d.kind == DetectionKind::table ? table : d.kind == DetectionKind::alert ? history : forced)++;
    QString count = QStringLiteral("%1 %2 in the table").arg(table).arg(table == 1 ? "detection" : "detections");
    if (history) count += QStringLiteral(", %1 from the alert's history (hollow)").arg(history);
    if (forced) count += QStringLiteral(", %1 forced photometry (pale)").arg(forced);
    paint_titles(painter, p, H, QStringLiteral("Observation time (UTC)"), QStringLiteral("Magnitude"), count);

    // Legend: survey order, then the filters from blue to red.
    std::vector<std::size_t> order(series_.size());
    // The legend sorts a list of indexes and not series_ itself, because series_index_ and the
    // sprite slots refer to positions in series_.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto filter_rank = [](const std::string& b) {
        const std::string_view filters = "ugrizy";
        // The rank is the letter's place in the filter string: g gives 1 and y gives 5. An empty,
        // longer or unknown name gives 6 and comes last within its survey.
        const std::size_t at = b.size() == 1 ? filters.find(b[0]) : std::string_view::npos;
        return at == std::string_view::npos ? filters.size() : at;
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (series_[a].survey != series_[b].survey) return series_[a].survey > series_[b].survey;  // ZTF first
        return filter_rank(series_[a].band) < filter_rank(series_[b].band);
    });
    std::vector<LegendEntry> legend;
    for (std::size_t i : order)
        legend.push_back({plot_rgb(series_[i].style.colour),
                          QString::fromStdString(band_label(series_[i].survey, series_[i].band))});
    paint_legend(painter, p, H, legend, 64, [&](QPainter& pt, std::size_t i, QPointF c) {
        // The index passed in counts legend entries, so it has to go through `order` to reach the
        // series. Markers appear filled here, whatever kinds the series contains.
        paint_marker(pt, series_[order[i]].style, DetectionKind::table, c, kMarkerRadius);
    });
    ++paint_count_;
}

// Returns the index of the detection nearest to `pos`, or -1. Squared distances are compared,
// starting at 8 * 8 = 64: an offset of 6 and 5 pixels gives 61 and is a hit, one of exactly 8
// pixels is not.
int LightCurveCanvas::detection_at(QPointF pos, bool table_only) const {
    const PlotRect p = plot();
    int best = -1;
    double best_d2 = kHitPixels * kHitPixels;
    for (std::size_t i = 0; i < detections_.size(); ++i) {
        const Detection& d = detections_[i];
        // Clicks ask for table detections only, so a history marker lying nearer does not block
        // the table's marker beside it. Tooltips consider every kind.
        if (!std::isfinite(d.mag) || (table_only && d.kind != DetectionKind::table)) continue;
        const ScreenPoint s = curve_to_screen(view_, p, d.mjd, d.mag);
        const double dx = s.x - pos.x(), dy = s.y - pos.y(), d2 = dx * dx + dy * dy;
        // On a tie the table's detection wins over history drawn under it.
        if (d2 < best_d2 || (d2 == best_d2 && best >= 0 && d.kind == DetectionKind::table)) {
            best_d2 = d2;
            best = static_cast<int>(i);
        }
    }
    return best;
}

QString LightCurveCanvas::tooltip_text(const Detection& d) const {
    QString source = d.kind == DetectionKind::table   ? QStringLiteral("table row")
                     : d.kind == DetectionKind::alert ? QStringLiteral("alert history")
                                                       : QStringLiteral("forced photometry");
    QString text = QStringLiteral("%1 %2 (%3)\n%4")
                       .arg(QString::fromStdString(d.survey), QString::fromStdString(d.band.empty() ? "?" : d.band),
                            source, QString::fromStdString(display_time_from_mjd(d.mjd)));
    text += QStringLiteral("\nMag %1").arg(number_text(d.mag, 3));
    if (std::isfinite(d.mag_err)) text += QStringLiteral(" \u00b1 %1").arg(number_text(d.mag_err, 3));
    if (std::isfinite(d.ra) && std::isfinite(d.dec))
        text += QStringLiteral("\nRA %1  DEC %2")
                    .arg(QString::fromStdString(_format_ra(Value::real(d.ra))),
                         QString::fromStdString(_format_dec(Value::real(d.dec))));
    // Zero means the detection has no source id.
    if (d.source_id) text += QStringLiteral("\nSource id %1").arg(d.source_id);
    if (d.kind == DetectionKind::table) text += QStringLiteral("\nClick to select the row in the table.");
    return text;
}

void LightCurveCanvas::on_press(QPointF pos) {
    // The view is stored with the position, and the whole drag is computed from this pair, so
    // rounding does not build up from one mouse move to the next.
    press_ = Press{pos, view_};
    dragged_ = false;
}

void LightCurveCanvas::on_drag(QPointF pos) {
    if (!press_) return;
    // Movement below 4 pixels still counts as a click. Once passed, the threshold no longer
    // applies, so the curve follows the pointer even back to where the drag began.
    if (!dragged_ && QLineF(press_->pos, pos).length() < 4) return;
    dragged_ = true;
    const PlotRect p = plot();
    // Only the difference between the two points is used. It depends on the view's span and not on
    // its offset, so converting both through the already panned view gives the same shift.
    set_view(pan_curve(press_->view, curve_from_screen(view_, p, press_->pos.x(), press_->pos.y()),
                       curve_from_screen(view_, p, pos.x(), pos.y())));
}

void LightCurveCanvas::on_release(QPointF pos) {
    // Read before press_ is cleared. A release without a press seen by the canvas is not a click.
    const bool click = press_ && !dragged_;
    press_.reset();
    if (!click) return;
    const int i = detection_at(pos, true);
    if (i < 0) return;
    const std::uint32_t row = detections_[static_cast<std::size_t>(i)].row;
    // The table was emptied since, and this detection no longer stands for a row.
    if (row == NO_TABLE_ROW) return;
    set_highlighted_row(row);
    emit row_clicked(row);
}

void LightCurveCanvas::on_wheel(QPointF pos, int angle_y) {
    // A purely horizontal scroll has no vertical angle and would otherwise zoom out.
    if (angle_y == 0) return;
    // The data point under the cursor is the fixed point of the zoom and stays in place. Each
    // wheel event applies one factor, however large its angle.
    const SkyPoint centre = curve_from_screen(view_, plot(), pos.x(), pos.y());
    set_view(zoom_curve(view_, centre.ra, centre.dec, angle_y > 0 ? CHART_ZOOM_IN : CHART_ZOOM_OUT));
}

void LightCurveCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) on_press(event->position());
    // Accepting the event keeps it from being passed on to the parent widget.
    event->accept();
}

void LightCurveCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) on_drag(event->position());
    event->accept();
}

void LightCurveCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) on_release(event->position());
    event->accept();
}

void LightCurveCanvas::wheelEvent(QWheelEvent* event) {
    on_wheel(event->position(), event->angleDelta().y());
    event->accept();
}

bool LightCurveCanvas::event(QEvent* event) {
    // The text depends on the marker under the pointer, so it is looked up for each request and
    // not set once for the widget. Away from any marker, a tooltip still showing is hidden.
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int i = detection_at(help->pos());
        if (i >= 0)
            QToolTip::showText(help->globalPos(), tooltip_text(detections_[static_cast<std::size_t>(i)]), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

// ---- The window ---------------------------------------------------------------------------

ObjectHistoryWindow::ObjectHistoryWindow(ResultsTable& table, std::uint32_t row, Hooks hooks, QWidget* parent)
    : QWidget(parent, Qt::Window), table_(table), hooks_(std::move(hooks)) {
    // Closing destroys the window, and the connections made below with `this` as their context end
    // with it.
    setAttribute(Qt::WA_DeleteOnClose);
    const ResultsModel& model = *table.model();
    const AlertRow& values = model.row_values(row);
    // Fixed for the window's lifetime: rows arriving later are matched against this key, even if
    // the row it came from is deleted.
    key_ = object_history_key(values);
    setWindowTitle(QStringLiteral("Object history: %1").arg(QString::fromStdString(key_)));
    resize(980, 720);

    std::vector<Detection> in_table = table_detections_of(model, key_);
    std::vector<std::int64_t> known_ids;
    for (const Detection& d : in_table)
        if (d.source_id) known_ids.push_back(d.source_id);
    // The source ids already present in the table are handed to alert_history in ascending order;
    // detections without an id were left out above.
    std::sort(known_ids.begin(), known_ids.end());

    // The selected row's alert, decoded whole: its history lists are read only now.
    const RawAlert alert = model.row_alert(row, RecordDetail::full);
    const std::string survey = to_lower_ascii(values.get("survey"));
    AlertHistory history = alert_history(alert, survey, values, known_ids);
    if (!history.error.empty() && hooks_.log)
        hooks_.log("Object history " + key_ + ": the alert's history could not be read (" + history.error +
                   "); showing the table's detections alone.");
    // Whatever was read before the error is dropped too, so the window shows what the log message
    // says.
    if (!history.error.empty()) history.detections.clear();
    // These two counts are taken once at opening and stay fixed, because table changes do not
    // affect the alert's history.
    for (const Detection& d : history.detections) (d.kind == DetectionKind::forced ? forced_count_ : history_count_)++;

    // A copy, because the canvas gets the combined set while in_table is still needed for the
    // list.
    std::vector<Detection> all = in_table;
    all.insert(all.end(), history.detections.begin(), history.detections.end());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    auto* top = new QHBoxLayout;
    summary_ = new QLabel(this);
    summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    top->addWidget(summary_, 1);
    auto* track_button = new QPushButton(QStringLiteral("Show track"), this);
    track_button->setToolTip(QStringLiteral("Open the sky chart with this object's detections joined in time order."));
    connect(track_button, &QPushButton::clicked, this, [this] {
        if (hooks_.show_track) hooks_.show_track(track());
    });
    // Without a hook the button stays visible but cannot be pressed.
    track_button->setEnabled(static_cast<bool>(hooks_.show_track));
    top->addWidget(track_button);
    layout->addLayout(top);

    auto* split = new QSplitter(Qt::Vertical, this);
    curve_ = new LightCurveCanvas(split);
    curve_->set_detections(std::move(all));
    curve_->set_highlighted_row(row);
    list_ = new QTableView(split);
    list_model_ = new DetectionListModel(list_);
    std::vector<QString> numbers;
    // Has to run before in_table is moved into the model. It gives one number per detection, in
    // the same order.
    for (const Detection& d : in_table) numbers.push_back(utf8(model.row_values(d.row).get("nr")));
    // Set before the rows, so that a view reading cells after the reset finds the numbers in
    // place.
    list_model_->set_numbers(std::move(numbers));
    list_model_->set_rows(std::move(in_table));
    list_->setModel(list_model_);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->verticalHeader()->hide();
    list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 6);
    list_->horizontalHeader()->setStretchLastSection(true);
    const int widths[] = {178, 55, 45, 65, 75, 100, 95, 55};
    // Only the first eight columns get a width; the ninth, the motion, stretches over what
    // remains.
    for (int c = 0; c < 8; ++c) list_->setColumnWidth(c, widths[c]);
    split->addWidget(curve_);
    split->addWidget(list_);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    layout->addWidget(split, 1);
    auto* hint = new QLabel(
        QStringLiteral("Drag to pan. Use mouse wheel to zoom. Click a filled marker or a list row to select the row "
                       "in the table."),
        this);
    layout->addWidget(hint);

    // Shared by clicks on the curve and in the list. A detached detection does nothing; for a
    // deleted row the is_alive test keeps its id from reaching the hook.
    auto select = [this](std::uint32_t id) {
        if (id == NO_TABLE_ROW) return;
        curve_->set_highlighted_row(id);
        if (hooks_.select_row && table_.model()->is_alive(id)) hooks_.select_row(id);
    };
    connect(curve_, &LightCurveCanvas::row_clicked, this, select);
    connect(list_, &QTableView::clicked, this, [this, select](const QModelIndex& index) {
        if (!index.isValid()) return;
        select(list_model_->rows()[static_cast<std::size_t>(index.row())].row);
    });
    // New rows of the object appear as they arrive.
    connect(table.model(), &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex& parent, int first, int last) {
                // Only insertions at the top level concern table rows.
                if (!parent.isValid()) on_rows_inserted(first, last);
            });
    // Emptying the table starts its row ids again: the shown detections keep their values
    // but stop pointing at rows, so a click cannot select a stranger.
    // A deletion of many rows resets the model instead of removing ranges.
    connect(table.model(), &QAbstractItemModel::modelReset, this, [this] {
        // A next id of zero tells an emptied table from other resets. In those the ids keep their
        // meaning, so only the rows that are gone have to be dropped.
        if (table_.model()->next_row_id() != 0) {
            on_rows_removed();
            return;
        }
        list_model_->detach_rows();
        curve_->detach_rows();
    });
    connect(table.model(), &QAbstractItemModel::rowsRemoved, this, [this] { on_rows_removed(); });
    update_summary();
}

const std::vector<Detection>& ObjectHistoryWindow::table_detections() const { return list_model_->rows(); }

// Uses the list's rows, so the points are in time order and the alert's history is not part of the
// track. A point needs both coordinates.
ObjectTrack ObjectHistoryWindow::track() const {
    ObjectTrack t;
    t.object = key_;
    for (const Detection& d : list_model_->rows())
        if (std::isfinite(d.ra) && std::isfinite(d.dec)) t.points.push_back({d.ra, d.dec});
    return t;
}

void ObjectHistoryWindow::on_rows_inserted(int first, int last) {
    const ResultsModel& model = *table_.model();
    bool added = false;
    for (int pos = first; pos <= last; ++pos) {
        // The signal reports display positions, which are turned into lasting row ids here.
        const RowId id = model.id_at(pos);
        if (!belongs_to(model.row_values(id), key_)) continue;
        std::optional<Detection> d = detection_of_row(model, id);
        if (!d) continue;
        // The list comes first because it determines the position, and the number has to go in at
        // that same place.
        const int at = list_model_->insert(*d);
        list_model_->insert_number(at, utf8(model.row_values(id).get("nr")));
        curve_->add_detection(*d);
        added = true;
    }
    // One refresh after the whole batch is enough.
    if (added) update_summary();
}

void ObjectHistoryWindow::on_rows_removed() {
    // The shown order is already without the removed rows when the model reports them
    // (their ids are marked dead only afterwards).
    const ResultsModel& model = *table_.model();
    // One flag per id ever given out, filled in a single pass, so each later check is one lookup.
    // With ids 0 to 4 and the order 3, 0, 4, rows 1 and 2 are gone.
    std::vector<bool> shown(model.next_row_id(), false);
    for (RowId id : model.order()) shown[id] = true;
    // An id beyond the vector counts as gone, which also keeps the lookup in range.
    auto gone = [&shown](std::uint32_t id) { return id >= shown.size() || !shown[id]; };
    // List and canvas get the same test, so their copies lose the same rows.
    list_model_->remove_rows_if(gone);
    curve_->remove_rows_if(gone);
    update_summary();
}

// Recounts from the list each time, so it has to be called after every change to the list's rows.
void ObjectHistoryWindow::update_summary() {
    std::size_t ztf = 0, lsst = 0;
    for (const Detection& d : list_model_->rows()) (d.survey == "ZTF" ? ztf : d.survey == "LSST" ? lsst : ztf)++;
    const std::size_t n = list_model_->rows().size();
    // The label shows this as rich text because of the bold tags, so the key is escaped to keep
    // characters such as < from being read as markup.
    QString text = QStringLiteral("<b>%1</b>: %2 %3 in the table (ZTF %4, LSST %5)")
                       .arg(QString::fromStdString(key_).toHtmlEscaped())
                       .arg(n)
                       .arg(n == 1 ? "detection" : "detections")
                       .arg(ztf)
                       .arg(lsst);
    if (history_count_) text += QStringLiteral("; %1 earlier in the selected alert's history").arg(history_count_);
    if (forced_count_) text += QStringLiteral(", %1 forced photometry").arg(forced_count_);
    summary_->setText(text);
}

}  // namespace pelorn
