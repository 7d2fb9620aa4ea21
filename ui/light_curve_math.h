#pragma once
// The light curve's arithmetic without any widget: its view (time across, magnitude down
// so that brighter is up), the mapping between data and canvas, pan and zoom as on the
// sky chart, grid steps and labels, and the style of each band.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/object_history.h"
#include "ui/sky_chart_math.h"

namespace pelorn {

// Time in MJD (UTC) from `min_mjd` at the left to `max_mjd` at the right; magnitude from
// `bright` at the top to `faint` at the bottom.
struct LightCurveView {
    double min_mjd = 0, max_mjd = 1, bright = 0, faint = 1;
    friend bool operator==(const LightCurveView&, const LightCurveView&) = default;
};

ScreenPoint curve_to_screen(const LightCurveView& view, const PlotRect& plot, double mjd, double mag);
// The inverse: `ra` holds the MJD and `dec` the magnitude.
SkyPoint curve_from_screen(const LightCurveView& view, const PlotRect& plot, double x, double y);

// The view that shows all detections with a margin (a day and half a magnitude around a
// single one); detections without magnitude count for the time only.
LightCurveView fit_light_curve(const std::vector<Detection>& detections);
// Wheel zoom around (`mjd`, `mag`) with the sky chart's factors, and drag panning.
LightCurveView zoom_curve(const LightCurveView& view, double mjd, double mag, double factor);
LightCurveView pan_curve(const LightCurveView& pressed_view, SkyPoint press, SkyPoint now);

// A grid step for `span` days: minutes, hours and days on a clock-like ladder, then
// 1-2-5 steps of days.
double time_step_days(double span, int target_ticks = 6);
// A 1-2-5 step for `span` (magnitudes).
double linear_step(double span, int target_ticks = 6);
// Time tick labels: the date for steps of a day or more, else the date and time of day.
std::string format_time_axis(double mjd, double step_days);
// Magnitude tick label with as many decimals as the step needs.
std::string format_mag_axis(double mag, double step);

enum class MarkerShape : std::uint8_t { circle, square, diamond, triangle_up, triangle_down, plus, cross };
struct BandStyle {
    std::uint32_t colour;  // 0xRRGGBB
    MarkerShape marker;
};
// One colour and marker per band of each survey: ZTF g, r, i; LSST u, g, r, i, z, y;
// grey circles for anything else.
BandStyle band_style(std::string_view survey, std::string_view band);
// The legend's name of a band: "ZTF g", "LSST y", "ZTF ?" for an unknown band.
std::string band_label(std::string_view survey, std::string_view band);

}  // namespace pelorn
