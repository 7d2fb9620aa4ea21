#include "ui/sky_chart_window.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "ui/results_model.h"
#include "ui/results_table.h"

namespace pelorn {

// ---- Points ------------------------------------------------------------------------------

void ChartPoints::add(SkyPoint p, const std::string& survey) {
    std::size_t index = surveys_.size();
    // Rows come in runs of one survey: look at the last one used first.
    if (!survey_.empty() && surveys_[survey_.back()] == survey) {
        index = survey_.back();
    } else {
        for (std::size_t i = 0; i < surveys_.size(); ++i)
            if (surveys_[i] == survey) index = i;
        if (index == surveys_.size()) {
            if (surveys_.size() >= 0xFFFF) return;  // a table does not hold that many surveys
            surveys_.push_back(survey);
        }
    }
    ra_.push_back(p.ra);
    dec_.push_back(p.dec);
    survey_.push_back(static_cast<std::uint16_t>(index));
}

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

QColor rgb(std::uint32_t c) { return QColor::fromRgb(static_cast<QRgb>(c)); }

const QColor kGrid(0xe6, 0xe6, 0xe6);
const QColor kFrame(0x44, 0x44, 0x44);
const QColor kText(0x33, 0x33, 0x33);
constexpr double kPointRadius = 2.5;

}  // namespace

SkyChartCanvas::SkyChartCanvas(ChartPoints points, QWidget* parent) : QWidget(parent), points_(std::move(points)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(200, 150);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(false);
    // The Dec labels end 8 pixels left of the plot and must clear the upright "DEC" title
    // centred 12 pixels from the edge: a wide label font moves the plot to the right.
    QFont small = font();
    small.setPointSize(8);
    const int widest = QFontMetrics(small).horizontalAdvance(QStringLiteral("+90:00:00"));
    plot_left_ = std::max(CHART_PLOT_LEFT, 8.0 + widest + 12 + QFontMetrics(font()).height() / 2.0 + 2);
}

void SkyChartCanvas::set_view(const ChartView& view) {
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

void SkyChartCanvas::on_drag(QPointF pos) {
    if (!press_) return;
    const PlotRect p = plot();
    set_view(pan_view(press_->view, from_screen(view_, p, press_->pos.x(), press_->pos.y()),
                      from_screen(view_, p, pos.x(), pos.y())));
}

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
    if (event->buttons() & Qt::LeftButton) on_drag(event->position());
    event->accept();
}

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
    if (dirty_ || picture_.size() != size() * devicePixelRatioF()) draw();
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), picture_);
    ++paint_count_;
}

