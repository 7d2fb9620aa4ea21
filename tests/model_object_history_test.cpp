// One object across the table: grouping, detections of rows, flux to magnitude, and the
// histories the broker's real ZTF and LSST alerts carry.

#include <gtest/gtest.h>

#include <cmath>

#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "model/object_history.h"
#include "model/value_format.h"
#include "tests/support/test_support.h"
#include "tests/support/value_literals.h"
#include "ui/light_curve_math.h"

namespace pelorn {
namespace {

using test::F;
using test::I;
using test::T;

// Wraps the cells as one map value, so numbers and absent values can stand in a row as well as
// texts.
AlertRow row_of(std::initializer_list<std::pair<std::string_view, Value>> cells) { return AlertRow(make_map(cells)); }

TEST(ObjectHistory, GroupsByDesignationOverObjectId) {
    struct Case {
        const char* sso;
        const char* object_id;
        const char* key;
    } cases[] = {
        {"2004 JQ12", "ZTF26aamcbly", "2004 JQ12"},  // designation wins
        {"", "ZTF26aamcbly", "ZTF26aamcbly"},
        {"  ", " 170094456272322680 ", "170094456272322680"},  // blanks do not count
        {"", "", ""},                                        // neither: no history
    };
    // Both ids are trimmed before use: a designation of blanks gives way to the object id, and the
    // key comes back without its outer blanks. An empty key means that the row cannot be grouped.
    for (const Case& c : cases)
        EXPECT_EQ(object_history_key(row_of({{"sso", T(c.sso)}, {"objectId", T(c.object_id)}})), c.key) << c.sso;
    EXPECT_EQ(object_history_key(AlertRow()), "");
}

TEST(ObjectHistory, BandsOfBothSurveys) {
    // ZTF gives its band as a number, 1 to 3 for g, r and i; an unknown number gives an empty
    // band, not an error.
    for (auto [fid, band] : {std::pair{1, "g"}, {2, "r"}, {3, "i"}, {4, ""}})
        EXPECT_EQ(detection_band(make_map({{"candidate", make_map({{"fid", I(fid)}})}}), "ztf"), band);
    // The survey's capital Y is folded to lower case, so it meets the "y" used for the styles
    // below.
    EXPECT_EQ(detection_band(make_map({{"diaSource", make_map({{"band", T("Y")}})}}), "lsst"), "y");
    EXPECT_EQ(detection_band(make_map({{"band", T("z")}}), "lsst"), "z");  // a Data Transfer record
    EXPECT_EQ(detection_band(make_map({}), "lsst"), "");

    // Every band of each survey has its own colour and marker pair.
    const std::pair<const char*, const char*> bands[] = {{"ZTF", "g"},  {"ZTF", "r"},  {"ZTF", "i"},
                                                         {"LSST", "u"}, {"LSST", "g"}, {"LSST", "r"},
                                                         {"LSST", "i"}, {"LSST", "z"}, {"LSST", "y"}};
    for (const auto& a : bands) {
        // An empty band has a style of its own, and no real band may look like it.
        EXPECT_NE(band_style(a.first, a.second).colour, band_style("ZTF", "").colour) << a.first << a.second;
        for (const auto& b : bands) {
            // The addresses tell whether both loops stand on the same entry. The letters alone
            // would not do, since g, r and i occur in both surveys.
            if (&a == &b) continue;
            const BandStyle sa = band_style(a.first, a.second), sb = band_style(b.first, b.second);
            EXPECT_FALSE(sa.colour == sb.colour) << a.first << a.second << " " << b.first << b.second;
            EXPECT_FALSE(sa.colour == sb.colour && sa.marker == sb.marker);
        }
    }
}

// The magnitudes fit 31.4 - 2.5 * log10(flux): 1000 gives 23.9, and 3630.78, whose logarithm is
// 3.56, gives 22.5. Zero and negative fluxes have no logarithm to use and give no magnitude.
TEST(ObjectHistory, FluxToMagnitudeFollowsTheRowRule) {
    struct Case {
        Value flux;
        double mag;  // NaN: none
    } cases[] = {
        {I(1000), 23.9},       {T("1000"), 23.9},   {F(3630.78), 22.5},  {I(0), NAN},
        {F(-12.5), NAN},       {T("bright"), NAN},  {Value(), NAN},      {F(NAN), NAN},
    };
    for (const Case& c : cases) {
        std::optional<double> m = flux_to_magnitude(c.flux);
        if (std::isnan(c.mag))
            EXPECT_FALSE(m) << plain_text(c.flux);
        else
            EXPECT_NEAR(*m, c.mag, 1e-4) << plain_text(c.flux);
    }
    // The error is 2.5 / ln(10), about 1.0857, times the relative flux error: 100 / 1000 gives
    // 0.10857. A zero flux would divide by zero, so it gives none.
    EXPECT_NEAR(*flux_error_to_magnitude_error(I(1000), I(100)), 0.10857, 1e-5);
    EXPECT_FALSE(flux_error_to_magnitude_error(I(0), I(100)));
    EXPECT_FALSE(flux_error_to_magnitude_error(I(1000), Value()));
}

TEST(ObjectHistory, TableDetectionOfARowAndItsMotion) {
    // A Data Transfer-like LSST record: time from midpointMjdTai, magnitude from the flux.
    const Value record = make_map({{"diaSourceId", I(77)},
                                   {"band", T("r")},
                                   {"scienceFlux", I(1000)},
                                   {"scienceFluxErr", I(50)},
                                   {"midpointMjdTai", F(61105.5)}});
    // Time and magnitude are given both here and in the record, so the checks below can tell which
    // source was used. The two times agree: MJD 61105.5 is noon TAI, and 37 seconds earlier is
    // 11:59:23 UTC.
    const AlertRow row = row_of({{"survey", T("LSST")},
                                 {"observed_utc", T("2026-03-06 11:59:23 UTC")},
                                 {"mag", T("17.1")},  // a predicted magnitude: the flux wins
                                 {"ra", T("12:00:00.0")},
                                 {"dec", T("+10:00:00")}});
    std::optional<Detection> d = table_detection(row, record, 5);
    ASSERT_TRUE(d);
    // The third argument is carried along unchanged as the detection's row.
    EXPECT_EQ(d->row, 5u);
    EXPECT_EQ(d->survey, "LSST");
    EXPECT_EQ(d->band, "r");
    EXPECT_NEAR(d->mag, 23.9, 1e-9);
    // 1.0857 * 50 / 1000 = 0.0543.
    EXPECT_NEAR(d->mag_err, 0.0543, 1e-4);
    // Right ascension is given in hours, so 12 hours become 180 degrees; the declination is in
    // degrees already.
    EXPECT_NEAR(d->ra, 180, 1e-9);
    EXPECT_NEAR(d->dec, 10, 1e-9);
    EXPECT_EQ(d->source_id, 77);
    // The tolerance of 1e-7 days is about 9 milliseconds, far below the 37 seconds, so a forgotten
    // conversion would fail.
    EXPECT_NEAR(d->mjd, 61105.5 - 37.0 / 86400, 1e-7);  // TAI to UTC

    // Without an alert: the row's texts alone.
    std::optional<Detection> bare = table_detection(row, Value(), 6);
    ASSERT_TRUE(bare);
    // With no flux to prefer, the row's own magnitude is used; it has no error, which is marked by
    // NaN and not by 0.
    EXPECT_NEAR(bare->mag, 17.1, 1e-9);
    EXPECT_TRUE(std::isnan(bare->mag_err));
    EXPECT_EQ(display_time_from_mjd(bare->mjd), "2026-03-06 11:59:23 UTC");
    // No observed time anywhere: not a detection.
    EXPECT_FALSE(table_detection(row_of({{"survey", T("ZTF")}, {"mag", T("17")}}), Value(), 1));

    // Only time and declination are changed, so the expected distance needs no correction for the
    // narrowing of right ascension away from the equator: 15 arcseconds in 30 minutes are 0.50 per
    // minute.
    Detection later = *bare;
    later.mjd += 30.0 / 1440;  // 30 minutes
    later.dec += 15.0 / 3600;  // 15 arcseconds north
    EXPECT_EQ(motion_text(*bare, later), "15.0\u2033 in 30.0 min (0.50\u2033/min)");
    // Without a full position no distance can be given, and the text is empty.
    later.ra = NAN;
    EXPECT_EQ(motion_text(*bare, later), "");
}

TEST(ObjectHistory, RealZtfAlertHistoryInTimeOrder) {
    PELORN_REQUIRE_FIXTURES();
    auto ztf = read_avro_file(test::fixtures_dir() / "ztf-transfer-avro" / "part-3-305711.avro");
    ASSERT_FALSE(ztf.records.empty());
    // The first and the last record, so more than the start of the file is read.
    for (std::size_t k : {std::size_t{0}, ztf.records.size() - 1}) {
        const Value& alert = ztf.records[k];
        const AlertRow row = extract_alert_row(alert, "", "ztf");
        ASSERT_EQ(object_history_key(row), std::string(alert.get("objectId").as_text()));
        const Value& prv = alert.get("prv_candidates");
        std::size_t with_mag = 0;
        // An entry counts only if its magpsf is a number; adding the bool adds 1 or 0. The history
        // must keep just these entries.
        for (std::size_t i = 0; i < prv.size(); ++i) with_mag += prv.at(i).get("magpsf").is_number();
        AlertHistory h = alert_history(alert, "ztf", row);
        EXPECT_EQ(h.error, "");
        EXPECT_EQ(h.detections.size(), with_mag) << k;
        ASSERT_FALSE(h.detections.empty());
        std::optional<Detection> now = table_detection(row, alert, 0);
        ASSERT_TRUE(now);
        for (std::size_t i = 0; i < h.detections.size(); ++i) {
            const Detection& d = h.detections[i];
            EXPECT_EQ(d.kind, DetectionKind::alert);
            EXPECT_EQ(d.survey, "ZTF");
            EXPECT_TRUE(d.band == "g" || d.band == "r" || d.band == "i") << d.band;
            EXPECT_TRUE(std::isfinite(d.mag) && std::isfinite(d.mag_err));
            EXPECT_LE(d.mjd, now->mjd);  // earlier than the alert itself
            if (i) {
                // Neighbours may share a time, so the order is checked as not falling.
                EXPECT_LE(h.detections[i - 1].mjd, d.mjd);
            }
        }
        // A detection that is in the table already is not repeated from the history.
        AlertHistory without = alert_history(alert, "ztf", row, {h.detections.front().source_id});
        // The id 0 stands for a detection without one. Passing it must exclude nothing, so the
        // count drops by one only when the first detection has a real id.
        EXPECT_EQ(without.detections.size() + (h.detections.front().source_id ? 1 : 0), h.detections.size());
    }
    // Grouped by a designation, only entries that name it belong to the object.
    const Value& first = ztf.records[0];
    AlertRow named = extract_alert_row(first, "", "ztf");
    // The designation now decides the grouping, and no entry carries this one, so entries that
    // matched by object id before are dropped.
    named.set("sso", "no such designation");
    EXPECT_TRUE(alert_history(first, "ztf", named).detections.empty());
}

TEST(ObjectHistory, RealLsstAlertHistoryAndForcedPhotometry) {
    PELORN_REQUIRE_FIXTURES();
    auto lsst = read_avro_file(test::fixtures_dir() / "lsst-transfer-avro" / "part-2-918301.avro");
    ASSERT_EQ(lsst.records.size(), 7u);
    const Value& alert = lsst.records[0];
    const AlertRow row = extract_alert_row(alert, "", "lsst");
    ASSERT_FALSE(object_history_key(row).empty());
    // Has to stand before alert_history and before the direct reads below, which decode the list.
    // It also shows that building the row leaves the long history undecoded.
    ASSERT_FALSE(alert.get("prvDiaSources").is_decoded());  // read only when asked
    AlertHistory h = alert_history(alert, "lsst", row);
    EXPECT_EQ(h.error, "");
    std::size_t sources = 0, forced = 0;
    for (const Detection& d : h.detections) {
        (d.kind == DetectionKind::forced ? forced : sources)++;
        EXPECT_EQ(d.survey, "LSST");
        // The length is checked first because find alone would also accept an empty band or a run
        // such as "gr".
        EXPECT_TRUE(d.band.size() == 1 && std::string("ugrizy").find(d.band) != std::string::npos) << d.band;
        EXPECT_TRUE(std::isfinite(d.mag));
        EXPECT_GT(d.mag, 10);
        EXPECT_LT(d.mag, 30);
    }
    // Every listed source with a positive science or difference flux (the rows' order).
    std::size_t positive = 0;
    const Value& prv = alert.get("prvDiaSources");
    // Either flux is enough to make a source a detection, and one with both at or below zero is
    // left out. Each source counts once even if both are positive.
    for (std::size_t i = 0; i < prv.size(); ++i)
        positive += prv.at(i).get("scienceFlux").as_float() > 0 || prv.at(i).get("psfFlux").as_float() > 0;
    EXPECT_EQ(sources, positive);
    EXPECT_GT(sources, 300u);
    EXPECT_GT(forced, 0u);
    // Sources and forced photometry are merged into one list, so the time order has to hold across
    // both kinds.
    for (std::size_t i = 1; i < h.detections.size(); ++i) EXPECT_LE(h.detections[i - 1].mjd, h.detections[i].mjd);

    // The two solar-system alerts: grouped by designation, with an empty history.
    for (std::size_t k : {4, 6}) {
        const AlertRow sso = extract_alert_row(lsst.records[k], "", "lsst");
        EXPECT_EQ(object_history_key(sso), k == 4 ? "2004 JQ12" : "2020 SJ88");
        EXPECT_TRUE(alert_history(lsst.records[k], "lsst", sso).detections.empty());
    }
}

TEST(ObjectHistory, AHistoryThatCannotBeReadSaysSo) {
    const AlertRow row = row_of({{"objectId", T("ZTF1")}, {"survey", T("ZTF")}});
    // A complete ZTF entry. Two copies of it in one list are both kept in the first case, although
    // they share a candid.
    const Value good = make_map({{"jd", F(2461121.5)}, {"fid", I(1)}, {"magpsf", F(18.5)}, {"candid", I(9)}});
    struct Case {
        Value history;
        std::size_t kept;
        bool error;
    } cases[] = {
        {make_list({good, Value(), good}), 2, false},  // absent items are skipped
        {T("not a list"), 0, true},
        {make_list({good, T("garbage")}), 1, true},  // what came before the fault is kept
        {Value(), 0, false},
    };
    // An absent history is simply empty, while a value of the wrong type is a fault that names the
    // field. The fault does not throw: the detections read so far and the error come back
    // together.
    for (const Case& c : cases) {
        AlertHistory h = alert_history(make_map({{"prv_candidates", c.history}}), "ztf", row);
        EXPECT_EQ(h.detections.size(), c.kept) << plain_text(c.history);
        EXPECT_EQ(!h.error.empty(), c.error) << h.error;
        if (c.error) {
            EXPECT_NE(h.error.find("prv_candidates"), std::string::npos);
        }
    }
    // Not a mapping at all, or a row without any id: nothing, no error.
    EXPECT_TRUE(alert_history(T("x"), "ztf", row).detections.empty());
    // The history itself is good here, but an empty row has no key, so nothing can be said to
    // belong to the object.
    EXPECT_TRUE(alert_history(make_map({{"prv_candidates", make_list({good})}}), "ztf", AlertRow()).detections.empty());
}

TEST(LightCurveMath, BrighterIsUpAndTheViewFitsAndMoves) {
    std::vector<Detection> ds(2);
    ds[0].mjd = 61000;
    ds[0].mag = 18;
    // A missing error bar is NaN, and it must not spread into the limits of the view.
    ds[0].mag_err = NAN;
    ds[1].mjd = 61010;
    ds[1].mag = 20;
    ds[1].mag_err = 0.5;
    const LightCurveView v = fit_light_curve(ds);
    EXPECT_LT(v.min_mjd, 61000);
    EXPECT_GT(v.max_mjd, 61010);
    EXPECT_LT(v.bright, 18);
    EXPECT_GT(v.faint, 20.5);  // the error bar fits
    const PlotRect p = plot_rect(800, 600);
    const ScreenPoint bright = curve_to_screen(v, p, 61000, 18), faint = curve_to_screen(v, p, 61010, 20);
    EXPECT_LT(bright.y, faint.y);  // brighter is higher up
    EXPECT_LT(bright.x, faint.x);  // later is to the right
    // The way back to curve coordinates reuses SkyPoint: ra holds the time and dec the magnitude.
    const SkyPoint back = curve_from_screen(v, p, faint.x, faint.y);
    EXPECT_NEAR(back.ra, 61010, 1e-6);
    EXPECT_NEAR(back.dec, 20, 1e-9);

    // Zoom keeps the point under the pointer; pan follows the pointer.
    const LightCurveView z = zoom_curve(v, 61010, 20, CHART_ZOOM_IN);
    // The zoom was centred on this detection, so its screen position has to stay the same while
    // the limits around it change.
    const ScreenPoint still = curve_to_screen(z, p, 61010, 20);
    EXPECT_NEAR(still.x, faint.x, 1e-6);
    EXPECT_NEAR(still.y, faint.y, 1e-6);
    const LightCurveView moved = pan_curve(v, {61000, 18}, {61001, 18.5});
    // The pointer went one day later and 0.5 fainter, so the limits move by the same amounts the
    // other way, which keeps the grabbed point under the pointer.
    EXPECT_NEAR(moved.min_mjd, v.min_mjd - 1, 1e-9);
    EXPECT_NEAR(moved.bright, v.bright - 0.5, 1e-9);

    // One detection: a day and half a magnitude around it.
    const LightCurveView one = fit_light_curve({ds[0]});
    // A single detection has no span to scale by, so fixed margins stand in: one day on each side
    // makes 2, and 0.5 magnitudes on each side make 1.
    EXPECT_NEAR(one.max_mjd - one.min_mjd, 2, 1e-9);
    EXPECT_NEAR(one.faint - one.bright, 1, 1e-9);

    // The steps are round numbers that give a handful of lines: 12 days in steps of 2 and 3000 in
    // steps of 500 both make six, and ten minutes make ten.
    EXPECT_EQ(time_step_days(10.0 / 1440), 1.0 / 1440);  // ten minutes: minute lines
    EXPECT_EQ(time_step_days(12), 2);
    EXPECT_EQ(time_step_days(3000), 500);
    EXPECT_EQ(linear_step(3), 0.5);
    // The step chooses the form: whole days need only the date, while hourly lines drop the year
    // and show the clock, here noon from the half day.
    EXPECT_EQ(format_time_axis(61105.5, 1), "2026-03-06");
    EXPECT_EQ(format_time_axis(61105.5, 1.0 / 24), "03-06 12:00");
    // The decimals follow the step too, so whole-magnitude lines read "18" and not "18.0".
    EXPECT_EQ(format_mag_axis(18.5, 0.5), "18.5");
    EXPECT_EQ(format_mag_axis(18, 1), "18");
}

}  // namespace
}  // namespace pelorn
