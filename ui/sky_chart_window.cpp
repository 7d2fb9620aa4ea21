/*
 * Collects the table's positions with a survey for each, and paints them as a chart that can be
 * panned and zoomed. Data flows from chart_points_from_table through ChartPoints::add and finish
 * into the canvas, which keeps that snapshot. Handlers only change state, mark the picture dirty
 * and ask for a repaint; paintEvent calls draw when the kept picture is stale and otherwise just
 * copies it to the screen. draw lays down grid, point discs, track, titles and legend in that
 * order. The window adds the hint line and the track box, and asks its track source for a track
 * when the box is ticked.
 */
#include "ui/sky_chart_window.h"

#include <QLabel>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "ui/results_model.h"
#include "ui/results_table.h"
#include "ui/plot_painter.h"

namespace pelorn {

// ---- Points ------------------------------------------------------------------------------

void ChartPoints::add(SkyPoint p, const std::string& survey) {
    // The size doubles as "not found": no existing survey has that index, and it is the index a
    // newly appended one gets.
    std::size_t index = surveys_.size();
    // Rows come in runs of one survey: look at the last one used first.
    if (!survey_.empty() && surveys_[survey_.back()] == survey) {
        index = survey_.back();
    } else {
        for (std::size_t i = 0; i < surveys_.size(); ++i)
            if (surveys_[i] == survey) index = i;
        if (index == surveys_.size()) {
            // Returning before any push keeps the three arrays equally long. The highest index is
            // thus 0xFFFE, so index + 1, as stamp_points stores it, still fits 16 bits and 0 stays
            // free for an empty pixel.
            if (surveys_.size() >= 0xFFFF) return;  // a table does not hold that many surveys
            surveys_.push_back(survey);
        }
    }
    ra_.push_back(p.ra);
    dec_.push_back(p.dec);
    survey_.push_back(static_cast<std::uint16_t>(index));
}

// Sorts the names and rewrites each point's index to match. With surveys {"b", "a"} the sorted
// list is {"a", "b"} and renumber is {1, 0}, so a point with index 0 gets 1 and still means "b".
// add appends only names it has not found, so lower_bound hits the one exact match.
void ChartPoints::finish() {
    std::vector<std::string> sorted = surveys_;
    std::sort(sorted.begin(), sorted.end());
    if (sorted == surveys_) return;
    std::vector<std::uint16_t> renumber(surveys_.size());
    for (std::size_t i = 0; i < surveys_.size(); ++i)
        renumber[i] = static_cast<std::uint16_t>(std::lower_bound(sorted.begin(), sorted.end(), surveys_[i]) - sorted.begin());
    for (std::uint16_t& s : survey_) s = renumber[s];
    surveys_ = std::move(sorted);
}

ChartPoints chart_points_from_table(const ResultsTable& table) {
    ChartPoints points;
    const ResultsModel& model = *table.model();
    std::string survey;
    std::string_view last_text;
    bool first = true;
    for (RowId id : table.row_ids_in_order()) {
        const AlertRow& row = model.row_values(id);
        const std::optional<SkyPoint> p = _parse_row_ra_dec(row.get("ra"), row.get("dec"));
        if (!p) continue;
        const std::string_view text = row.get("survey");
        // The survey name is worked out again only when the cell text changes. The flag is needed
        // for the first row: last_text starts empty, so an empty survey cell there would look like
        // a repeat and skip chart_survey_name.
        if (first || text != last_text) {
            survey = chart_survey_name(text);
            last_text = text;
            first = false;
        }
        points.add(*p, survey);
    }
    points.finish();
    return points;
}

// ---- Canvas ------------------------------------------------------------------------------

namespace {

// In logical pixels; stamp_points multiplies it by the device pixel ratio, so discs keep their
// apparent size on dense screens.
constexpr double kPointRadius = 2.5;

}  // namespace

SkyChartCanvas::SkyChartCanvas(ChartPoints points, QWidget* parent) : QWidget(parent), points_(std::move(points)) {
    // The picture covers the whole widget, so Qt need not erase the background before a paint.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(200, 150);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(false);
    // The Dec labels end 8 pixels left of the plot and must clear the upright "DEC" title
    // centred 12 pixels from the edge: a wide label font moves the plot to the right.
    plot_left_ = plot_left_for(font(), QStringLiteral("+90:00:00"), CHART_PLOT_LEFT);
}

void SkyChartCanvas::set_view(const ChartView& view) {
    // Clamping comes before the comparison, so pushing on against a limit gives the same view
    // again and costs no redraw.
    const ChartView clamped = clamp_view(view);
    if (clamped == view_) return;
    view_ = clamped;
    dirty_ = true;
    update();
}

void SkyChartCanvas::invalidate() {
    dirty_ = true;
    update();
}

void SkyChartCanvas::on_press(QPointF pos) { press_ = Press{pos, view_}; }

// The shift is applied to the view kept at the press, not to the one left by the last move, so a
// long drag adds up no rounding. Both pointer positions go through the same current view, which
// makes their difference the distance dragged.
void SkyChartCanvas::on_drag(QPointF pos) {
    if (!press_) return;
    const PlotRect p = plot();
    set_view(pan_view(press_->view, from_screen(view_, p, press_->pos.x(), press_->pos.y()),
                      from_screen(view_, p, pos.x(), pos.y())));
}

// The sky position under the pointer is the centre of the zoom. Only the sign of the angle counts,
// not its size.
void SkyChartCanvas::on_wheel(QPointF pos, int angle_y) {
    if (angle_y == 0) return;
    const SkyPoint centre = from_screen(view_, plot(), pos.x(), pos.y());
    set_view(zoom_view(view_, centre.ra, centre.dec, angle_y > 0 ? CHART_ZOOM_IN : CHART_ZOOM_OUT));
}

void SkyChartCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) on_press(event->position());
    event->accept();
}

