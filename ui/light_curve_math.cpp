/*
 * Maps observation times and magnitudes to canvas positions and back, and works out the views,
 * grid steps and labels to draw with. Nothing is stored here: the caller keeps the view, starts
 * from a fitted one, and replaces it with the result of a zoom or pan. The step chosen for an axis
 * also goes to that axis's label function, which takes its precision from it.
 */
#include "ui/light_curve_math.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "model/value_format.h"

namespace pelorn {

namespace {

// Spans below these are widened: a view of zero width would divide by zero.
constexpr double kMinDays = 1e-6, kMinMag = 1e-4;

double span_at_least(double span, double least) { return std::max(span, least); }

}  // namespace

// Positions outside the view are not clamped. For a view of 0 to 10 days on a plot from x 100 to
// 600, day 2.5 lands at 100 + 0.25 * 500 = 225.
ScreenPoint curve_to_screen(const LightCurveView& v, const PlotRect& p, double mjd, double mag) {
    return {p.left + (mjd - v.min_mjd) / span_at_least(v.max_mjd - v.min_mjd, kMinDays) * (p.right - p.left),
            p.top + (mag - v.bright) / span_at_least(v.faint - v.bright, kMinMag) * (p.bottom - p.top)};
}

SkyPoint curve_from_screen(const LightCurveView& v, const PlotRect& p, double x, double y) {
    // A plot narrower than one pixel counts as one pixel, which avoids a division by zero.
    const double w = std::max(p.right - p.left, 1.0), h = std::max(p.bottom - p.top, 1.0);
    return {v.min_mjd + (x - p.left) / w * (v.max_mjd - v.min_mjd), v.bright + (y - p.top) / h * (v.faint - v.bright)};
}

LightCurveView fit_light_curve(const std::vector<Detection>& detections) {
    // The reversed infinities mark an empty range: if no finite value arrives, the checks below
    // fail and a fixed centre is used.
    double t0 = INFINITY, t1 = -INFINITY, m0 = INFINITY, m1 = -INFINITY;
    for (const Detection& d : detections) {
        if (!std::isfinite(d.mjd)) continue;
        t0 = std::min(t0, d.mjd);
        t1 = std::max(t1, d.mjd);
        if (!std::isfinite(d.mag)) continue;
        // An error that is not finite, or is 5 or more, does not stretch the range; the magnitude
        // itself still counts.
        const double e = std::isfinite(d.mag_err) && d.mag_err < 5 ? d.mag_err : 0.0;
        m0 = std::min(m0, d.mag - e);
        m1 = std::max(m1, d.mag + e);
    }
    if (!(t0 <= t1)) t0 = t1 = 60000;
    if (!(m0 <= m1)) m0 = m1 = 20;
    // Times 60000 to 60010 get a margin of 0.5 days on both sides; a single time gets a whole day.
    const double dt = t1 - t0 > 1e-3 ? (t1 - t0) * 0.05 : 1.0;
    const double dm = m1 - m0 > 0.05 ? (m1 - m0) * 0.08 : 0.5;
    return {t0 - dt, t1 + dt, m0 - dm, m1 + dm};
}

LightCurveView zoom_curve(const LightCurveView& v, double mjd, double mag, double factor) {
    // Each edge keeps `factor` times its distance from the fixed point: 0 to 10 around 4 with
    // factor 0.5 becomes 2 to 7.
    LightCurveView out{mjd + (v.min_mjd - mjd) * factor, mjd + (v.max_mjd - mjd) * factor,
                       mag + (v.bright - mag) * factor, mag + (v.faint - mag) * factor};
    if (out.max_mjd - out.min_mjd < kMinDays || out.faint - out.bright < kMinMag) return v;
    return out;
}

LightCurveView pan_curve(const LightCurveView& pressed, SkyPoint press, SkyPoint now) {
    const double dt = press.ra - now.ra, dm = press.dec - now.dec;
    return {pressed.min_mjd + dt, pressed.max_mjd + dt, pressed.bright + dm, pressed.faint + dm};
}

double linear_step(double span, int target_ticks) {
    if (!(span > 0) || !std::isfinite(span)) return 1;
    // Span 3 with 6 ticks gives raw 0.5 and power 0.1; 0.1 and 0.2 are too small even with the 1.5
    // tolerance, so the step is 0.5.
    const double raw = span / std::max(target_ticks, 1);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (raw <= m * power * 1.5) return m * power;
    return 10 * power;
}

double time_step_days(double span, int target_ticks) {
    static constexpr double kLadder[] = {1.0 / 1440, 5.0 / 1440, 15.0 / 1440, 30.0 / 1440, 1.0 / 24, 3.0 / 24,
                                         6.0 / 24,   12.0 / 24,  1,           2,           5,          10};
    if (!(span > 0) || !std::isfinite(span)) return 1;
    const double raw = span / std::max(target_ticks, 1);
    if (raw > 15) return std::max(linear_step(span, target_ticks), 10.0);
    // The nearest rung wins, the shorter one on a tie: one day over 6 ticks is 4 hours, which
    // picks 3 hours.
    double best = kLadder[0];
    for (double s : kLadder)
        if (std::fabs(s - raw) < std::fabs(best - raw)) best = s;
    return best;
}

std::string format_time_axis(double mjd, double step_days) {
    const std::string text = display_time_from_mjd(mjd);  // "YYYY-MM-DD HH:MM:SS UTC"
    if (text.size() < 16) return text;
    if (step_days >= 1 - 1e-9) return text.substr(0, 10);
    return text.substr(5, 11);  // "MM-DD HH:MM"
}

std::string format_mag_axis(double mag, double step) {
    // Step 0.05 needs two decimals, since 0.05 and 0.5 are below 1 and 5 is not.
    int decimals = 0;
    while (decimals < 4 && step * std::pow(10.0, decimals) < 1 - 1e-9) ++decimals;
    // Adding zero turns a negative zero into a plain one.
    return format_fixed(mag + 0.0, decimals);
}

BandStyle band_style(std::string_view survey, std::string_view band) {
    struct Entry {
        std::string_view survey, band;
        BandStyle style;
    };
    static constexpr Entry kStyles[] = {
        {"ZTF", "g", {0x2ca02c, MarkerShape::circle}},         {"ZTF", "r", {0xd62728, MarkerShape::square}},
        {"ZTF", "i", {0xc7a000, MarkerShape::diamond}},        {"LSST", "u", {0x7b3294, MarkerShape::cross}},
        {"LSST", "g", {0x1a7f5a, MarkerShape::triangle_up}},   {"LSST", "r", {0xb2182b, MarkerShape::triangle_down}},
        {"LSST", "i", {0xf46d00, MarkerShape::plus}},          {"LSST", "z", {0x8c510a, MarkerShape::square}},
        {"LSST", "y", {0x404040, MarkerShape::diamond}},
    };
    for (const Entry& e : kStyles)
        if (e.survey == survey && e.band == band) return e.style;
    return {0x888888, MarkerShape::circle};
}

std::string band_label(std::string_view survey, std::string_view band) {
    return std::string(survey) + " " + (band.empty() ? std::string("?") : std::string(band));
}

}  // namespace pelorn
