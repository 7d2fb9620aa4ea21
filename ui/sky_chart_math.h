#pragma once
// The sky chart's arithmetic without any widget: the view and its limits, the mapping
// between sky and canvas, the grid steps and the axis labels. The chart window only
// paints what these give, so tests check the chart's geometry as tables of numbers.
//
// The chart is an equirectangular RA/Dec plot: RA grows to the left (0 at the right
// edge of the whole sky, 360 at the left), Dec grows upwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorn {

// The part of the sky shown, in degrees; always inside RA 0..360 and Dec -90..90 once
// clamped.
struct ChartView {
    double min_ra = 0, max_ra = 360, min_dec = -90, max_dec = 90;
    friend bool operator==(const ChartView&, const ChartView&) = default;
};

// Where the plot sits in a canvas of `width` x `height` pixels (each taken as at least 1):
// room for the Dec labels and title on the left (`left` pixels; more when the labels' font
// needs it), the RA labels, axis title and legend below.
struct PlotRect {
    double left = 0, right = 0, top = 0, bottom = 0;
};
inline constexpr double CHART_PLOT_LEFT = 70;
PlotRect plot_rect(int width, int height, double left = CHART_PLOT_LEFT);

struct ScreenPoint {
    double x = 0, y = 0;
};
struct SkyPoint {
    double ra = 0, dec = 0;
};

ScreenPoint to_screen(const ChartView& view, const PlotRect& plot, double ra, double dec);
SkyPoint from_screen(const ChartView& view, const PlotRect& plot, double x, double y);

// Spans below this are widened around their centre: zooming in has no practical limit,
// but a view of zero width would make the projection divide by zero.
inline constexpr double CHART_MIN_SPAN = 1e-6;

// Moves a view that crossed the sky's edges back inside, keeping its span where it fits
// (a view narrower than a degree keeps its width rather than jumping wider).
ChartView clamp_view(ChartView view);

// Zoom around the sky position (`ra`, `dec`): every limit moves towards it by `factor`.
// A wheel turned away from the user zooms in (0.85), otherwise out (1.18). Clamped.
inline constexpr double CHART_ZOOM_IN = 0.85;
inline constexpr double CHART_ZOOM_OUT = 1.18;
ChartView zoom_view(const ChartView& view, double ra, double dec, double factor);
// Drag: the view at the press shifted by the sky distance from the current pointer
// position back to the press position (both read in the current view). Clamped.
ChartView pan_view(const ChartView& pressed_view, SkyPoint press, SkyPoint now);

// A grid step in degrees for `span`: the rung of the ladder (1/240 degree up to 90) nearest
// to span / ticks; on a tie the smaller step.
double _nice_step(double span, int target_ticks = 6);
// The grid values from the first multiple of `step` at or above `min` up to `max` (with a
// little tolerance), computed as whole multiples so they do not drift.
std::vector<double> grid_values(double min, double max, double step);

// RA axis label: whole hours as "04h", otherwise hours and minutes as "07:30".
std::string format_ra_axis(double degrees);
// Dec axis label: sign, degrees, minutes and seconds ("+30:00:00", "-90:00:00").
std::string format_dec_axis(double degrees);

// A row's sky position from its RA and Dec texts (sexagesimal or decimal degrees);
// RA brought into 0..360. Nothing when either does not read.
std::optional<SkyPoint> _parse_row_ra_dec(std::string_view ra, std::string_view dec);

// Survey colours as 0xRRGGBB: LSST blue, ZTF orange, any other grey.
std::uint32_t survey_colour(std::string_view survey);
// The survey a row is drawn under: its survey text in capitals, UNKNOWN when empty.
std::string chart_survey_name(std::string_view survey);

}  // namespace pelorn
