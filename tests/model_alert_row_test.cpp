/*
 * Checks how an alert from the broker becomes a table row, from the raw record to the text of each
 * cell. Most tests build a small record from literals, pass it with a topic and a survey name to
 * extract_alert_row and compare cells as text, so both the choice of source field and the number
 * format are pinned. Other tests call single steps directly: the rule for when a value counts as
 * set, the reading of the observation time, the lookup of fields by remembered places and the
 * asteroid hints. The rest guard the row itself, which keeps the order of its keys, copies as a
 * value, and shares its shape with rows built alike, even across threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "model/alert_row.h"
#include "model/value_format.h"
#include "tests/support/value_literals.h"

namespace pelorn {
namespace {

using namespace ::pelorn::test;  // T, I, F, ConverterOff

// Reads the keys by position, so a comparison with the result checks their order as well as their
// names.
std::vector<std::string> keys_of(const AlertRow& row) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < row.size(); ++i) keys.emplace_back(row.key_at(i));
    return keys;
}

// The table and the two lookup functions must agree for each column, so a column added to
// ALL_COLUMNS needs its key and heading added here in the same place.
TEST(AlertColumns, KeysHeadingsAndTooltips) {
    std::vector<std::string> keys, headings;
    for (const ColumnInfo& c : ALL_COLUMNS) {
        keys.emplace_back(c.key);
        headings.emplace_back(c.heading);
        EXPECT_STREQ(column_heading(c.key), c.heading);
        EXPECT_STREQ(column_tooltip(c.key), c.tooltip);
    }
    // Seventeen columns in display order. A fresh row has only thirteen of them: nr, objectClass,
    // asteroid and reason are not among the keys that extract_alert_row sets.
    EXPECT_EQ(keys, (std::vector<std::string>{"nr", "received", "observed_utc", "survey", "topic", "objectId", "sso",
                                               "cds", "mag", "magSource", "ra", "dec", "objectClass", "asteroid",
                                               "reason", "trailLength", "trailRateArcsecMin"}));
    EXPECT_EQ(headings, (std::vector<std::string>{"No.", "Received", "Observed UTC", "Survey", "Topic", "Object ID",
                                                   "SSO", "CDS", "Mag", "Mag source", "RA", "DEC", "Object class",
                                                   "Asteroid", "Reason", "Trail length", "Trail rate"}));
    EXPECT_STREQ(column_tooltip("nr"),
                 "Stable running number assigned when the result entered the table. It moves with the row when sorting.");
    EXPECT_STREQ(column_tooltip("trailRateArcsecMin"),
                 "Trail length converted to arcsec/min using exposure time when available. Click to sort numerically.");
    EXPECT_STREQ(column_tooltip("cds"), "CDS/SIMBAD or classification hint. Click to sort.");
    // An unknown key gives a null pointer, not an empty string, so a caller has to test the result
    // before using it as text. A dotted field path is not a column key.
    EXPECT_EQ(column_heading("candidate.magpsf"), nullptr);
    EXPECT_EQ(column_tooltip(""), nullptr);
}

// Pins the rule the fallback chains rest on: a value that is not set lets the next field be tried.
// Zero, false, null and empty text or containers are not set.
TEST(AlertRow, IsSetValue) {
    struct Case {
        const char* name;
        Value v;
        bool set;
    };
    // The edges are easy to get wrong: NaN is set because it is not equal to zero, the text "0"
    // and a single blank are set because they are not empty, and a list holding one null is set
    // because only its length counts.
    const Case cases[] = {
        {"absent", Value(), false},
        {"false", Value::boolean(false), false},
        {"true", Value::boolean(true), true},
        {"int zero", I(0), false},
        {"int", I(-3), true},
        {"float zero", F(0.0), false},
        {"negative zero", F(-0.0), false},
        {"nan", F(NAN), true},
        {"empty text", T(""), false},
        {"text zero", T("0"), true},
        {"blank text", T(" "), true},
        {"empty blob", Value::bytes(""), false},
        {"empty list", make_list({}), false},
        {"list", make_list({Value()}), true},
        {"empty map", make_map({}), false},
        {"date-time", Value::datetime({0, false, 0}), true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_set_value(c.v), c.set) << c.name;
}

// Setting an existing key replaces its text where it stands, and a new key goes to the end. The
// second half checks that copies stay independent whichever side is changed first.
TEST(AlertRow, SetKeepsPlaceOrAppends) {
    AlertRow row;
    row.set("a", "1");
    row.set("b", "2");
    row.set("a", "one");
    EXPECT_EQ(keys_of(row), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(row.get("a"), "one");
    EXPECT_EQ(row.get("b"), "2");
    // A missing key reads as empty text, the same as an empty cell. Only contains can tell the two
    // apart.
    EXPECT_EQ(row.get("missing"), "");

    AlertRow copy = row;  // rows are values: changing one leaves the other
    row.set("a", "uno");  // the mapping is shared now: never changed in place
    EXPECT_EQ(copy.get("a"), "one");
    EXPECT_EQ(row.get("a"), "uno");
    // Now the copy changes, once on a key both rows have and once on a new one. Neither the text
    // nor the extra key may show up in the first row.
    copy.set("b", "two");
    copy.set("c", "a text long enough to live on the heap");
    EXPECT_EQ(row.get("b"), "2");
    EXPECT_FALSE(row.contains("c"));
    EXPECT_EQ(keys_of(copy), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(copy.get("c"), "a text long enough to live on the heap");
}

// Rows given the same keys in the same order must end up with the very same shape object, also
// when several threads build them at once.
TEST(AlertRow, RowsThatGrowAlikeShareOneShape) {
    const Value alert = make_map({{"objectId", T("ZTF24aaaaaaa")}});
    // The vector has its full size before any thread starts, so no element moves while the threads
    // write.
    std::vector<AlertRow> rows(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Thread t fills rows t, t+4, t+8 and so on. No two threads touch the same row, so the
            // shared shapes are what the threads contend for, not the rows.
            for (std::size_t i = t; i < rows.size(); i += 4) {
                rows[i] = extract_alert_row(alert, "topic", "ztf");
                rows[i].set("asteroid", "no");
                rows[i].set("reason", "no clear asteroid hint");
            }
        });
    // All threads must be joined before the rows are read; without that the checks below would
    // race with the writes.
    for (auto& th : threads) th.join();
    const Shape* shape = rows[0].value().shape().get();
    // A fatal check, since the next line dereferences the pointer.
    ASSERT_NE(shape, nullptr);
    // Thirteen columns from the builder plus asteroid and reason.
    EXPECT_EQ(shape->size(), 15u);
    // Compares addresses, not contents: two equal but separate shapes would fail here.
    for (const AlertRow& r : rows) EXPECT_EQ(r.value().shape().get(), shape);
    // Base rows share the builder's shape as well.
    EXPECT_EQ(extract_alert_row(alert, "", "ztf").value().shape().get(),
              extract_alert_row(alert, "x", "lsst").value().shape().get());
}

TEST(AlertRow, SharedTextsStayPerRow) {
    // Long texts repeated in a column are shared between rows; each row must still keep its own.
    const std::string topics[] = {"fink_sso_ztf_candidates_ztf", "fink_early_snia_candidate_lsst"};
    std::vector<AlertRow> rows;
    // Topic goes by i % 2 and reason by i % 3, so the six rows contain all four pairings. Row 0
    // has the first topic with the matched reason, row 3 the second topic with the same reason,
    // and rows 1 and 2 pair the two topics with the other reason.
    for (int i = 0; i < 6; ++i) {
        rows.push_back(extract_alert_row(make_map({}), topics[i % 2], "ztf"));
        rows.back().set("reason", i % 3 ? "no clear asteroid hint" : "matched 'solar system'");
    }
    // A second loop, run after the last row is built, so that a later row overwriting the shared
    // text of an earlier one would be seen.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(rows[i].get("topic"), topics[i % 2]);
        EXPECT_EQ(rows[i].get("reason"), i % 3 ? "no clear asteroid hint" : "matched 'solar system'");
    }
}

// Found by their places, the row builders' fields are what a lookup by name finds, also
// when records of other shapes come in between: a member moved, a struct with other
// members, null or not a mapping, a top-level field missing, a repeated key (the first wins).
TEST(FieldPlaces, FindWhatALookupByNameFinds) {
    // All the numbers differ, so a value read from a place that fitted an earlier record cannot
    // match by chance.
    const std::vector<Value> records{
        make_map({{"diaSource", make_map({{"ra", F(1.5)}, {"midpointMjdTai", F(60000.5)}})}, {"ra", F(2.5)}}),
        make_map({{"ra", F(3.5)}, {"diaSource", make_map({{"midpointMjdTai", F(60001.5)}, {"ra", F(4.5)}})}}),
        make_map({{"diaSource", make_map({{"psfFlux", F(9.0)}})}, {"ra", T("12:00:00")}}),
        make_map({{"diaSource", Value()}, {"ra", F(5.5)}}),
        make_map({{"diaSource", T("not a mapping")}}),
        make_map({{"ra", F(6.5)}, {"ra", F(7.5)}}),
        make_map({}),
        T("not a record"),
    };
    // One object serves all the lookups on purpose: what it remembers from one record is carried
    // into the next, and that is what the test puts under strain.
    FieldPlaces places;
    // The pass changes which record comes next: one, two or three further on, wrapping round at
    // eight. In the last pass record 7 is followed by record 2, so each record meets several
    // different predecessors.
    for (int pass = 0; pass < 3; ++pass)
        for (std::size_t r = 0; r < records.size(); ++r)
            for (row_fields::Fields group :
                 std::initializer_list<row_fields::Fields>{row_fields::RA, row_fields::LSST_TIME_MJD, row_fields::FLUX})
                for (std::string_view path : group) {
                    // Each record twice in a row, then the next: places kept and places changed.
                    for (const std::size_t k : {r, r, (r + pass + 1) % records.size()})
                        EXPECT_EQ(places.find(records[k], path), find_field(records[k], path))
                            << "record " << k << ", " << path;
                }
}

TEST(AlertRow, ObservationTime) {
    struct Case {
        const char* name;
        Value alert;
        const char* survey;
        const char* expected;  // "" for absent
    };
    // JD 2451545.0 is noon on 2000-01-01, and half a day more is the next midnight. The LSST
    // numbers are MJD in TAI, which ran 37 seconds ahead of UTC on these dates, so 60000.5 is
    // 12:00:00 TAI and shows as 11:59:23 UTC. Text without a zone is taken as UTC and gets no such
    // shift. The date-time value counts microseconds, while the same instant as bare epoch seconds
    // is not read at all.
    const Case cases[] = {
        {"ztf candidate jd", make_map({{"candidate", make_map({{"jd", F(2451545.0)}})}, {"jd", F(2451546.0)}}), "ztf",
         "2000-01-01 12:00:00 UTC"},
        {"ztf top-level jd when candidate is not a mapping",
         make_map({{"candidate", T("x")}, {"jd", T(" 2451545.5 ")}}), "ztf", "2000-01-02 00:00:00 UTC"},
        {"ztf falls back to a zoned timestamp", make_map({{"timestamp", T("2024-05-01T10:00:00+02:00")}}), "ztf",
         "2024-05-01 08:00:00 UTC"},
        {"ztf does not read midpointMjdTai", make_map({{"midpointMjdTai", F(60000.5)}}), "ztf", ""},
        {"lsst diaSource midpoint in TAI", make_map({{"diaSource", make_map({{"midpointMjdTai", F(60000.5)}})}}),
         "lsst", "2023-02-25 11:59:23 UTC"},
        {"lsst time as MJD", make_map({{"time", F(60000.5)}}), "lsst", "2023-02-25 11:59:23 UTC"},
        {"lsst time as text", make_map({{"time", T("2024-01-02 03:04:05")}}), "lsst", "2024-01-02 03:04:05 UTC"},
        {"lsst obstime after unreadable midpoint", make_map({{"midpointMjdTai", T("n/a")}, {"obstime", I(60000)}}),
         "lsst", "2023-02-24 23:59:23 UTC"},
        {"date-time value", make_map({{"date", Value::datetime({1714550400000000, false, 0})}}), "lsst",
         "2024-05-01 08:00:00 UTC"},
        {"epoch seconds do not read", make_map({{"ts", I(1714550400)}}), "ztf", ""},
        {"not a mapping", make_list({F(2451545.0)}), "ztf", ""},
    };
    for (const Case& c : cases) {
        auto t = _extract_alert_utc(c.alert, c.survey);
        // An absent time is turned into empty text so that one comparison covers both outcomes.
        EXPECT_EQ(t ? format_utc_display(*t) : std::string(), c.expected) << c.name;
    }
}

// With the converter off, numeric Julian dates are passed over instead of ending the search. The
// jd here would give the year 2000, yet the result comes from the ts text; records with nothing
// but a numeric date give no time.
TEST(AlertRow, ObservationTimeWithoutConverterUsesTextFieldsOnly) {
    ConverterOff off;
    const Value ztf = make_map({{"candidate", make_map({{"jd", F(2451545.0)}})}, {"ts", T("2024-05-01T10:00:00Z")}});
    auto t = _extract_alert_utc(ztf, "ztf");
    ASSERT_TRUE(t);
    EXPECT_EQ(format_utc_display(*t), "2024-05-01 10:00:00 UTC");
    EXPECT_FALSE(_extract_alert_utc(make_map({{"midpointMjdTai", F(60000.5)}}), "lsst"));
    EXPECT_FALSE(_extract_alert_utc(make_map({{"jd", F(2451545.0)}}), "ztf"));
}

TEST(AlertRow, BuildsTheThirteenColumnsInOrder) {
    // Several fields are filled so that the first choice fails: sso_name is empty, so ssnamenr is
    // used, and the magpsf of 0 in candidate gives way to the top-level mag.
    const Value alert = make_map({
        {"objectId", T("ZTF21abcdefg")},
        {"sso_name", T("")},
        {"ssnamenr", I(12345)},
        {"cdsxmatch", T("FAIL: timeout")},
        {"candidate", make_map({{"jd", F(2451545.0)},
                                {"ra", F(-15.0)},
                                {"dec", F(-0.5)},
                                {"magpsf", I(0)},
                                {"trailLength", F(15.0)}})},
        {"mag", F(18.04)},
    });
    AlertRow row = extract_alert_row(alert, "fink_sso_ztf_candidates_ztf", "ztf");
    // This is the order in which the builder sets the keys, not the display order of ALL_COLUMNS:
    // here magSource comes before ra and mag only after dec.
    EXPECT_EQ(keys_of(row), (std::vector<std::string>{"received", "observed_utc", "survey", "topic", "objectId", "sso",
                                                       "cds", "magSource", "ra", "dec", "mag", "trailLength",
                                                       "trailRateArcsecMin"}));
    // The alert holds no reception time to compare with, so the test only asks that the text can
    // be read back as a time for sorting.
    EXPECT_TRUE(_to_time_for_sort(row.get("received"))) << row.get("received");
    EXPECT_EQ(row.get("observed_utc"), "2000-01-01 12:00:00 UTC");
    EXPECT_EQ(row.get("survey"), "ZTF");
    EXPECT_EQ(row.get("topic"), "fink_sso_ztf_candidates_ztf");
    EXPECT_EQ(row.get("objectId"), "ZTF21abcdefg");
    EXPECT_EQ(row.get("sso"), "12345");
    // A cross-match text that reports a failure leaves the cell empty instead of being shown as a
    // class.
    EXPECT_EQ(row.get("cds"), "");
    EXPECT_EQ(row.get("magSource"), "mag");
    // Right ascension is wrapped into one turn before it is written as hours: -15 degrees is 345
    // degrees, and 345 / 15 = 23 hours.
    EXPECT_EQ(row.get("ra"), "23:00:00.0");
    // The sign has to be kept apart from the degrees, because the whole degrees of -0.5 are 0 and
    // would lose it.
    EXPECT_EQ(row.get("dec"), "-00:30:00");
    EXPECT_EQ(row.get("mag"), "18.0");  // candidate magpsf 0 is not set
    EXPECT_EQ(row.get("trailLength"), "15.0");
    // The record has no exposure time, and the rate comes out as twice the length, as for an
    // exposure of 30 seconds: 15 arcsec in half a minute is 30 arcsec/min.
    EXPECT_EQ(row.get("trailRateArcsecMin"), "30.00");
}

TEST(AlertRow, PreferenceChains) {
    struct Case {
        const char* name;
        Value alert;
        const char* column;
        const char* expected;
    };
    // Zero is treated differently from column to column. It is skipped for sso and ra, but shown
    // for objectid, the last choice for the id, and for the trail length and rate. For the
    // magnitude both fields of candidate come before the top-level ones, so 17.46 wins over 19.0.
    // The declination 89.99999 is 89:59:59.964, and rounding must carry through seconds and
    // minutes to +90:00:00.
    const Case cases[] = {
        {"objectId empty falls to objectid", make_map({{"objectId", T("")}, {"objectid", I(7)}}), "objectId", "7"},
        {"objectid zero still shows", make_map({{"objectid", I(0)}}), "objectId", "0"},
        {"no object id", make_map({{"objectId", Value()}}), "objectId", ""},
        {"sso skips lists and false", make_map({{"sso_name", make_list({T("x")})}, {"ssnamenr", Value::boolean(false)},
                                                {"ssoCandidate", Value::boolean(true)}}),
         "sso", "True"},
        {"sso float", make_map({{"sso", F(2.5)}}), "sso", "2.5"},
        {"sso zero is not set", make_map({{"sso", I(0)}}), "sso", ""},
        {"cds kept and trimmed", make_map({{"cdsxmatch", T("  RRLyr ")}}), "cds", "RRLyr"},
        {"ra zero in candidate falls to top level", make_map({{"candidate", make_map({{"ra", I(0)}})}, {"ra", I(180)}}),
         "ra", "12:00:00.0"},
        {"ra zero everywhere", make_map({{"candidate", make_map({{"ra", I(0)}})}, {"ra", F(0.0)}}), "ra", ""},
        {"dec from top level", make_map({{"dec", F(89.99999)}}), "dec", "+90:00:00"},
        {"mag from candidate mag", make_map({{"candidate", make_map({{"magpsf", Value()}, {"mag", T("17.46")}})},
                                             {"magpsf", F(19.0)}}),
         "mag", "17.5"},
        {"mag from top-level magpsf", make_map({{"magpsf", F(19.04)}, {"mag", F(18.0)}}), "mag", "19.0"},
        {"mag missing", make_map({{"candidate", make_map({})}}), "mag", ""},
        {"diaSource is not read for a ZTF mag", make_map({{"diaSource", make_map({{"mag", F(18.0)}})}}), "mag", ""},
        {"top-level trail length 0", make_map({{"trailLength", I(0)}}), "trailLength", "0.0"},
        {"top-level trail rate 0", make_map({{"trailLength", I(0)}}), "trailRateArcsecMin", "0.00"},
        {"negative trail has no rate", make_map({{"trailLength", F(-1.0)}}), "trailRateArcsecMin", ""},
        {"no trail", make_map({}), "trailLength", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_alert_row(c.alert, "", "ztf").get(c.column), c.expected) << c.name;
}

// An LSST alert keeps its ids, position and brightness where Data Transfer records do:
// what the stream fields leave empty is read the Data Transfer way; what they fill stays.
TEST(AlertRow, LsstCellsLeftEmptyAreReadAsInADataTransferRecord) {
    // The id is above 2^53, where doubles of this size are 32 apart, so it keeps its last digits
    // only if it is never turned into a double. The flux gives the magnitude 31.4 - 2.5 *
    // log10(3630.78) = 31.4 - 8.9 = 22.5.
    const Value dia = make_map({{"diaSourceId", I(170112044704464914)}, {"ra", F(180.0)}, {"dec", F(-2.5)},
                                {"psfFlux", F(3630.78)}, {"trailLength", F(6.0)}});
    struct Case {
        const char* name;
        Value alert;
        const char* survey;
        std::vector<std::pair<const char*, const char*>> expected;  // column, text
    };
    // The fallback works cell by cell: with its own ra but no dec, a record keeps the first and
    // takes the second from diaSource. The number format shows which way a cell was read: a trail
    // from diaSource reads "6" and "12", one from the stream fields "2.0" and "4.00". With an
    // ssSource, its designation goes before both numeric ids, and its ephVmag of 19.26 before the
    // 22.5 from the flux.
    const Case cases[] = {
        {"diaSource fills every empty cell",
         make_map({{"diaSource", dia}, {"xm", make_map({{"simbad_otype", T("QSO")}})}}), "lsst",
         {{"objectId", "170112044704464914"}, {"sso", ""}, {"cds", "QSO"}, {"ra", "12:00:00.0"},
          {"dec", "-02:30:00"}, {"mag", "22.5"}, {"magSource", "ssSource.ephVmag/scienceFlux"},
          {"trailLength", "6"}, {"trailRateArcsecMin", "12"}}},
        {"ssSource gives the designation and the magnitude",
         make_map({{"diaSource", dia},
                   {"ssSource", make_map({{"designation", T("2024 AB1")}, {"ssObjectId", I(99)}, {"ephVmag", F(19.26)}})}}),
         "lsst", {{"objectId", "2024 AB1"}, {"sso", "2024 AB1"}, {"mag", "19.3"}}},
        {"what the stream fields fill stays",
         make_map({{"objectId", T("own-id")}, {"ra", F(90.0)}, {"mag", F(17.04)}, {"trailLength", F(2.0)},
                   {"cdsxmatch", T("Star")}, {"diaSource", dia}}),
         "lsst",
         {{"objectId", "own-id"}, {"ra", "06:00:00.0"}, {"dec", "-02:30:00"}, {"cds", "Star"}, {"mag", "17.0"},
          {"magSource", "mag"}, {"trailLength", "2.0"}, {"trailRateArcsecMin", "4.00"}}},
        {"without a magnitude the source still says where it was looked for", make_map({{"diaSource", make_map({})}}),
         "lsst", {{"mag", ""}, {"magSource", "ssSource.ephVmag/scienceFlux"}, {"trailLength", ""}}},
        {"ZTF rows do not read diaSource", make_map({{"diaSource", dia}}), "ztf",
         {{"objectId", ""}, {"ra", ""}, {"mag", ""}, {"magSource", "mag"}, {"trailLength", ""}}},
    };
    for (const Case& c : cases) {
        AlertRow row = extract_alert_row(c.alert, "t", c.survey);
        // Empty cells are still present as keys, so the number of columns does not depend on what
        // the alert holds.
        EXPECT_EQ(row.size(), 13u) << c.name;
        for (const auto& [column, text] : c.expected) EXPECT_EQ(row.get(column), text) << c.name << ": " << column;
    }
}

TEST(AlertRow, ObservedTimeEmptyWhenAbsent) {
    AlertRow row = extract_alert_row(make_map({}), "", "lsst");
    // Asked separately because get returns empty text for a missing key too, and the next check
    // alone would pass without the column.
    EXPECT_TRUE(row.contains("observed_utc"));
    EXPECT_EQ(row.get("observed_utc"), "");
    EXPECT_EQ(row.get("survey"), "LSST");
}

// The tests run from the topic over the hint words to the broker's marks, and the first that
// succeeds supplies the reason. A reason is also returned when nothing matches.
TEST(AsteroidTest, HintsInOrder) {
    struct Case {
        const char* name;
        Value alert;
        const char* topic;
        bool match;
        const char* reason;
    };
    // Hint words are found as plain substrings, so "neo" inside an object id counts. Their order
    // in the list decides, not their place in the text: "comet, asteroid" gives asteroid. The
    // fields are joined with a blank, which is how "Minor" and "Planet" form one hint. A number in
    // ssnamenr is no hint, although the same number fills the sso column. Among the marks,
    // pred.is_sso goes before the designation, and that before ssObjectId; false and 0 count as
    // unset.
    const Case cases[] = {
        {"sso topic ignores the alert", make_map({{"cdsxmatch", T("Star")}}), "fink_sso_ztf_candidates_ztf", true,
         "SSO-Topic"},
        {"topic test ignores case", make_map({}), "My_SSO_Topic", true, "SSO-Topic"},
        {"solar system in any case", make_map({{"cdsxmatch", T("Solar System Object")}}), "fink_x", true,
         "matched 'solar system'"},
        {"neo inside an identifier", make_map({{"objectId", T("ZTF21aneoxyz")}}), "", true, "matched 'neo'"},
        {"first hint in list order wins", make_map({{"cdsxmatch", T("comet, asteroid")}}), "", true,
         "matched 'asteroid'"},
        {"two-word hint spans joined fields", make_map({{"sso_name", T("Minor")}, {"ssnamenr", T("Planet")}}), "", true,
         "matched 'minor planet'"},
        {"candidate fields are read", make_map({{"candidate", make_map({{"ssnamenr", T("1P/Halley comet")}})}}), "",
         true, "matched 'comet'"},
        {"candidate that is not a mapping", make_map({{"candidate", T("asteroid")}}), "", false,
         "no clear asteroid hint"},
        {"other fields are not read", make_map({{"sso", T("asteroid")}, {"ssoCandidate", T("mba")}}), "", false,
         "no clear asteroid hint"},
        {"numbers as plain text", make_map({{"ssnamenr", I(12345)}}), "fink_early_snia", false,
         "no clear asteroid hint"},
        // The broker's own marks of LSST alerts, after the hint words.
        {"pred.is_sso", make_map({{"pred", make_map({{"is_sso", Value::boolean(true)}})}, {"ssObjectId", I(5)}}), "",
         true, "matched 'pred.is_sso'"},
        {"designation", make_map({{"ssSource", make_map({{"designation", T("2024 AB1")}, {"ssObjectId", I(5)}})}}), "",
         true, "matched 'SSO designation'"},
        {"ssObjectId", make_map({{"mpc_orbits", make_map({{"ssObjectId", I(5)}})}}), "", true, "matched 'ssObjectId'"},
        {"hint words come first", make_map({{"cdsxmatch", T("comet")}, {"ssObjectId", I(5)}}), "", true,
         "matched 'comet'"},
        {"unset marks", make_map({{"pred", make_map({{"is_sso", Value::boolean(false)}})}, {"ssObjectId", I(0)}}), "",
         false, "no clear asteroid hint"},
    };
    for (const Case& c : cases) {
        auto [match, reason] = is_asteroid_like(c.alert, c.topic);
        EXPECT_EQ(match, c.match) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
    }
}

}  // namespace
}  // namespace pelorn
