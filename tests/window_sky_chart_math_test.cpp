// The sky chart's arithmetic: grid steps, axis labels, the mapping between sky and
// canvas, and the view limits under zoom and pan.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ui/sky_chart_math.h"

namespace pelorn {
namespace {

TEST(SkyChartMath, NiceStepTakesTheNearestRungAndTheSmallerOnATie) {
    struct Case {
        double span;
        double step;
    };
    const std::vector<Case> cases{
        {360, 60}, {180, 30},          {45, 5},  // raw 7.5: as far from 5 as from 10
        {0, 1},    {-3, 1},            {90, 15}, {1e-9, 1.0 / 240}, {1e6, 90},
        {2.25, 0.25},  // raw 0.375: a tie between 0.25 and 0.5
        {3, 0.5},      {1, 1.0 / 12},  // raw 1/6: a tie between 1/12 and 0.25
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(_nice_step(c.span), c.step) << "span " << c.span;
    EXPECT_DOUBLE_EQ(_nice_step(12, 0), 10);  // target ticks taken as at least 1
}

TEST(SkyChartMath, WholeSkyGridRunsFrom00hAtTheRightTo24hAtTheLeft) {
    const ChartView sky;
    const PlotRect plot = plot_rect(920, 600);
    std::vector<std::string> ra_labels;
    std::vector<double> xs;
    for (double ra : grid_values(sky.min_ra, sky.max_ra, _nice_step(sky.max_ra - sky.min_ra))) {
        ra_labels.push_back(format_ra_axis(ra));
        xs.push_back(to_screen(sky, plot, ra, 0).x);
    }
    EXPECT_EQ(ra_labels, (std::vector<std::string>{"00h", "04h", "08h", "12h", "16h", "20h", "24h"}));
    EXPECT_DOUBLE_EQ(xs.front(), plot.right);
    EXPECT_DOUBLE_EQ(xs.back(), plot.left);

    std::vector<std::string> dec_labels;
    for (double dec : grid_values(sky.min_dec, sky.max_dec, _nice_step(sky.max_dec - sky.min_dec)))
        dec_labels.push_back(format_dec_axis(dec));
    EXPECT_EQ(dec_labels, (std::vector<std::string>{"-90:00:00", "-60:00:00", "-30:00:00", "+00:00:00", "+30:00:00",
                                                    "+60:00:00", "+90:00:00"}));
    EXPECT_DOUBLE_EQ(to_screen(sky, plot, 0, -90).y, plot.bottom);
    EXPECT_DOUBLE_EQ(to_screen(sky, plot, 0, 90).y, plot.top);
}

TEST(SkyChartMath, GridValuesStartAtTheFirstMultipleInsideTheView) {
    EXPECT_EQ(grid_values(-10.5, 1, 5), (std::vector<double>{-10, -5, 0}));
    EXPECT_EQ(grid_values(0.3, 0.9, 0.25), (std::vector<double>{0.5, 0.75}));
    EXPECT_TRUE(grid_values(0.3, 0.4, 0.25).empty());
    // A whole multiple just past the end by rounding still counts.
    EXPECT_EQ(grid_values(0, 0.75 - 1e-12, 0.25).size(), 4u);
    // Negative zero is not printed as "-00".
    for (double v : grid_values(-0.3, 0.3, 0.5)) EXPECT_EQ(format_dec_axis(v), "+00:00:00");
}

TEST(SkyChartMath, RaAxisLabels) {
    struct Case {
        double degrees;
        const char* label;
    };
    const std::vector<Case> cases{
        {0, "00h"},        {60, "04h"},       {360, "24h"},      {112.5, "07:30"},
        {15 + 1e-7, "01h"},  // within 1e-7 hours of a whole hour
        {0.125, "00:00"},  // 0.5 minutes: halves go to the even minute
        {0.375, "00:02"},  // 1.5 minutes
        {14.999, "01:00"}, {1.0 / 240, "00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_ra_axis(c.degrees), c.label) << c.degrees;
}

TEST(SkyChartMath, ScreenMappingAndItsInverse) {
    const PlotRect plot = plot_rect(920, 620);
    EXPECT_DOUBLE_EQ(plot.left, 70);
    EXPECT_DOUBLE_EQ(plot.right, 885);
    EXPECT_DOUBLE_EQ(plot.top, 20);
    EXPECT_DOUBLE_EQ(plot.bottom, 545);

    // RA 12:00:00.0, Dec +00:00:00 is the centre of the whole sky.
    const auto centre = _parse_row_ra_dec("12:00:00.0", "+00:00:00");
    ASSERT_TRUE(centre);
    const ScreenPoint s = to_screen(ChartView{}, plot, centre->ra, centre->dec);
    EXPECT_DOUBLE_EQ(s.x, (plot.left + plot.right) / 2);
    EXPECT_DOUBLE_EQ(s.y, (plot.top + plot.bottom) / 2);

    const ChartView zoomed{10, 40, -5, 25};
    const ScreenPoint z = to_screen(zoomed, plot, 17.25, 3.5);
    const SkyPoint back = from_screen(zoomed, plot, z.x, z.y);
    EXPECT_NEAR(back.ra, 17.25, 1e-9);
    EXPECT_NEAR(back.dec, 3.5, 1e-9);

    // A canvas smaller than the margins still maps without dividing by zero.
    const PlotRect tiny = plot_rect(0, 0);
    const SkyPoint p = from_screen(ChartView{}, tiny, 0, 0);
    EXPECT_TRUE(std::isfinite(p.ra) && std::isfinite(p.dec));
}

TEST(SkyChartMath, RowPositionsReadSexagesimalTextsAndWrapRa) {
    struct Case {
        const char* ra;
        const char* dec;
        bool ok;
        double ra_deg, dec_deg;
    };
    const std::vector<Case> cases{
        {"17:48:00.2", "-05:51:48", true, 267.00083333333333, -5.8633333333333333},
        {"24:00:00.0", "+10:00:00", true, 0, 10},
        {"25:00:00", "+00:30:00", true, 15, 0.5},
        {"", "+10:00:00", false, 0, 0},
        {"12:00:00", "", false, 0, 0},
        {"abc", "+10:00:00", false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto p = _parse_row_ra_dec(c.ra, c.dec);
        ASSERT_EQ(p.has_value(), c.ok) << c.ra << " " << c.dec;
        if (!p) continue;
        EXPECT_NEAR(p->ra, c.ra_deg, 1e-9) << c.ra;
        EXPECT_NEAR(p->dec, c.dec_deg, 1e-9) << c.dec;
        EXPECT_GE(p->ra, 0);
        EXPECT_LT(p->ra, 360);
    }
}

TEST(SkyChartMath, ZoomKeepsThePointUnderThePointerAndStaysInsideTheSky) {
    const PlotRect plot = plot_rect(920, 620);
    // Zooming out from the whole sky leaves the whole sky.
    EXPECT_EQ(zoom_view(ChartView{}, 100, 20, CHART_ZOOM_OUT), ChartView{});

    // Zooming in around a point in the middle keeps it where it is on the canvas.
    const ChartView in = zoom_view(ChartView{}, 200, 10, CHART_ZOOM_IN);
    EXPECT_NEAR(in.max_ra - in.min_ra, 360 * 0.85, 1e-9);
    const ScreenPoint before = to_screen(ChartView{}, plot, 200, 10), after = to_screen(in, plot, 200, 10);
    EXPECT_NEAR(before.x, after.x, 1e-9);
    EXPECT_NEAR(before.y, after.y, 1e-9);

    // Near RA 0 and the poles the view stays inside, whatever the number of steps.
    ChartView v;
    for (int i = 0; i < 40; ++i) {
        v = zoom_view(v, 0.5, 89.9, CHART_ZOOM_IN);
        ASSERT_GE(v.min_ra, 0);
        ASSERT_LE(v.max_dec, 90);
    }
    // No lower limit in practice, but never a span below the floor.
    for (int i = 0; i < 400; ++i) v = zoom_view(v, v.min_ra, v.min_dec, CHART_ZOOM_IN);
    EXPECT_GE(v.max_ra - v.min_ra, CHART_MIN_SPAN * 0.999);
    EXPECT_GE(v.max_dec - v.min_dec, CHART_MIN_SPAN * 0.999);
    EXPECT_LE(v.max_ra - v.min_ra, 1e-5);
    // The smallest grid step keeps a tiny view to a few grid lines.
    EXPECT_LE(grid_values(v.min_ra, v.max_ra, _nice_step(v.max_ra - v.min_ra)).size(), 1u);
}

TEST(SkyChartMath, PanStopsAtTheEdgesWithTheSpanUnchanged) {
    struct Case {
        ChartView pressed;
        double dra, ddec;  // press minus current, in degrees
        ChartView expected;
    };
    const std::vector<Case> cases{
        {{10, 40, -5, 25}, -20, 0, {0, 30, -5, 25}},            // towards RA 0
        {{300, 350, 0, 20}, 30, 0, {310, 360, 0, 20}},          // towards RA 360
        {{10, 40, -80, -50}, 0, -30, {10, 40, -90, -60}},       // towards the south pole
        {{10, 40, 50, 80}, 0, 25, {10, 40, 60, 90}},            // towards the north pole
        {{0.2, 0.7, 1, 1.25}, -1, 0, {0, 0.5, 1, 1.25}},        // narrower than a degree: kept
        {{100, 110, 0, 10}, 5, 5, {105, 115, 5, 15}},           // inside: moved as dragged
    };
    for (const Case& c : cases) {
        const ChartView v = pan_view(c.pressed, {c.dra, c.ddec}, {0, 0});
        EXPECT_NEAR(v.min_ra, c.expected.min_ra, 1e-9);
        EXPECT_NEAR(v.max_ra, c.expected.max_ra, 1e-9);
        EXPECT_NEAR(v.min_dec, c.expected.min_dec, 1e-9);
        EXPECT_NEAR(v.max_dec, c.expected.max_dec, 1e-9);
    }
    // The sky follows the pointer: dragging right shows higher RA, dragging down higher Dec.
    const PlotRect plot = plot_rect(920, 620);
    const ChartView pressed{100, 160, -10, 20};
    const ChartView dragged = pan_view(pressed, from_screen(pressed, plot, 400, 300), from_screen(pressed, plot, 500, 350));
    EXPECT_GT(dragged.min_ra, pressed.min_ra);
    EXPECT_GT(dragged.min_dec, pressed.min_dec);
}

TEST(SkyChartMath, SurveysColoursAndNames) {
    EXPECT_EQ(survey_colour("LSST"), 0x1f77b4u);
    EXPECT_EQ(survey_colour("ZTF"), 0xff7f0eu);
    EXPECT_EQ(survey_colour("UNKNOWN"), 0x666666u);
    EXPECT_EQ(chart_survey_name(""), "UNKNOWN");
    EXPECT_EQ(chart_survey_name("ztf"), "ZTF");
}

}  // namespace
}  // namespace pelorn