void SkyChartCanvas::mouseMoveEvent(QMouseEvent* event) {
    // Qt reports no single button for a move, so the held buttons are tested here, unlike in the
    // press handler.
    if (event->buttons() & Qt::LeftButton) on_drag(event->position());
    event->accept();
}

// The stored press stays; moves without the left button are ignored and the next press replaces
// it.
void SkyChartCanvas::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void SkyChartCanvas::wheelEvent(QWheelEvent* event) {
    on_wheel(event->position(), event->angleDelta().y());
    event->accept();
}

void SkyChartCanvas::resizeEvent(QResizeEvent* event) {
    dirty_ = true;
    QWidget::resizeEvent(event);
}

void SkyChartCanvas::paintEvent(QPaintEvent*) {
    // The picture's size is in device pixels: 800 x 600 at ratio 1.5 is 1200 x 900. Comparing it
    // also catches a changed ratio, as when the window moves to another screen, which need not
    // come with a resize.
    if (dirty_ || picture_.size() != size() * devicePixelRatioF()) draw();
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), picture_);
    ++paint_count_;
}

void SkyChartCanvas::draw() {
    const double ratio = devicePixelRatioF();
    if (picture_.size() != size() * ratio) {
        picture_ = QImage(size() * ratio, QImage::Format_RGB32);
        // With the ratio set, painters on the picture work in logical pixels; stamp_points writes
        // device pixels directly and so needs the ratio passed in.
        picture_.setDevicePixelRatio(ratio);
    }
    picture_.fill(Qt::white);
    const PlotRect p = plot();
    const double H = std::max(height(), 1);

    {
        // This painter must end with the block, because stamp_points then writes into the same
        // image's memory without a painter.
        QPainter painter(&picture_);
        painter.setFont(plot_label_font(font()));
        std::vector<PlotTick> ra_ticks, dec_ticks;
        for (double ra : grid_values(view_.min_ra, view_.max_ra, _nice_step(view_.max_ra - view_.min_ra)))
            ra_ticks.push_back({to_screen(view_, p, ra, view_.min_dec).x, QString::fromStdString(format_ra_axis(ra))});
        for (double dec : grid_values(view_.min_dec, view_.max_dec, _nice_step(view_.max_dec - view_.min_dec)))
            dec_ticks.push_back({to_screen(view_, p, view_.min_ra, dec).y, QString::fromStdString(format_dec_axis(dec))});
        paint_grid(painter, p, ra_ticks, dec_ticks);
    }

    stamp_points(picture_, p, ratio);

    // A fresh painter has default settings, so the label font set for the grid does not carry
    // over.
    QPainter painter(&picture_);
    painter.setRenderHint(QPainter::Antialiasing);
    if (track_shown_) paint_track(painter, p);
    paint_titles(painter, p, H, QStringLiteral("RA (0h at right, 24h at left)"), QStringLiteral("DEC"),
                 QStringLiteral("%1 plotted results").arg(points_.size()));
    std::vector<LegendEntry> legend;
    // Every survey of the snapshot is listed, even one with no point in the current view.
    for (const std::string& survey : points_.surveys())
        legend.push_back({plot_rgb(survey_colour(survey)), QString::fromStdString(survey)});
    paint_legend(painter, p, H, legend);
    dirty_ = false;
}

