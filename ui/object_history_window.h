#pragma once
// Object history: every detection of one asteroid or comet in the results table, as a
// list and a light curve, with the earlier detections the selected row's alert carries,
// following the table as new rows of the object arrive.

#include <QImage>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/object_history.h"
#include "ui/light_curve_math.h"
#include "ui/results_model.h"
#include "ui/sky_chart_window.h"

class QLabel;
class QTableView;

namespace pelorn {

class ResultsTable;

// The row of a detection whose table row is gone with an emptied table.
inline constexpr std::uint32_t NO_TABLE_ROW = 0xFFFFFFFFu;

// The table's rows of the object `key`, in time order (rows without an observed time are
// left out).
std::vector<Detection> table_detections_of(const ResultsModel& model, const std::string& key);

// The light curve: magnitude against time, brighter up, one colour and marker per band,
// error bars, hollow markers for the alert's history and light ones for forced photometry.
class LightCurveCanvas : public QWidget {
    Q_OBJECT
public:
    explicit LightCurveCanvas(QWidget* parent = nullptr);

    // All detections, any order; the view is fitted to them.
    void set_detections(std::vector<Detection> detections);
    // One more detection; the view stays unless it showed everything before.
    void add_detection(const Detection& detection);
    const std::vector<Detection>& detections() const { return detections_; }
    const LightCurveView& view() const { return view_; }
    void set_view(const LightCurveView& view);
    void set_highlighted_row(std::optional<std::uint32_t> row);
    // The table was emptied: the detections stay, but no longer point at rows.
    void detach_rows();
    // Rows deleted from the table: their detections go.
    void remove_rows_if(const std::function<bool(std::uint32_t)>& gone);
    PlotRect plot() const { return plot_rect(width(), height(), plot_left_); }
    std::size_t paint_count() const { return paint_count_; }

    // The detection nearest to a canvas position within a few pixels, or -1.
    int detection_at(QPointF pos, bool table_only = false) const;
    QString tooltip_text(const Detection& d) const;

    // The handlers, by pointer position in the canvas.
    void on_press(QPointF pos);
    void on_drag(QPointF pos);
    void on_release(QPointF pos);
    void on_wheel(QPointF pos, int angle_y);

signals:
    // A table detection was clicked.
    void row_clicked(std::uint32_t row);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct Series {
        std::string survey, band;
        BandStyle style;
    };
    std::size_t series_of(const Detection& d);
    const QImage& sprite(std::size_t series, DetectionKind kind, double ratio);

    std::vector<Detection> detections_;
    std::vector<std::size_t> series_index_;  // per detection
    std::vector<Series> series_;
    std::vector<QImage> sprites_;  // per series and kind, at sprite_ratio_
    double sprite_ratio_ = 0;
    LightCurveView view_;
    bool fitted_ = true;  // the view still shows all detections as fitted
    double plot_left_ = 70;
    struct Press {
        QPointF pos;
        LightCurveView view;
    };
    std::optional<Press> press_;
    bool dragged_ = false;
    std::optional<std::uint32_t> highlighted_row_;
    std::size_t paint_count_ = 0;
};

class ObjectHistoryWindow : public QWidget {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(std::uint32_t)> select_row;  // select a row in the main table
        std::function<void(const std::string&)> log;
        std::function<void(const ObjectTrack&)> show_track;  // opens the chart with the track
    };
    // The history of the object of `row` (a row id of `table`); its alert's history is
    // read from that row's payload.
    ObjectHistoryWindow(ResultsTable& table, std::uint32_t row, Hooks hooks, QWidget* parent = nullptr);

    const std::string& object_key() const { return key_; }
    LightCurveCanvas* curve() const { return curve_; }
    QTableView* list() const { return list_; }
    // The table detections listed, in time order.
    const std::vector<Detection>& table_detections() const;
    // Positions of the table detections in time order, for the chart.
    ObjectTrack track() const;

private:
    void on_rows_inserted(int first, int last);
    void on_rows_removed();
    void update_summary();

    ResultsTable& table_;
    std::string key_;
    Hooks hooks_;
    LightCurveCanvas* curve_ = nullptr;
    QTableView* list_ = nullptr;
    QLabel* summary_ = nullptr;
    class DetectionListModel* list_model_ = nullptr;
    std::size_t history_count_ = 0, forced_count_ = 0;
};

}  // namespace pelorn