void SkyChartCanvas::draw() {
    const double ratio = devicePixelRatioF();
    const int w = width(), h = height();
    if (picture_.size() != size() * ratio) {
        picture_ = QImage(size() * ratio, QImage::Format_RGB32);
        picture_.setDevicePixelRatio(ratio);
    }
    picture_.fill(Qt::white);
    const PlotRect p = plot();
    const double W = std::max(w, 1), H = std::max(h, 1);
    QFont small = font();
    small.setPointSize(8);

    {
        QPainter painter(&picture_);
        painter.setFont(small);
        // Grid lines and their labels; the frame goes over the lines that run along it.
        const double ra_step = _nice_step(view_.max_ra - view_.min_ra);
        for (double ra : grid_values(view_.min_ra, view_.max_ra, ra_step)) {
            const double x = to_screen(view_, p, ra, view_.min_dec).x;
            painter.setPen(kGrid);
            painter.drawLine(QPointF(x, p.top), QPointF(x, p.bottom));
            painter.setPen(Qt::black);
            painter.drawText(QRectF(x - 60, p.bottom + 18, 120, 40), Qt::AlignHCenter | Qt::AlignTop,
                             QString::fromStdString(format_ra_axis(ra)));
        }
        const double dec_step = _nice_step(view_.max_dec - view_.min_dec);
        for (double dec : grid_values(view_.min_dec, view_.max_dec, dec_step)) {
            const double y = to_screen(view_, p, view_.min_ra, dec).y;
            painter.setPen(kGrid);
            painter.drawLine(QPointF(p.left, y), QPointF(p.right, y));
            painter.setPen(Qt::black);
            painter.drawText(QRectF(p.left - 8 - 120, y - 20, 120, 40), Qt::AlignRight | Qt::AlignVCenter,
                             QString::fromStdString(format_dec_axis(dec)));
        }
        painter.setPen(kFrame);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(p.left, p.top, p.right - p.left, p.bottom - p.top));
    }

    stamp_points(picture_, p, ratio);

    QPainter painter(&picture_);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::black);
    painter.drawText(QRectF((p.left + p.right) / 2 - 300, H - 30 - 40, 600, 40), Qt::AlignHCenter | Qt::AlignBottom,
                     QStringLiteral("RA (0h at right, 24h at left)"));
    painter.save();
    painter.translate(12, (p.top + p.bottom) / 2);
    painter.rotate(-90);
    painter.drawText(QRectF(-100, -20, 200, 40), Qt::AlignCenter, QStringLiteral("DEC"));
    painter.restore();

    painter.setPen(kText);
    painter.drawText(QRectF(p.left, p.top - 4 - 40, W, 40), Qt::AlignLeft | Qt::AlignBottom,
                     QStringLiteral("%1 plotted results").arg(points_.size()));

    double x = p.left;
    for (const std::string& survey : points_.surveys()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(rgb(survey_colour(survey)));
        painter.drawEllipse(QRectF(x, H - 22, 8, 8));
        painter.setPen(kText);
        painter.drawText(QRectF(x + 14, H - 18 - 20, 400, 40), Qt::AlignLeft | Qt::AlignVCenter,
                         QString::fromStdString(survey));
        x += 72;
    }
    dirty_ = false;
}

void SkyChartCanvas::stamp_points(QImage& image, const PlotRect& p, double ratio) {
    points_in_view_ = 0;
    if (p.right < p.left || p.bottom < p.top) return;
    // The occupancy grid covers the device pixels of the plot, edges included.
    const int gx0 = static_cast<int>(std::floor(p.left * ratio)), gy0 = static_cast<int>(std::floor(p.top * ratio));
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
        const double x = p.right - (ra[i] - view_.min_ra) * sx;
        const double y = p.bottom - (dec[i] - view_.min_dec) * sy;
        if (!(x >= p.left && x <= p.right && y >= p.top && y <= p.bottom)) continue;
        const int gx = std::clamp(static_cast<int>(x * ratio) - gx0, 0, gw - 1);
        const int gy = std::clamp(static_cast<int>(y * ratio) - gy0, 0, gh - 1);
        occupancy_[static_cast<std::size_t>(gy) * static_cast<std::size_t>(gw) + static_cast<std::size_t>(gx)] =
            static_cast<std::uint16_t>(survey[i] + 1);
        ++in_view;
    }
    points_in_view_ = in_view;
    if (in_view == 0) return;

    // A disc of the point radius around a pixel's centre: the half-width of each of its rows.
    const double r = kPointRadius * ratio;
    const int reach = static_cast<int>(std::floor(r));
    std::vector<int> half(static_cast<std::size_t>(2 * reach + 1));
    for (int dy = -reach; dy <= reach; ++dy)
        half[static_cast<std::size_t>(dy + reach)] = static_cast<int>(std::floor(std::sqrt(r * r - dy * dy)));

    std::vector<QRgb> colours;
    for (const std::string& s : points_.surveys()) colours.push_back(0xFF000000u | survey_colour(s));
    // Neighbouring pixels of one colour form runs; each run is stamped as one span per disc
    // row, so a dense sky costs a few writes per pixel rather than a disc per point.
    const int iw = image.width(), ih = image.height();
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

SkyChartWindow::SkyChartWindow(ChartPoints points, QWidget* parent) : QWidget(parent, Qt::Window) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("RA/DEC chart"));
    resize(920, 640);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    canvas_ = new SkyChartCanvas(std::move(points), this);
    layout->addWidget(canvas_, 1);
    auto* hint = new QLabel(
        QStringLiteral("Drag to pan. Use mouse wheel to zoom. RA/DEC axes use sexagesimal labels."), this);
    hint->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(hint);
}

}  // namespace pelorn