void SkyChartCanvas::set_track(std::vector<SkyPoint> track) {
    track_ = std::move(track);
    invalidate();
}

void SkyChartCanvas::set_track_shown(bool shown) {
    if (shown == track_shown_) return;
    track_shown_ = shown;
    invalidate();
}

void SkyChartCanvas::paint_track(QPainter& painter, const PlotRect& p) {
    if (track_.empty()) return;
    painter.save();
    // Lines to detections outside the view are cut at the plot's edge. The restore at the end
    // lifts the clip, which would otherwise cut the titles and legend painted next.
    painter.setClipRect(QRectF(p.left, p.top, p.right - p.left, p.bottom - p.top));
    // The detections in time order, joined; a step across RA 0/360 is not drawn across the sky.
    QPen line(QColor(0x20, 0x20, 0x20), 1.5);
    painter.setPen(line);
    QPainterPath path;
    bool open = false;
    for (std::size_t i = 0; i < track_.size(); ++i) {
        const ScreenPoint s = to_screen(view_, p, track_[i].ra, track_[i].dec);
        // While nothing is open the test stops before reading track_[i - 1], so i = 0 is fine.
        // From RA 359.5 to 0.5 the difference is 359, so a new piece starts instead of a line
        // across the plot.
        if (!open || std::fabs(track_[i].ra - track_[i - 1].ra) > 180) {
            path.moveTo(s.x, s.y);
            open = true;
        } else {
            path.lineTo(s.x, s.y);
        }
    }
    painter.drawPath(path);
    // Rings let the survey colour of each detection show; the start is a white disc, the
    // end a black one.
    for (std::size_t i = 0; i < track_.size(); ++i) {
        const ScreenPoint s = to_screen(view_, p, track_[i].ra, track_[i].dec);
        const bool first = i == 0, last = i + 1 == track_.size();
        painter.setPen(QPen(QColor(0x20, 0x20, 0x20), first || last ? 1.5 : 1));
        // A track of a single detection is both first and last; the first wins and it is drawn
        // white.
        painter.setBrush(first ? QBrush(Qt::white) : last ? QBrush(QColor(0x20, 0x20, 0x20)) : QBrush(Qt::NoBrush));
        const double r = first || last ? 4.5 : 4;
        painter.drawEllipse(QPointF(s.x, s.y), r, r);
    }
    painter.restore();
}

