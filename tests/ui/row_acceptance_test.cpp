// What a candidate row goes through before the table: display texts, class, filters and
// the duplicate key.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <limits>

#include "model/avro_decoder.h"
#include "model/data_transfer_row.h"
#include "model/object_class.h"
#include "transfer/parquet_records.h"
#include "tests/support/test_support.h"
#include "model/value_format.h"
#include "tests/support/value_literals.h"
#include "ui/row_acceptance.h"
#include "ui/table_settings.h"

namespace pelorn {
namespace {

using test::F;
using test::I;
using test::T;

AlertRow make_row(std::initializer_list<std::pair<std::string_view, std::string_view>> cells) {
    MapBuilder b;
    for (const auto& [k, v] : cells) b.add(k, Value::text(v));
    return AlertRow(b.build());
}

// A stream row as the worker builds it for an alert without any asteroid hint.
AlertRow plain_stream_row() {
    return make_row({{"survey", "ZTF"}, {"topic", "fink_uniform_sample_ztf"}, {"objectId", "ZTF26aaaaaaa"},
                     {"sso", ""}, {"cds", ""}, {"mag", "19.2"}, {"magSource", "mag"},
                     {"observed_utc", "2026-03-22 11:06:52 UTC"}, {"ra", "17:48:00.2"}, {"dec", "-05:51:48"},
                     {"asteroid", "no"}, {"reason", "no clear asteroid hint"}});
}

TEST(RowPreparation, IdentifiersAndTimesKeepTheirTextOtherNumbersTakeFiveDigits) {
    AlertRow row = make_row({{"objectId", "170113789054418945"}, {"sso", "123456"}, {"mag", "18.0"},
                             {"ra", "02:00:00.0"}, {"cds", "20,5"}, {"trailLength", "1.234567"},
                             {"observed_utc", "2026-03-22 11:06:52 UTC"}, {"magSource", ""}});
    AlertRow prepared = _prepare_row_for_tree(row, MapBuilder().build());
    EXPECT_EQ(prepared.get("objectId"), "170113789054418945");
    EXPECT_EQ(prepared.get("sso"), "123456");
    EXPECT_EQ(prepared.get("mag"), "18");
    EXPECT_EQ(prepared.get("ra"), "02:00:00.0");
    EXPECT_EQ(prepared.get("cds"), "20,5");
    EXPECT_EQ(prepared.get("trailLength"), "1.2346");
    EXPECT_EQ(prepared.get("magSource"), "mag");
    EXPECT_EQ(prepared.get("objectClass"), "Asteroids/SSO");  // a designation in `sso`
    EXPECT_EQ(row.get("mag"), "18.0");  // the input is not changed
}

TEST(RowPreparation, ExtraColumnCellTexts) {
    struct Case {
        Value value;
        std::string text;
    } cases[] = {
        {I(170113789054418945), "170113789054418945"},
        {T("170113789054418945"), "170113789054418945"},
        {T(" 123456 "), "123456"},
        {I(42), "42"},
        {F(2461121.9631019), "2461121.9631019"},
        {F(-123456.5), "-123456.5"},
        {T("2461121.5"), "2461121.5"},
        {F(21.234567), "21.235"},
        {T("0.000123456"), "0.00012346"},
        {F(std::numeric_limits<double>::quiet_NaN()), ""},
        {Value::bytes("abc"), "<3 Bytes>"},
        {Value::boolean(true), "true"},
        {T("word"), "word"},
        {Value(), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(extra_column_cell_text(c.value), c.text) << plain_text(c.value);
}

TEST(RowClass, ReasonTakesNoPartAndPredIsSsoMakesSso) {
    const Value empty = MapBuilder().build();
    // "no clear asteroid hint" names the word "asteroid" but is no hint.
    EXPECT_EQ(row_object_class_ids(plain_stream_row(), empty), std::vector<std::string>{"unknown"});
    const Value pred_sso = make_map({{"pred", make_map({{"is_sso", Value::boolean(true)}})}});
    EXPECT_EQ(row_object_class_ids(plain_stream_row(), pred_sso), std::vector<std::string>{"sso"});
    const Value pred_not = make_map({{"pred", make_map({{"is_sso", Value::boolean(false)}})}});
    EXPECT_EQ(row_object_class_ids(plain_stream_row(), pred_not), std::vector<std::string>{"unknown"});
    // A real hint elsewhere in the row still counts, and classes add up.
    AlertRow comet_sso = plain_stream_row();
    comet_sso.set("cds", "Comet");
    EXPECT_EQ(row_object_class_ids(comet_sso, pred_sso), (std::vector<std::string>{"sso", "comet"}));
    EXPECT_EQ(row_object_class_label(comet_sso, pred_sso), "Asteroids/SSO, Comets");
}

// The table computes a row's classes once, from the row as built; the filter sees the
// prepared row, whose class label must map back to the same classes.
TEST(RowClass, PreparedRowsKeepTheClassesOfTheRealSamples) {
    PELORN_REQUIRE_FIXTURES();
    std::vector<std::pair<AlertRow, Value>> rows;
    for (const auto& [file, survey] : {std::pair{"ztf-transfer-avro/part-3-305711.avro", "ztf"},
                                       std::pair{"lsst-transfer-avro/part-2-918301.avro", "lsst"}})
        for (const Value& alert : read_avro_file(test::fixtures_dir() / file).records)
            rows.emplace_back(extract_alert_row(alert, "fink_uniform_sample_" + std::string(survey), survey), alert);
    auto parquet = ParquetRecordFile::read(test::fixtures_dir() / "ftransfer_lsst_2026-03-27_750709" /
                                           "part-1-0-86837363.parquet");
    for (std::size_t i = 0; i < parquet.num_rows(); ++i) {
        Value record = parquet.record(i, RecordDetail::for_rows);
        rows.emplace_back(extract_data_transfer_row(record, "ftransfer_lsst_2026-03-27_750709"), record);
    }
    ASSERT_GT(rows.size(), 38u);
    for (const auto& [row, alert] : rows) {
        const auto ids = row_object_class_ids(row, alert);
        EXPECT_EQ(row_object_class_ids(_prepare_row_for_tree(row, alert), alert), ids) << row.get("objectId");
        EXPECT_EQ(prepare_row_with_class(row, object_class_label_of(ids)).value(),
                  _prepare_row_for_tree(row, alert).value());
    }
}

TEST(RowFilters, ClassMagnitudeAndTimeCases) {
    const std::int64_t now = _to_time_for_sort("2026-03-24 12:00:00 UTC")->micros;
    const std::vector<std::pair<std::string, bool>> only_sso{{"sso", true}, {"comet", false}};
    const std::vector<std::pair<std::string, bool>> only_comet{{"sso", false}, {"comet", true}};
    const std::vector<std::pair<std::string, bool>> none{{"sso", false}, {"comet", false}};
    auto with = [](std::initializer_list<std::pair<std::string_view, std::string_view>> changes) {
        AlertRow r = plain_stream_row();
        for (const auto& [k, v] : changes) r.set(k, v);
        return r;
    };
    struct Case {
        const char* name;
        AlertRow row;
        RowFilterState filters;
        bool kept;
        std::string reason;
    } cases[] = {
        {"no hint, only sso ticked", plain_stream_row(), {only_sso, "", "mag", ""}, false, "object class"},
        {"sso designation, only sso", with({{"sso", "2004 MN4"}}), {only_sso, "", "mag", ""}, true, ""},
        {"sso row, only comets", with({{"sso", "2004 MN4"}}), {only_comet, "", "mag", ""}, false, "object class"},
        {"nothing ticked", plain_stream_row(), {none, "", "mag", ""}, true, ""},
        {"limit with comma, equal", with({{"mag", "20.5"}}), {none, "20,5", "mag", ""}, true, ""},
        {"limit with comma, fainter", with({{"mag", "20.6"}}), {none, "20,5", "mag", ""}, false,
         "magnitude 20.6 > limit 20.5"},
        {"limit not a number", with({{"mag", "25"}}), {none, "abc", "mag", ""}, true, ""},
        {"limit nan", with({{"mag", "25"}}), {none, "nan", "mag", ""}, true, ""},
        {"limit inf", with({{"mag", "25"}}), {none, " -inf ", "mag", ""}, true, ""},
        {"no magnitude", with({{"mag", ""}}), {none, "20", "mag", ""}, false, "magnitude limit without value"},
        {"nan magnitude", with({{"mag", "nan"}}), {none, "20", "", ""}, false, "magnitude limit without value"},
        {"inf magnitude", with({{"mag", "inf"}}), {none, "20", "mag", ""}, false, "magnitude limit without value"},
        {"47 h ago, 2 days", with({{"observed_utc", "2026-03-22 13:00:00 UTC"}}), {none, "", "mag", "2"}, true, ""},
        {"49 h ago, 2 days", with({{"observed_utc", "2026-03-22 11:00:00 UTC"}}), {none, "", "mag", " 2 "}, false,
         "time range"},
        {"no time, 2 days", with({{"observed_utc", ""}}), {none, "", "mag", "2"}, true, ""},
        {"49 h ago, blank", with({{"observed_utc", "2026-03-22 11:00:00 UTC"}}), {none, "", "mag", ""}, true, ""},
        {"49 h ago, 0", with({{"observed_utc", "2026-03-22 11:00:00 UTC"}}), {none, "", "mag", "0"}, true, ""},
        {"49 h ago, -3", with({{"observed_utc", "2026-03-22 11:00:00 UTC"}}), {none, "", "mag", "-3"}, true, ""},
        {"49 h ago, word", with({{"observed_utc", "2026-03-22 11:00:00 UTC"}}), {none, "", "mag", "2x"}, true, ""},
        {"49 h ago, +2", with({{"observed_utc", "2026-03-22 11:00:00 UTC"}}), {none, "", "mag", "+2"}, false,
         "time range"},
        {"days back beyond time itself", with({{"observed_utc", "2026-03-22 11:00:00 UTC"}}),
         {none, "", "mag", "9223372036854775807"}, true, ""},
        {"days back beyond 64 bits", with({{"observed_utc", "2026-03-22 11:00:00 UTC"}}),
         {none, "", "mag", "99999999999999999999"}, true, ""},
    };
    const Value empty = MapBuilder().build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [kept, reason] = row_matches_filters(_prepare_row_for_tree(c.row, empty), empty, c.filters, now);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(DuplicateKey, IdentifierAndFallbackForms) {
    const AlertRow row = plain_stream_row();
    struct Case {
        const char* name;
        Value a, b;
        AlertRow row_a, row_b;
        bool equal;
    } cases[] = {
        {"same candid", make_map({{"candid", I(3417063452015015002)}}), make_map({{"candid", I(3417063452015015002)}}),
         row, row, true},
        {"ZTF candid and LSST diaSourceId, same digits",
         make_map({{"candidate", make_map({{"candid", I(170113789054418945)}})}}),
         make_map({{"diaSource", make_map({{"diaSourceId", I(170113789054418945)}})}}), row, row, true},
        {"text and integer, same digits", make_map({{"diaSourceId", T("170113789054418945")}}),
         make_map({{"candid", I(170113789054418945)}}), row, row, true},
        {"ids one apart beyond double precision", make_map({{"diaSourceId", I(170113789054418945)}}),
         make_map({{"diaSourceId", I(170113789054418944)}}), row, row, false},
        {"zero id falls back, rows equal", make_map({{"candid", I(0)}}), make_map({{"diaSourceId", I(0)}}), row, row,
         true},
        {"fallback differs only in magnitude", MapBuilder().build(), MapBuilder().build(), row,
         [&] { AlertRow r = row; r.set("mag", "21.0"); return r; }(), true},
        {"fallback differs in RA", MapBuilder().build(), MapBuilder().build(), row,
         [&] { AlertRow r = row; r.set("ra", "17:48:00.3"); return r; }(), false},
        {"fallback differs in ssObjectId", make_map({{"ssObjectId", I(1)}}), make_map({{"ssObjectId", I(2)}}), row,
         row, false},
        {"identifier never equals fallback", make_map({{"candid", I(5)}}), MapBuilder().build(), row, row, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_result_duplicate_key(c.row_a, c.a) == _result_duplicate_key(c.row_b, c.b), c.equal);
    }
}

TEST(ObjectFilterButton, Texts) {
    auto flags = [](std::initializer_list<bool> on) {
        std::vector<std::pair<std::string, bool>> out;
        std::size_t i = 0;
        for (bool b : on) out.emplace_back(OBJECT_FILTER_IDS[i++], b);
        return out;
    };
    EXPECT_EQ(object_filter_button_text(flags({false, false, false, false, false, false})), "Classes: all");
    EXPECT_EQ(object_filter_button_text(flags({true, false, false, false, false, false})), "Classes: Asteroids/SSO");
    EXPECT_EQ(object_filter_button_text(flags({true, true, true, false, false, false})),
              "Classes: Asteroids/SSO, Comets +1");
    EXPECT_EQ(object_filter_button_text(flags({true, true, true, true, false, false})),
              "Classes: Asteroids/SSO, Comets +2");
    EXPECT_EQ(object_filter_button_text(flags({false, false, false, false, true, true})),
              "Classes: Galaxies/AGN, Unclassified");
}

}  // namespace
}  // namespace pelorn

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the Unicode case mapping lives in Qt
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
