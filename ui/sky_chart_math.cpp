/*
 * Maps between sky degrees and canvas pixels, keeps the view within the sky, and supplies grid
 * values, labels and row positions. Drawing goes from plot_rect through to_screen, pointer input
 * back through from_screen into zoom_view or pan_view. Both of these end in clamp_view, which
 * guarantees the non-zero spans that to_screen divides by. The functions keep no state and return
 * new values.
 */
#include "ui/sky_chart_math.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "model/text_match.h"
#include "model/value.h"
#include "model/value_format.h"

namespace pelorn {

// An 800 x 600 canvas with left 70 gives x 70..765 and y 20..525. On a tiny canvas right can fall
// below left.
PlotRect plot_rect(int width, int height, double left) {
    const double w = std::max(width, 1), h = std::max(height, 1);
    return {left, w - 35, 20, h - 75};
}

namespace {
// At least one pixel, so from_screen can divide even when the margins leave no plot.
double extent(double a, double b) { return std::max(b - a, 1.0); }
}  // namespace

// RA is taken off the right edge, which makes it grow leftwards: in the whole-sky view on a plot
// from 70 to 765, RA 90 lands at 765 - 0.25 * 695 = 591.25.
ScreenPoint to_screen(const ChartView& v, const PlotRect& p, double ra, double dec) {
    return {p.right - (ra - v.min_ra) / (v.max_ra - v.min_ra) * (p.right - p.left),
            p.bottom - (dec - v.min_dec) / (v.max_dec - v.min_dec) * (p.bottom - p.top)};
}

// The inverse of to_screen. Nothing is clamped, so a pointer outside the plot gives a position
// outside the view.
SkyPoint from_screen(const ChartView& v, const PlotRect& p, double x, double y) {
    return {v.min_ra + (p.right - x) / extent(p.left, p.right) * (v.max_ra - v.min_ra),
            v.min_dec + (p.bottom - y) / extent(p.top, p.bottom) * (v.max_dec - v.min_dec)};
}

namespace {

// One axis of clamp_view: [lo, hi] kept inside [floor, ceil].
void clamp_axis(double& lo, double& hi, double floor, double ceil) {
    const double full = ceil - floor;
    double span = hi - lo;
    if (!(span >= CHART_MIN_SPAN)) {  // also NaN
        // Reversed limits keep their centre; when the sum is not finite, the middle of the axis is
        // used.
        const double centre = std::isfinite(lo + hi) ? (lo + hi) / 2 : (floor + ceil) / 2;
        lo = centre - CHART_MIN_SPAN / 2;
        hi = centre + CHART_MIN_SPAN / 2;
    }
    // Capping the span at the full axis keeps the shifts below from crossing the opposite edge: RA
    // 350..380 becomes 330..360, and -20..400 becomes 0..360.
    span = std::clamp(hi - lo, CHART_MIN_SPAN, full);
    if (lo < floor) {
        lo = floor;
        hi = floor + span;
    }
    if (hi > ceil) {
        lo = ceil - span;
        hi = ceil;
    }
}

}  // namespace

ChartView clamp_view(ChartView view) {
    clamp_axis(view.min_ra, view.max_ra, 0, 360);
    clamp_axis(view.min_dec, view.max_dec, -90, 90);
    return view;
}

// The anchor keeps its place on screen unless clamping shifts the view: RA 100..200 around 150 by
// 0.85 gives 107.5..192.5.
ChartView zoom_view(const ChartView& v, double ra, double dec, double factor) {
    return clamp_view({ra + (v.min_ra - ra) * factor, ra + (v.max_ra - ra) * factor,
                       dec + (v.min_dec - dec) * factor, dec + (v.max_dec - dec) * factor});
}

ChartView pan_view(const ChartView& pressed, SkyPoint press, SkyPoint now) {
    const double dra = press.ra - now.ra, ddec = press.dec - now.dec;
    return clamp_view({pressed.min_ra + dra, pressed.max_ra + dra, pressed.min_dec + ddec, pressed.max_dec + ddec});
}

double _nice_step(double span, int target_ticks) {
    if (!(span > 0)) return 1;
    static constexpr std::array<double, 16> kLadder{1.0 / 240, 1.0 / 120, 1.0 / 60, 1.0 / 30, 1.0 / 12, 0.25, 0.5, 1,
                                                    2,         5,         10,        15,        30,        45,   60,  90};
    const double raw = span / std::max(target_ticks, 1);
    // The ladder ascends and the comparison is strict, so a tie keeps the smaller rung. A span of
    // 20 with 6 ticks asks for 3.33 and gets 2.
    double best = kLadder[0];
    for (double rung : kLadder)
        if (std::fabs(rung - raw) < std::fabs(best - raw)) best = rung;
    return best;
}

std::vector<double> grid_values(double min, double max, double step) {
    std::vector<double> out;
    if (!(step > 0) || !std::isfinite(min) || !std::isfinite(max)) return out;
    for (double k = std::ceil(min / step);; ++k) {
        const double v = k * step + 0.0;  // + 0.0: no "-00" label for a negative zero
        // The count bounds the loop when the step is tiny against the range.
        if (v > max + 1e-9 || out.size() > 10000) break;
        // ceil(min / step) may land a hair below min through rounding; the next one counts.
        if (v < min - 1e-9) continue;
        out.push_back(v);
    }
    return out;
}

std::string format_ra_axis(double degrees) {
    const double hours = degrees / 15;
    const double whole = std::nearbyint(hours);
    char buf[32];
    if (std::fabs(hours - whole) < 1e-7) {
        std::snprintf(buf, sizeof buf, "%02.0fh", whole);
    } else {
        // The total is rounded before it is split, so 1.9999 hours become 120 minutes and "02:00",
        // not "01:60".
        const double minutes = std::nearbyint(hours * 60);  // ties to even, as set by default
        std::snprintf(buf, sizeof buf, "%02.0f:%02.0f", std::floor(minutes / 60), std::fmod(minutes, 60));
    }
    return buf;
}

std::string format_dec_axis(double degrees) { return _format_dec(Value::real(degrees)); }

std::optional<SkyPoint> _parse_row_ra_dec(std::string_view ra_text, std::string_view dec_text) {
    const std::optional<double> ra = _ra_to_deg(Value::text(ra_text));
    if (!ra || !std::isfinite(*ra)) return std::nullopt;
    const std::optional<double> dec = _dec_to_deg(Value::text(dec_text));
    if (!dec || !std::isfinite(*dec)) return std::nullopt;
    // fmod keeps the sign, so -10 needs the added turn to become 350. A tiny negative value plus
    // 360 can round to exactly 360, which the last test folds to 0.
    double r = std::fmod(*ra, 360.0);
    if (r < 0) r += 360;
    if (r >= 360) r = 0;
    return SkyPoint{r, *dec};
}

// The match is exact and case-sensitive, so it expects the capitals that chart_survey_name gives.
std::uint32_t survey_colour(std::string_view survey) {
    if (survey == "LSST") return 0x1f77b4;
    if (survey == "ZTF") return 0xff7f0e;
    return 0x666666;
}

std::string chart_survey_name(std::string_view survey) {
    return to_upper_ascii(survey.empty() ? std::string_view("unknown") : survey);
}

}  // namespace pelorn
