#pragma once
// The painting both plots share, the sky chart and the light curve: grid lines with their
// labels and the frame, the axis titles, the count line and the legend, in one look.

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "ui/sky_chart_math.h"

class QPainter;

namespace pelorn {

inline const QColor PLOT_GRID(0xe6, 0xe6, 0xe6);
inline const QColor PLOT_FRAME(0x44, 0x44, 0x44);
inline const QColor PLOT_TEXT(0x33, 0x33, 0x33);

inline QColor plot_rgb(std::uint32_t c) { return QColor::fromRgb(static_cast<QRgb>(0xFF000000u | c)); }

// The tick labels' font: the widget's font at 8 points.
QFont plot_label_font(const QFont& base);
// The plot's left edge that keeps the widest y label (8 pixels left of the plot) clear of
// the upright y title centred 12 pixels from the canvas edge; at least `least`.
double plot_left_for(const QFont& base, const QString& widest_label, double least);

// A grid line at canvas coordinate `at` with its label.
struct PlotTick {
    double at = 0;
    QString label;
};
// Vertical lines (labels below the plot) and horizontal lines (labels left of it), then
// the frame over the lines that run along it. Uses the painter's font for the labels.
void paint_grid(QPainter& painter, const PlotRect& plot, const std::vector<PlotTick>& vertical,
                const std::vector<PlotTick>& horizontal);
// The x title centred under the plot, 30 pixels above the canvas bottom `height`; the y
// title upright beside it; the count line above the plot's top left corner.
void paint_titles(QPainter& painter, const PlotRect& plot, double height, const QString& x_title,
                  const QString& y_title, const QString& count_text);

// A legend entry: a filled circle of `colour` unless the legend is given its own marker.
struct LegendEntry {
    QColor colour;
    QString text;
};
// Along the canvas bottom, from the plot's left edge, `step` pixels per entry. When
// `draw_marker` is given, it paints entry i's marker centred at the point.
void paint_legend(QPainter& painter, const PlotRect& plot, double height, const std::vector<LegendEntry>& entries,
                  double step = 72, const std::function<void(QPainter&, std::size_t, QPointF)>& draw_marker = {});

}  // namespace pelorn
