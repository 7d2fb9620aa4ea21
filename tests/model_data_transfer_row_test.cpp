/*
 * These tests pin the text that extract_data_transfer_row puts in each cell of a display row,
 * using small records built in memory. One checks the column order and the defaults of a nearly
 * empty record, a table of cases checks which source field wins for a cell and how it is
 * formatted, and the last checks the observation time with and without the converter. Rows are
 * built fresh for each check, so a case depends only on its own record and topic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/data_transfer_row.h"
#include "model/value_format.h"
#include "tests/support/value_literals.h"

namespace pelorn {
namespace {

using namespace ::pelorn::test;  // T, I, F, ConverterOff

TEST(DataTransferRow, ColumnsInOrder) {
    // With only diaSourceId set, the cells below show what the builder falls back to when a source
    // field is absent.
    AlertRow row = extract_data_transfer_row(make_map({{"diaSourceId", I(123456)}}), "ftransfer_lsst_2025-01-01_1");
    std::vector<std::string> keys;
    // Keys are read by position because the order itself is under test; lookups by name would
    // still pass if two columns were swapped.
    for (std::size_t i = 0; i < row.size(); ++i) keys.emplace_back(row.key_at(i));
    EXPECT_EQ(keys, (std::vector<std::string>{"received", "observed_utc", "survey", "topic", "objectId", "sso", "cds",
                                               "mag", "magSource", "ra", "dec", "asteroid", "reason", "trailLength",
                                               "trailRateArcsecMin"}));
    // The value of this cell is not fixed by the record, so the check asks only that it parses as
    // a time.
    EXPECT_TRUE(_to_time_for_sort(row.get("received")));
    EXPECT_EQ(row.get("observed_utc"), "");
    EXPECT_EQ(row.get("survey"), "LSST");
    EXPECT_EQ(row.get("topic"), "ftransfer_lsst_2025-01-01_1");
    // diaSourceId is the last resort for objectId and does not carry over to sso, which stays
    // empty below.
    EXPECT_EQ(row.get("objectId"), "123456");
    EXPECT_EQ(row.get("sso"), "");
    EXPECT_EQ(row.get("mag"), "");
    // The label is present even though mag is empty, so it does not tell whether a magnitude was
    // found.
    EXPECT_EQ(row.get("magSource"), "ssSource.ephVmag/scienceFlux");
    EXPECT_EQ(row.get("asteroid"), "nein");
    EXPECT_EQ(row.get("reason"), "Data-Transfer");
    EXPECT_EQ(row.get("trailLength"), "");
    EXPECT_EQ(row.get("trailRateArcsecMin"), "");
    // Every row of the builder shares its key list.
    EXPECT_EQ(row.value().shape().get(), extract_data_transfer_row(make_map({}), "").value().shape().get());
    // This list is separate from the 15 display columns above; its size and both ends are pinned,
    // so adding a name or changing either end means updating these lines.
    EXPECT_EQ(DATA_TRANSFER_COLUMNS.size(), 41u);
    EXPECT_EQ(DATA_TRANSFER_COLUMNS.front(), "diaSourceId");
    EXPECT_EQ(DATA_TRANSFER_COLUMNS.back(), "tns_type_recomputed");
}

TEST(DataTransferRow, Cells) {
    // Shared by two cases: one also has a designation, to show that this flag decides the reason,
    // and one has nothing else, to show that it gives "ja" while both identifiers stay empty.
    const Value pred_sso = make_map({{"is_sso", Value::boolean(true)}});
    struct Case {
        const char* name;
        Value record;
        // Holds just the columns a case is about; columns left out are not checked.
        std::vector<std::pair<const char*, const char*>> expected;
    };
    // Expected numbers can be reproduced by hand. Flux 1000 gives 31.4 - 2.5 * log10(1000) = 23.9.
    // Trail rate is length / exposure * 60, with 30 used when no exposure is given: 5 / 30 * 60 =
    // 10. It uses the unrounded length: 12.5004 / 15 * 60 = 50.0016, shown as 50.002, where the
    // rounded 12.5 would give 50. A numeric zero length empties the rate, but the text "0" yields
    // "0". A zero flux falls through to the next source, while "nan" stops the search.
    const Case cases[] = {
        {"zero ssObjectId is present but not set",
         make_map({{"ssObjectId", I(0)}, {"diaSourceId", I(77)}}),
         {{"objectId", "0"}, {"sso", "0"}, {"asteroid", "nein"}, {"reason", "Data-Transfer"}}},
        {"designation before ssObjectId",
         make_map({{"ssObjectId", I(42)}, {"unpacked_primary_provisional_designation", T("2024 AB1")}}),
         {{"objectId", "2024 AB1"}, {"sso", "2024 AB1"}, {"asteroid", "ja"}, {"reason", "Data Transfer: SSO designation"}}},
        {"pred.is_sso reason wins",
         make_map({{"unpacked_primary_provisional_designation", T("2024 AB1")}, {"pred", pred_sso}}),
         {{"asteroid", "ja"}, {"reason", "Data-Transfer: pred.is_sso"}}},
        {"pred.is_sso alone", make_map({{"pred", pred_sso}}),
         {{"objectId", ""}, {"sso", ""}, {"asteroid", "ja"}, {"reason", "Data-Transfer: pred.is_sso"}}},
        {"ssObjectId only", make_map({{"ssObjectId", I(42)}}),
         {{"objectId", "42"}, {"asteroid", "ja"}, {"reason", "Data-Transfer: ssObjectId"}}},
        {"blank designation skipped, nested ones read",
         make_map({{"unpacked_primary_provisional_designation", T("  ")},
                   {"packed_primary_provisional_designation", Value()},
                   {"ssSource", make_map({{"designation", F(NAN)}})},
                   {"mpc_orbits", make_map({{"designation", T("K24A01B")}})}}),
         {{"objectId", "K24A01B"}, {"sso", "K24A01B"}, {"reason", "Data Transfer: SSO designation"}}},
        {"diaSourceId inside diaSource", make_map({{"diaSource", make_map({{"diaSourceId", I(9)}})}}),
         {{"objectId", "9"}, {"sso", ""}}},
        {"cds from the first present source",
         make_map({{"xm", make_map({{"simbad_otype", T(" ")}, {"tns_type", T("SN Ia")}})},
                   {"tns_type_recomputed", T("other")}}),
         {{"cds", "SN Ia"}}},
        {"cds is not cleaned", make_map({{"pred", make_map({{"main_label_crossmatch", T("Fail")}})}}),
         {{"cds", "Fail"}}},
        {"coordinates from diaSource",
         make_map({{"ra", T("")}, {"diaSource", make_map({{"ra", F(180.0)}, {"dec", F(-0.5)}})}}),
         {{"ra", "12:00:00.0"}, {"dec", "-00:30:00"}}},
        {"flux magnitude", make_map({{"scienceFlux", I(1000)}}), {{"mag", "23.9"}}},
        {"second flux when the first is not positive",
         make_map({{"scienceFlux", I(0)}, {"diaSource", make_map({{"psfFlux", F(1000.0)}})}}), {{"mag", "23.9"}}},
        {"negative flux and no other", make_map({{"scienceFlux", F(-3.0)}}), {{"mag", ""}}},
        {"unreadable flux", make_map({{"scienceFlux", T("bright")}}), {{"mag", ""}}},
        {"nan flux shows nan", make_map({{"scienceFlux", T("nan")}, {"diaSource", make_map({{"psfFlux", I(1000)}})}}),
         {{"mag", "nan"}}},
        {"ephVmag wins over a flux",
         make_map({{"scienceFlux", I(1000)}, {"ssSource", make_map({{"ephVmag", F(18.04)}})}}),
         {{"mag", "18.0"}, {"magSource", "ssSource.ephVmag/scienceFlux"}}},
        {"psfMag before flux", make_map({{"scienceFlux", I(1000)}, {"diaSource", make_map({{"psfMag", T("21.26")}})}}),
         {{"mag", "21.3"}}},
        {"trail without exposure", make_map({{"trailLength", I(5)}}),
         {{"trailLength", "5"}, {"trailRateArcsecMin", "10"}}},
        {"zero exposure", make_map({{"trailLength", I(5)}, {"exposureTime", I(0)}}),
         {{"trailLength", "5"}, {"trailRateArcsecMin", ""}}},
        {"numeric zero trail", make_map({{"trailLength", F(0.0)}}), {{"trailLength", "0"}, {"trailRateArcsecMin", ""}}},
        {"text zero trail", make_map({{"trailLength", T("0")}}), {{"trailLength", "0"}, {"trailRateArcsecMin", "0"}}},
        {"rounded trail and visit exposure",
         make_map({{"trail_length", F(12.5004)}, {"visitInfo", make_map({{"exposureTime", I(15)}})}}),
         {{"trailLength", "12.5"}, {"trailRateArcsecMin", "50.002"}}},
        {"trail from diaSource, exposure from diaSource",
         make_map({{"diaSource", make_map({{"trail_length", F(1.0)}, {"exposureTime", F(40.0)}})}}),
         {{"trailLength", "1"}, {"trailRateArcsecMin", "1.5"}}},
        {"negative trail rounds to minus zero", make_map({{"trailLength", F(-0.0001)}}),
         {{"trailLength", "-0"}, {"trailRateArcsecMin", "-0"}}},
        {"unreadable trail", make_map({{"trailLength", T("long")}}),
         {{"trailLength", "long"}, {"trailRateArcsecMin", ""}}},
        {"unreadable exposure", make_map({{"trailLength", I(5)}, {"exposureTime", T("n/a")}}),
         {{"trailRateArcsecMin", ""}}},
    };
    for (const Case& c : cases) {
        AlertRow row = extract_data_transfer_row(c.record, "t");
        // The case name and column go into the failure message, since all cases share this one
        // line; EXPECT_EQ lets the remaining cells and cases run after a mismatch.
        for (const auto& [column, text] : c.expected) EXPECT_EQ(row.get(column), text) << c.name << ": " << column;
    }
}

TEST(DataTransferRow, ObservationTime) {
    // MJD 60000.5 is noon on 2023-02-25 in TAI, which runs 37 seconds ahead of UTC at that date,
    // hence 11:59:23.
    const Value record = make_map({{"midpointMjdTai", F(60000.5)}});
    EXPECT_EQ(extract_data_transfer_row(record, "").get("observed_utc"), "2023-02-25 11:59:23 UTC");
    const Value nested = make_map({{"diaSource", make_map({{"midpointMjdTai", F(60000.5)}})}});
    EXPECT_EQ(extract_data_transfer_row(nested, "").get("observed_utc"), "2023-02-25 11:59:23 UTC");
    {
        // Declared in its own block so that the two checks above run with the converter still
        // available.
        ConverterOff off;
        // Without the converter the top-level day number counts from the MJD epoch, uncorrected.
        EXPECT_EQ(extract_data_transfer_row(record, "").get("observed_utc"), "2023-02-25 12:00:00 UTC");
        // A day number given as text is parsed too: the fraction .25 is six hours past midnight.
        EXPECT_EQ(extract_data_transfer_row(make_map({{"midpointMjdTai", T("60000.25")}}), "").get("observed_utc"),
                  "2023-02-25 06:00:00 UTC");
        // The fallback reads only the top-level field, so the nested value that worked above now
        // leaves the cell empty.
        EXPECT_EQ(extract_data_transfer_row(nested, "").get("observed_utc"), "");
        // A text time field comes before the fallback.
        const Value with_text = make_map({{"midpointMjdTai", F(60000.5)}, {"timestamp", T("2024-05-01T10:00:00Z")}});
        EXPECT_EQ(extract_data_transfer_row(with_text, "").get("observed_utc"), "2024-05-01 10:00:00 UTC");
        // Unparsable text, blank text, NaN and day numbers outside the representable years must
        // all give an empty cell rather than an error; -700000 falls before year 1.
        for (const Value& bad : {T("soon"), T(""), F(NAN), F(1e12), F(-700000.0)})
            EXPECT_EQ(extract_data_transfer_row(make_map({{"midpointMjdTai", bad}}), "").get("observed_utc"), "");
        // The earliest accepted day is checked exactly, as the counterpart to the rejected
        // -700000: -678575 is the first day of year 1.
        EXPECT_EQ(extract_data_transfer_row(make_map({{"midpointMjdTai", F(-678575.0)}}), "").get("observed_utc"),
                  "0001-01-01 00:00:00 UTC");
    }
}

}  // namespace
}  // namespace pelorn