// Works in two passes: each point in view marks its pixel in the grid, then the marked pixels are
// stamped as discs into the image. The image must be 32 bits per pixel, as draw creates it.
void SkyChartCanvas::stamp_points(QImage& image, const PlotRect& p, double ratio) {
    points_in_view_ = 0;
    if (p.right < p.left || p.bottom < p.top) return;
    // The occupancy grid covers the device pixels of the plot, edges included.
    const int gx0 = static_cast<int>(std::floor(p.left * ratio)), gy0 = static_cast<int>(std::floor(p.top * ratio));
    // The 1 counts the edge pixel itself: a plot from 80 to 480 at ratio 1.5 spans device pixels
    // 120 to 720, which is 601 columns.
    const int gw = static_cast<int>(std::floor(p.right * ratio)) - gx0 + 1;
    const int gh = static_cast<int>(std::floor(p.bottom * ratio)) - gy0 + 1;
    occupancy_.assign(static_cast<std::size_t>(gw) * static_cast<std::size_t>(gh), 0);

    const double sx = (p.right - p.left) / (view_.max_ra - view_.min_ra);
    const double sy = (p.bottom - p.top) / (view_.max_dec - view_.min_dec);
    const double* ra = points_.ra().data();
    const double* dec = points_.dec().data();
    const std::uint16_t* survey = points_.survey_index().data();
    const std::size_t n = points_.size();
    std::size_t in_view = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // RA grows to the left, so x is measured back from the right edge. With a view of 100 to
        // 200 degrees on a plot from 80 to 480, sx is 4 and RA 125 lands at 480 - 100 = 380.
        const double x = p.right - (ra[i] - view_.min_ra) * sx;
        const double y = p.bottom - (dec[i] - view_.min_dec) * sy;
        // Written as a negated "inside" test so that a NaN coordinate, for which each comparison
        // is false, is skipped too.
        if (!(x >= p.left && x <= p.right && y >= p.top && y <= p.bottom)) continue;
        const int gx = std::clamp(static_cast<int>(x * ratio) - gx0, 0, gw - 1);
        const int gy = std::clamp(static_cast<int>(y * ratio) - gy0, 0, gh - 1);
        occupancy_[static_cast<std::size_t>(gy) * static_cast<std::size_t>(gw) + static_cast<std::size_t>(gx)] =
            static_cast<std::uint16_t>(survey[i] + 1);
        // Counts points, not pixels: one that is overwritten by a later point on the same pixel
        // still counts.
        ++in_view;
    }
    points_in_view_ = in_view;
    if (in_view == 0) return;

    // A disc of the point radius around a pixel's centre: the half-width of each of its rows.
    const double r = kPointRadius * ratio;
    const int reach = static_cast<int>(std::floor(r));
    // At ratio 1 the radius is 2.5 and reach 2, giving half-widths 1, 2, 2, 2, 1: a disc with rows
    // of 3, 5, 5, 5 and 3 pixels.
    std::vector<int> half(static_cast<std::size_t>(2 * reach + 1));
    for (int dy = -reach; dy <= reach; ++dy)
        half[static_cast<std::size_t>(dy + reach)] = static_cast<int>(std::floor(std::sqrt(r * r - dy * dy)));

    std::vector<QRgb> colours;
    // Format_RGB32 expects the top byte to be 0xFF.
    for (const std::string& s : points_.surveys()) colours.push_back(0xFF000000u | survey_colour(s));
    // Neighbouring pixels of one colour form runs; each run is stamped as one span per disc
    // row, so a dense sky costs a few writes per pixel rather than a disc per point.
    const int iw = image.width(), ih = image.height();
    // Where discs of different surveys overlap, the one stamped later covers the other, so grid
    // order decides there and not point order.
    for (int gy = 0; gy < gh; ++gy) {
        const std::uint16_t* line = occupancy_.data() + static_cast<std::size_t>(gy) * static_cast<std::size_t>(gw);
        const int cy = gy + gy0;
        for (int gx = 0; gx < gw;) {
            const std::uint16_t c = line[gx];
            if (!c) {
                ++gx;
                continue;
            }
            int end = gx + 1;
            while (end < gw && line[end] == c) ++end;
            const QRgb colour = colours[c - 1u];
            const int first = gx + gx0, last = end - 1 + gx0;
            for (int dy = -reach; dy <= reach; ++dy) {
                const int yy = cy + dy;
                // Rows are limited by the image, not by the plot, so a disc on the plot's edge
                // keeps its full shape and reaches slightly past it.
                if (yy < 0 || yy >= ih) continue;
                const int hw = half[static_cast<std::size_t>(dy + reach)];
                const int x0 = std::max(first - hw, 0), x1 = std::min(last + hw, iw - 1);
                if (x0 > x1) continue;
                auto* row = reinterpret_cast<QRgb*>(image.scanLine(yy));
                std::fill(row + x0, row + x1 + 1, colour);
            }
            gx = end;
        }
    }
}

