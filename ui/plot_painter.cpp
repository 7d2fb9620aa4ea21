/*
 * Paints the parts around a plot's data: grid, frame, titles, count line and legend. Nothing here
 * converts data values, so ticks and the rectangle must arrive in canvas pixels. The functions
 * share no state except the painter, whose pen and brush they change without restoring. The left
 * edge from plot_left_for uses the same gaps as the label and title painting, so those numbers
 * must change together.
 */
#include "ui/plot_painter.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace pelorn {

QFont plot_label_font(const QFont& base) {
    QFont small = base;
    small.setPointSize(8);
    return small;
}

double plot_left_for(const QFont& base, const QString& widest_label, double least) {
    const int widest = QFontMetrics(plot_label_font(base)).horizontalAdvance(widest_label);
    // Summed from the plot outwards: the gap of 8, the label, then the title's centre at 12 plus
    // half its height, and 2 to spare. A label 40 wide and a font height of 16 give 8 + 40 + 12 +
    // 8 + 2 = 70, so a `least` of 60 yields 70 and one of 80 stays 80.
    return std::max(least, 8.0 + widest + 12 + QFontMetrics(base).height() / 2.0 + 2);
}

void paint_grid(QPainter& painter, const PlotRect& p, const std::vector<PlotTick>& vertical,
                const std::vector<PlotTick>& horizontal) {
    for (const PlotTick& t : vertical) {
        painter.setPen(PLOT_GRID);
        painter.drawLine(QPointF(t.at, p.top), QPointF(t.at, p.bottom));
        painter.setPen(Qt::black);
        painter.drawText(QRectF(t.at - 60, p.bottom + 18, 120, 40), Qt::AlignHCenter | Qt::AlignTop, t.label);
    }
    for (const PlotTick& t : horizontal) {
        painter.setPen(PLOT_GRID);
        painter.drawLine(QPointF(p.left, t.at), QPointF(p.right, t.at));
        painter.setPen(Qt::black);
        // The box ends 8 pixels left of the plot and is centred on the line, 20 pixels to either
        // side.
        painter.drawText(QRectF(p.left - 8 - 120, t.at - 20, 120, 40), Qt::AlignRight | Qt::AlignVCenter, t.label);
    }
    painter.setPen(PLOT_FRAME);
    // With a brush left over from earlier painting, drawRect would fill the plot and cover the
    // grid.
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(p.left, p.top, p.right - p.left, p.bottom - p.top));
}

void paint_titles(QPainter& painter, const PlotRect& p, double height, const QString& x_title, const QString& y_title,
                  const QString& count_text) {
    painter.setPen(Qt::black);
    painter.drawText(QRectF((p.left + p.right) / 2 - 300, height - 30 - 40, 600, 40),
                     Qt::AlignHCenter | Qt::AlignBottom, x_title);
    painter.save();
    // Once moved and turned, the origin is the title's centre, so the box's 300 pixels run along
    // the canvas height.
    painter.translate(12, (p.top + p.bottom) / 2);
    painter.rotate(-90);
    painter.drawText(QRectF(-150, -20, 300, 40), Qt::AlignCenter, y_title);
    painter.restore();
    painter.setPen(PLOT_TEXT);
    painter.drawText(QRectF(p.left, p.top - 4 - 40, std::max(p.right - p.left, 600.0), 40),
                     Qt::AlignLeft | Qt::AlignBottom, count_text);
}

void paint_legend(QPainter& painter, const PlotRect& p, double height, const std::vector<LegendEntry>& entries,
                  double step, const std::function<void(QPainter&, std::size_t, QPointF)>& draw_marker) {
    double x = p.left;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (draw_marker) {
            // The same centre as the plain circle below, whose box of 8 pixels starts at x and
            // height - 22.
            draw_marker(painter, i, QPointF(x + 4, height - 18));
        } else {
            painter.setPen(Qt::NoPen);
            painter.setBrush(entries[i].colour);
            painter.drawEllipse(QRectF(x, height - 22, 8, 8));
        }
        painter.setPen(PLOT_TEXT);
        painter.drawText(QRectF(x + 14, height - 18 - 20, 400, 40), Qt::AlignLeft | Qt::AlignVCenter, entries[i].text);
        x += step;
    }
}

}  // namespace pelorn
