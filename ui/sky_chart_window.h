#pragma once
// The sky chart: the RA/Dec positions of the table's rows at the moment it opens, coloured
// by survey, with panning by drag and zooming by wheel around the pointer.
//
// A million points must stay fluid, so the canvas never draws one shape per point: it
// projects all points into a per-pixel occupancy grid (the last point on a pixel wins)
// and stamps a small disc per occupied pixel straight into a picture, which it keeps
// until the view or the size changes.

#include <QImage>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/sky_chart_math.h"

class QCheckBox;
class QLabel;
class QPainter;

namespace pelorn {

class ResultsTable;

// The chart's snapshot of the table: positions and a survey per point.
class ChartPoints {
public:
    void add(SkyPoint p, const std::string& survey);
    // Orders the surveys alphabetically (the legend's order); call once after the last add.
    void finish();

    std::size_t size() const { return ra_.size(); }
    bool empty() const { return ra_.empty(); }
    const std::vector<double>& ra() const { return ra_; }
    const std::vector<double>& dec() const { return dec_; }
    const std::vector<std::uint16_t>& survey_index() const { return survey_; }
    const std::vector<std::string>& surveys() const { return surveys_; }

private:
    std::vector<double> ra_, dec_;
    std::vector<std::uint16_t> survey_;
    std::vector<std::string> surveys_;
};

// The rows of the table, top to bottom in its current order, that have RA and Dec.
ChartPoints chart_points_from_table(const ResultsTable& table);

class SkyChartCanvas : public QWidget {
    Q_OBJECT
public:
    explicit SkyChartCanvas(ChartPoints points, QWidget* parent = nullptr);

    const ChartPoints& points() const { return points_; }
    const ChartView& view() const { return view_; }
    void set_view(const ChartView& view);
    // Draws the picture again at the next paint (measurements; the view and the size do it
    // themselves).
    void invalidate();
    PlotRect plot() const { return plot_rect(width(), height(), plot_left_); }
    std::size_t paint_count() const { return paint_count_; }
    // How many points the last paint placed inside the plot.
    std::size_t points_in_view() const { return points_in_view_; }

    // An object's detections in time order, drawn joined over the points while shown.
    void set_track(std::vector<SkyPoint> track);
    void set_track_shown(bool shown);
    const std::vector<SkyPoint>& track() const { return track_; }
    bool track_shown() const { return track_shown_; }

    // The handlers, by pointer position in the canvas.
    void on_press(QPointF pos);
    void on_drag(QPointF pos);
    // One zoom step per wheel event: in when `angle_y` > 0, out when < 0, nothing at 0.
    void on_wheel(QPointF pos, int angle_y);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void draw();
    void stamp_points(QImage& image, const PlotRect& plot, double ratio);
    void paint_track(QPainter& painter, const PlotRect& plot);

    ChartPoints points_;
    ChartView view_;
    double plot_left_ = CHART_PLOT_LEFT;
    struct Press {
        QPointF pos;
        ChartView view;
    };
    std::optional<Press> press_;
    QImage picture_;       // the chart as last drawn
    bool dirty_ = true;    // the picture no longer shows the view or the size
    std::vector<std::uint16_t> occupancy_;  // per plot pixel: 1 + survey index, 0 empty
    std::size_t paint_count_ = 0;
    std::size_t points_in_view_ = 0;
    std::vector<SkyPoint> track_;
    bool track_shown_ = false;
};

// The track of one object: its name and its detections' positions in time order.
struct ObjectTrack {
    std::string object;
    std::vector<SkyPoint> points;
};
// Gives the track of the object the user has selected, or nothing when there is none.
using TrackSource = std::function<std::optional<ObjectTrack>()>;

class SkyChartWindow : public QWidget {
    Q_OBJECT
public:
    // An independent window (deleted when closed) over `parent`.
    // With a track source, "Show track" draws the selected object's track.
    explicit SkyChartWindow(ChartPoints points, QWidget* parent = nullptr, TrackSource track_source = {});
    SkyChartCanvas* canvas() const { return canvas_; }
    QCheckBox* track_box() const { return track_box_; }
    // Shows this track, ticks "Show track" and moves the view onto it.
    void show_track(const ObjectTrack& track);

private:
    void on_track_toggled(bool on);

    SkyChartCanvas* canvas_ = nullptr;
    QLabel* hint_ = nullptr;
    QCheckBox* track_box_ = nullptr;
    TrackSource track_source_;
};

}  // namespace pelorn