// ---- Window ------------------------------------------------------------------------------

SkyChartWindow::SkyChartWindow(ChartPoints points, QWidget* parent, TrackSource track_source)
    : QWidget(parent, Qt::Window), track_source_(std::move(track_source)) {
    // Qt deletes the window once it is closed, so a pointer to it must not be used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("RA/DEC chart"));
    resize(920, 640);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    canvas_ = new SkyChartCanvas(std::move(points), this);
    layout->addWidget(canvas_, 1);
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(4, 2, 4, 2);
    hint_ = new QLabel(
        QStringLiteral("Drag to pan. Use mouse wheel to zoom. RA/DEC axes use sexagesimal labels."), this);
    bottom->addWidget(hint_, 1);
    // Without a source the box is never made and track_box_ stays null, which is why show_track
    // tests it.
    if (track_source_) {
        track_box_ = new QCheckBox(QStringLiteral("Show track"), this);
        track_box_->setToolTip(QStringLiteral("Join the detections of the selected row's object in time order."));
        connect(track_box_, &QCheckBox::toggled, this, [this](bool on) { on_track_toggled(on); });
        bottom->addWidget(track_box_);
    }
    layout->addLayout(bottom);
}

// Unticking only hides the track. Ticking asks the source again, so the track follows the row
// selected at that moment.
void SkyChartWindow::on_track_toggled(bool on) {
    if (!on) {
        canvas_->set_track_shown(false);
        return;
    }
    std::optional<ObjectTrack> track = track_source_ ? track_source_() : std::nullopt;
    if (!track || track->points.empty()) {
        // Unticking would otherwise emit toggled and enter this handler a second time.
        QSignalBlocker block(track_box_);
        track_box_->setChecked(false);
        hint_->setText(QStringLiteral("Select a row of an object with RA/DEC in the table to show its track."));
        return;
    }
    show_track(*track);
}

void SkyChartWindow::show_track(const ObjectTrack& track) {
    canvas_->set_track(track.points);
    canvas_->set_track_shown(true);
    if (track_box_) {
        // When called from outside, ticking the box would emit toggled, and the handler would
        // replace the given track with the one from the source.
        QSignalBlocker block(track_box_);
        track_box_->setChecked(true);
    }
    hint_->setText(QStringLiteral("Track of %1: %2 detections in time order (hollow start, filled end).")
                       .arg(QString::fromStdString(track.object))
                       .arg(track.points.size()));
    // Onto the track, with room around it; a track across RA 0 keeps the current view.
    double ra0 = 360, ra1 = 0, dec0 = 90, dec1 = -90;
    for (const SkyPoint& s : track.points) {
        ra0 = std::min(ra0, s.ra);
        ra1 = std::max(ra1, s.ra);
        dec0 = std::min(dec0, s.dec);
        dec1 = std::max(dec1, s.dec);
    }
    if (ra1 - ra0 > 180) return;
    // A quarter of the larger spread, but at least 0.05 degrees: RA 10 to 12 with Dec 5 to 5.4
    // gives 0.5 and a view of 9.5 to 12.5 by 4.5 to 5.9. A single detection gets a view 0.1
    // degrees wide rather than an empty one.
    const double pad = std::max({(ra1 - ra0) * 0.25, (dec1 - dec0) * 0.25, 0.05});
    canvas_->set_view({ra0 - pad, ra1 + pad, dec0 - pad, dec1 + pad});
}

}  // namespace pelorn
