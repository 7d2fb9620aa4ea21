// The broker's real sample alerts, decoded and turned into rows.

#include <gtest/gtest.h>

#include <regex>

#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "model/data_transfer_row.h"
#include "model/object_class.h"
#include "tests/support/test_support.h"

namespace pelorn {
namespace {

TEST(SampleRows, ZtfAlertsGiveTheirObservationTimeCoordinatesAndMagnitude) {
    PELORN_REQUIRE_FIXTURES();
    auto ztf = read_avro_file(test::fixtures_dir() / "ztf-transfer-avro" / "part-3-305711.avro");
    // ASSERT, because the first record is indexed right after and a short file would read past the
    // end.
    ASSERT_EQ(ztf.records.size(), 31u);

    // First alert: candidate.jd 2461121.9631019, ra 267.0006792, magpsf about 16.4.
    AlertRow first = extract_alert_row(ztf.records[0], "fink_sso_ztf_candidates_ztf", "ztf");
    // Julian days start at noon: .9631019 of a day is 23:06:52, which added to noon on 21 March
    // gives 11:06:52 on the 22nd. No leap seconds are taken off.
    EXPECT_EQ(first.get("observed_utc"), "2026-03-22 11:06:52 UTC");
    EXPECT_EQ(first.get("survey"), "ZTF");
    EXPECT_EQ(first.get("objectId"), "ZTF26aamcbly");
    // 267.0006792 / 15 is 17.800045 hours, so 17:48 and 0.16 s, rounded to 0.2.
    EXPECT_EQ(first.get("ra"), "17:48:00.2");
    EXPECT_EQ(first.get("dec"), "-05:51:48");
    EXPECT_EQ(first.get("mag"), "16.4");
    EXPECT_EQ(first.get("magSource"), "mag");
    EXPECT_EQ(is_asteroid_like(ztf.records[0], "fink_sso_ztf_candidates_ztf"),
              std::make_pair(true, std::string("SSO-Topic")));

    const std::regex ra(R"(\d\d:\d\d:\d\d\.\d)"), dec(R"([+-]\d\d:\d\d:\d\d)"), mag(R"(-?\d+\.\d)");
    for (const auto& alert : ztf.records) {
        // The empty topic means that these columns have to come from the alert alone.
        AlertRow row = extract_alert_row(alert, "", "ztf");
        SCOPED_TRACE(std::string(row.get("objectId")));
        EXPECT_TRUE(row.get("objectId").starts_with("ZTF"));
        EXPECT_TRUE(row.get("observed_utc").starts_with("2026-03-2"));
        EXPECT_TRUE(std::regex_match(std::string(row.get("ra")), ra));
        EXPECT_TRUE(std::regex_match(std::string(row.get("dec")), dec));
        EXPECT_TRUE(std::regex_match(std::string(row.get("mag")), mag));
        EXPECT_FALSE(_object_class_label(&row, alert).empty());
    }
}

TEST(SampleRows, LsstAlertsTakeTheirTimeFromDiaSourceInTai) {
    PELORN_REQUIRE_FIXTURES();
    auto lsst = read_avro_file(test::fixtures_dir() / "lsst-transfer-avro" / "part-2-918301.avro");
    ASSERT_EQ(lsst.records.size(), 7u);
    int with_ss_source = 0;
    for (const auto& alert : lsst.records) {
        AlertRow row = extract_alert_row(alert, "fink_uniform_sample_lsst", "lsst");
        // midpointMjdTai 61105.09364... and 61105.09580...: TAI minus 37 s.
        EXPECT_TRUE(row.get("observed_utc") == "2026-03-06 02:14:13 UTC" ||
                    row.get("observed_utc") == "2026-03-06 02:17:20 UTC")
            << row.get("observed_utc");
        EXPECT_EQ(row.get("survey"), "LSST");
        // LSST keeps ids, coordinates and magnitudes under diaSource and ssSource: the
        // row shows what a Data Transfer row of the same alert shows.
        AlertRow transfer = extract_data_transfer_row(alert, "fink_uniform_sample_lsst");
        // Two empty rows would also be equal, so the checks after this loop demand well-formed
        // coordinates and an object id.
        for (const char* column :
             {"objectId", "sso", "cds", "ra", "dec", "mag", "magSource", "trailLength", "trailRateArcsecMin"})
            EXPECT_EQ(row.get(column), transfer.get(column)) << column;
        EXPECT_TRUE(std::regex_match(std::string(row.get("ra")), std::regex(R"(\d\d:\d\d:\d\d\.\d)")));
        EXPECT_TRUE(std::regex_match(std::string(row.get("dec")), std::regex(R"([+-]\d\d:\d\d:\d\d)")));
        EXPECT_FALSE(row.get("objectId").empty());
        // The type is tested before as_int because the id may be absent. An id of 0 counts as no
        // solar-system object.
        bool sso = alert.get("ssSource").get("ssObjectId").is_int() && alert.get("ssSource").get("ssObjectId").as_int() != 0;
        with_ss_source += sso;
        // The broker marks these as solar-system objects; the asteroid test agrees.
        auto [asteroid, reason] = is_asteroid_like(alert, "fink_uniform_sample_lsst");
        EXPECT_EQ(asteroid, transfer.get("asteroid") == "ja") << reason;
        // This holds one way only: an id makes the alert an asteroid, but an alert without one may
        // still pass for other reasons.
        if (sso) {
            EXPECT_TRUE(asteroid);
        }
        auto ids = _object_class_ids(&row, alert);
        EXPECT_FALSE(ids.empty());
    }
    // Without this count, the check under if (sso) could be skipped for all seven alerts and the
    // test would still pass.
    EXPECT_EQ(with_ss_source, 2);
}

}  // namespace
}  // namespace pelorn
