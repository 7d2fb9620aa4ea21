// What a candidate row goes through before the table: display texts, class, filters and
// the duplicate key.

#include <gtest/gtest.h>

// Arrow before Qt: Qt's keyword macros (signals) break Arrow's headers.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

#include "tests/support/random_transfer_records.h"

#include <QCoreApplication>

#include <limits>
#include <mutex>
#include <random>

#include "model/avro_decoder.h"
#include "model/data_transfer_row.h"
#include "model/object_class.h"
#include "transfer/data_transfer_folder.h"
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

// Stores each cell as text in the order listed, so a magnitude such as "18.0" reaches the tested
// code as a string and keeps its trailing zero until a preparation step formats it.
AlertRow make_row(std::initializer_list<std::pair<std::string_view, std::string_view>> cells) {
    MapBuilder b;
    for (const auto& [k, v] : cells) b.add(k, Value::text(v));
    return AlertRow(b.build());
}

// A stream row as the worker builds it for an alert without any asteroid hint.
AlertRow plain_stream_row() {
    // "mag" is the one cell here that the filter tests read as a brightness, and `sso` and `cds`
    // are blank, so the class comes out as unknown until a test fills one of them or passes an
    // alert with its own flag.
    return make_row({{"survey", "ZTF"}, {"topic", "fink_uniform_sample_ztf"}, {"objectId", "ZTF26aaaaaaa"},
                     {"sso", ""}, {"cds", ""}, {"mag", "19.2"}, {"magSource", "mag"},
                     {"observed_utc", "2026-03-22 11:06:52 UTC"}, {"ra", "17:48:00.2"}, {"dec", "-05:51:48"},
                     {"asteroid", "no"}, {"reason", "no clear asteroid hint"}});
}

// Preparation has to tell measurements from texts that merely look like numbers. "18.0" becomes
// "18" and "1.234567" becomes "1.2346" at five significant digits, while a long identifier, a
// six-digit designation, a sexagesimal angle and the comma form "20,5" come back as they went in.
TEST(RowPreparation, IdentifiersAndTimesKeepTheirTextOtherNumbersTakeFiveDigits) {
    AlertRow row = make_row({{"objectId", "170113789054418945"}, {"sso", "123456"}, {"mag", "18.0"},
                             {"ra", "02:00:00.0"}, {"cds", "20,5"}, {"trailLength", "1.234567"},
                             {"observed_utc", "2026-03-22 11:06:52 UTC"}, {"magSource", ""}});
    // The alert is an empty map, so what the expectations find was worked out from the row's own
    // cells: the class from `sso`, and "mag" for the blank `magSource`.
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

// The class label, "magSource" and the number's cell go in as if set one by one before
// the display texts are made, wherever the row already has them or not.
TEST(RowPreparation, MetadataAndNumberCellAsIfSetOneByOne) {
    // The rows cover cells that are absent, present but blank, and present with another value,
    // plus a row with no cells. A stale class such as "old" must be overwritten, a filled
    // `magSource` such as "ssSource.ephVmag" must survive, and "nr" occurs both with and without a
    // value.
    const std::vector<AlertRow> rows{
        make_row({{"mag", "18.0"}, {"ra", "02:00:00.0"}}),
        make_row({{"objectClass", "old"}, {"mag", "18.0"}, {"magSource", ""}}),
        make_row({{"mag", "18.0"}, {"magSource", "ssSource.ephVmag"}, {"nr", "12"}}),
        make_row({{"magSource", "x"}, {"objectClass", ""}, {"nr", "3.50"}, {"trailLength", "1.234567"}}),
        AlertRow(),
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Works on a copy, because `rows[i]` is still needed untouched for the two direct calls
        // below.
        AlertRow by_sets = rows[i];
        by_sets.set("objectClass", "Comets");
        // A missing `magSource` is handled like a blank one, since `get` is tested for an empty
        // result in both cases.
        if (by_sets.get("magSource").empty()) by_sets.set("magSource", "mag");
        // The expected row goes through the same function with its metadata already in place. The
        // comparison therefore shows that adding those cells inside the function gives the same
        // cells as adding them beforehand; the display texts themselves are pinned by the test
        // above.
        const AlertRow expected = prepare_row_with_class(by_sets, "Comets");
        EXPECT_EQ(prepare_row_with_class(rows[i], "Comets").value(), expected.value()) << i;
        AlertRow numbered = expected;
        // With the third argument true, a row without "nr" gains a blank cell. One that has it
        // keeps the text the display step made, so the cell must not be added a second time or
        // cleared.
        if (!numbered.contains("nr")) numbered.set("nr", "");
        EXPECT_EQ(prepare_row_with_class(rows[i], "Comets", true).value(), numbered.value()) << i;
    }
}

// Row after row of one shape, with cells and class labels taking turns among more values
// than are remembered, in changing order: each row as it is prepared alone (a row of
// another shape before it, so nothing is remembered from the rows before).
TEST(RowPreparation, CellsTakingTurnsAsEachAlone) {
    const std::vector<std::string> texts{"18.0", "word", "1.234567", "20,5", "", "0.000123456", "21.2", "nan"};
    const std::vector<std::string> labels{"Comets", "", "Asteroids/SSO, Comets", "12.50", "Unclassified", "x"};
    std::vector<std::array<std::size_t, 3>> turns;
    for (std::size_t k = 0; k < 60; ++k) turns.push_back({k % texts.size(), (k * 5 + k / 7) % texts.size(), (k * k) % labels.size()});
    const ShapeRef shape = Shape::make({"mag", "cds", "reason"});  // the rows of a file share theirs
    const auto row_of = [&](const std::array<std::size_t, 3>& turn, bool other_shape) {
        if (other_shape) return make_row({{"other", "1"}});
        MapBuilder b(shape);
        b.set(0, Value::text(texts[turn[0]]));
        b.set(1, Value::text(texts[turn[1]]));
        b.set(2, Value::text(texts[turn[1]]));
        return AlertRow(b.build());
    };
    std::vector<AlertRow> alone;
    for (const auto& turn : turns) {
        prepare_row_with_class(row_of(turn, true), "reset", true);
        alone.push_back(prepare_row_with_class(row_of(turn, false), labels[turn[2]], true));
    }
    for (std::size_t k = 0; k < turns.size(); ++k)
        EXPECT_EQ(prepare_row_with_class(row_of(turns[k], false), labels[turns[k][2]], true).value(), alone[k].value())
            << k;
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
    // The value's plain text is printed on failure, since the cases have no names of their own.
    for (const Case& c : cases) EXPECT_EQ(extra_column_cell_text(c.value), c.text) << plain_text(c.value);
}

// Classes come from two sources, the row's cells and the alert. `pred.is_sso` set to true is
// enough for "sso", false counts as no hint at all, and "unknown" is the answer when neither
// source gives a class.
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
    // Here the comet hint comes from the row and the "sso" hint from the alert. The result lists
    // "sso" first, and the label joins the display names in that same order.
    comet_sso.set("cds", "Comet");
    EXPECT_EQ(row_object_class_ids(comet_sso, pred_sso), (std::vector<std::string>{"sso", "comet"}));
    EXPECT_EQ(row_object_class_label(comet_sso, pred_sso), "Asteroids/SSO, Comets");
}

// The table computes a row's classes once, from the row as built; the filter sees the
// prepared row, whose class label must map back to the same classes.
TEST(RowClass, PreparedRowsKeepTheClassesOfTheRealSamples) {
    PELORN_REQUIRE_FIXTURES();
    // Row and alert are kept together because the class functions need both: a hint may sit in the
    // alert without having a cell in the row.
    std::vector<std::pair<AlertRow, Value>> rows;
    for (const auto& [file, survey] : {std::pair{"ztf-transfer-avro/part-3-305711.avro", "ztf"},
                                       std::pair{"lsst-transfer-avro/part-2-918301.avro", "lsst"}})
        for (const Value& alert : read_avro_file(test::fixtures_dir() / file).records)
            rows.emplace_back(extract_alert_row(alert, "fink_uniform_sample_" + std::string(survey), survey), alert);
    auto parquet = ParquetRecordFile::read(test::fixtures_dir() / "ftransfer_lsst_2026-03-27_750709" /
                                           "part-1-0-86837363.parquet");
    for (std::size_t i = 0; i < parquet.num_rows(); ++i) {
        // The record is read with the detail meant for rows, and the same value then serves both
        // to build the row and as the alert for the class check.
        Value record = parquet.record(i, RecordDetail::for_rows);
        rows.emplace_back(extract_data_transfer_row(record, "ftransfer_lsst_2026-03-27_750709"), record);
    }
    // Without this floor, a reader that returned few or no records would let the loop below pass
    // with nothing compared.
    ASSERT_GT(rows.size(), 38u);
    for (const auto& [row, alert] : rows) {
        // The classes are taken from the row before preparation, so they are the reference for the
        // two checks that follow.
        const auto ids = row_object_class_ids(row, alert);
        // Preparation adds an `objectClass` label and reformats numbers, and neither may change
        // the classes. The vectors are compared whole, so the order of the ids counts too.
        EXPECT_EQ(row_object_class_ids(_prepare_row_for_tree(row, alert), alert), ids) << row.get("objectId");
        // Passing in a label made from the ids must give the same row as letting
        // `_prepare_row_for_tree` find the class itself. That equality lets a caller compute the
        // classes once and reuse them.
        EXPECT_EQ(prepare_row_with_class(row, object_class_label_of(ids)).value(),
                  _prepare_row_for_tree(row, alert).value());
    }
}

TEST(RowFilters, ClassMagnitudeAndTimeCases) {
    // A fixed clock keeps the time cases stable. With "2" days the cutoff is 2026-03-22 12:00:00
    // UTC, so 13:00 that day is 47 hours old and kept, while 11:00 is 49 hours old and dropped.
    const std::int64_t now = _to_time_for_sort("2026-03-24 12:00:00 UTC")->micros;
    const std::vector<std::pair<std::string, bool>> only_sso{{"sso", true}, {"comet", false}};
    const std::vector<std::pair<std::string, bool>> only_comet{{"sso", false}, {"comet", true}};
    // All flags off means that the class filter is not applied, rather than that no class is
    // allowed: the unclassified row passes with it.
    const std::vector<std::pair<std::string, bool>> none{{"sso", false}, {"comet", false}};
    // Starts from a fresh stream row each time and overrides the named cells, so a case differs
    // from the plain row just in what it lists.
    auto with = [](std::initializer_list<std::pair<std::string_view, std::string_view>> changes) {
        AlertRow r = plain_stream_row();
        for (const auto& [k, v] : changes) r.set(k, v);
        return r;
    };
    // The filter state is given as class flags, magnitude limit, magnitude source and days back,
    // the last three as typed text. A limit of "abc", "nan" or "-inf" switches its check off, and
    // so do days that are blank, zero, negative, malformed or too large to compute with. Under a
    // valid limit a row without a finite magnitude is dropped, but under a valid day range a row
    // without a time is kept. An equal magnitude passes: 20.5 against "20,5".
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
    // With an empty alert, magnitude, time and class hints have to come from the row's cells.
    const Value empty = MapBuilder().build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filters run on the prepared row, as they do for the table, so the magnitude compared
        // here has already been through the display formatting. No class ids are passed, which
        // makes the filter find them from the row itself.
        auto [kept, reason] = row_matches_filters(_prepare_row_for_tree(c.row, empty), empty, c.filters, now);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(reason, c.reason);
    }
}

// Two rows are duplicates when their keys are equal. An identifier in the alert decides alone,
// whichever of the tested fields holds it and whether it is text or an integer. Without one, or
// with an id of 0, the key falls back to other fields: RA and `ssObjectId` tell rows apart there,
// the magnitude does not.
TEST(DuplicateKey, IdentifierAndFallbackForms) {
    const AlertRow row = plain_stream_row();
    // The ids ending in 945 and 944 guard against a detour through `double`. At that size
    // neighbouring doubles are 32 apart, so both would round to 170113789054418944 and two
    // different alerts would share one key.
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
        // Keys are compared with each other and not with a literal, so their format can change as
        // long as equal and unequal rows stay so.
        EXPECT_EQ(_result_duplicate_key(c.row_a, c.a) == _result_duplicate_key(c.row_b, c.b), c.equal);
    }
}

// The button names at most two ticked classes and counts the rest: three ticked give "+1", four
// give "+2". With nothing ticked it says "all", in line with the filter, which then lets every
// class through.
TEST(ObjectFilterButton, Texts) {
    // Pairs the flags with `OBJECT_FILTER_IDS` by position, so the list must not be longer than
    // that array, and a changed order there changes which names the texts below expect.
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


// ---- Rows prepared from what the reader decodes with each row ----------------------

// A folder load prepares its rows from the fields the reader decodes with each row and
// the record's half of the class blob made from its columns, not from the record's row
// form. Both ways must agree on everything: blob, classes, display row, filter verdict
// and reason, duplicate key.
struct BothWays {
    // Counts calls of the row callback, including rows that the fast way had to leave.
    std::size_t rows = 0;
    std::size_t from_fields = 0;  // rows the fast way could take
    // Rows that both ways accepted; `rows` minus this is what the filters dropped whenever every
    // row had its fields.
    std::size_t kept = 0;
};

// `class_texts`, for a folder of one file, gets each row's class text by row. With
// ClassTextRead::matched (as the window reads) the reader keeps no text, and its matches
// are compared with those of the record's text.
BothWays prepare_both_ways(const std::filesystem::path& folder, const RowFilterState& filters, std::int64_t now,
                           const std::string& label, std::vector<std::string>* class_texts = nullptr,
                           ClassTextRead read = ClassTextRead::matched_with_text) {
    BothWays seen;
    std::mutex mutex;
    DataTransferReadOptions options;
    options.finish_fields = candidate_row_fields(filters);
    options.finish_class_text = read;
    options.finish_row = [&](const DataTransferRowInputs& in, AlertRow& built, std::string& key) {
        const RawAlert record = in.file.record(in.row, RecordDetail::for_rows);
        std::lock_guard lock(mutex);
        ++seen.rows;
        const std::string where = label + ", row " + std::to_string(in.row) + " of a file";
        EXPECT_TRUE(in.class_text) << where;
        if (!in.fields || !in.class_text) return false;
        ++seen.from_fields;
        ObjectClassText record_text(ObjectClassText::Keeps::text);
        for (std::size_t i = 0; i < record.size(); ++i) record_text.add_member(record.at(i));
        EXPECT_EQ(in.class_text->text(), read == ClassTextRead::matched ? "" : record_text.text()) << where;
        EXPECT_EQ(in.class_text->keyword_classes(), record_text.keyword_classes()) << where;
        // Without the text, the reader puts a number wherever one cannot change a class
        // (ObjectClassText::number_moot), so only the matches, and the classes of the
        // whole blob below, must agree; with the text, its length and ends too.
        if (read == ClassTextRead::matched_with_text) {
            EXPECT_EQ(in.class_text->size(), record_text.text().size()) << where;
            EXPECT_EQ(in.class_text->head(), record_text.head()) << where;
            EXPECT_EQ(in.class_text->tail(), record_text.tail()) << where;
        }
        if (class_texts) {
            class_texts->resize(std::max(class_texts->size(), in.row + 1));
            (*class_texts)[in.row] = in.class_text->text();
        }

        const auto ids = row_object_class_ids(built, record);
        EXPECT_EQ(row_object_class_ids(built, *in.fields, in.class_text), ids) << where;
        const AlertRow shown = prepare_row_with_class(built, object_class_label_of(ids));
        EXPECT_EQ(row_matches_filters(shown, *in.fields, filters, now, &ids),
                  row_matches_filters(shown, record, filters, now, &ids))
            << where;
        const std::optional<PreparedRow> old_way = prepare_candidate_row(built, record, filters, now);
        const std::optional<PreparedRow> new_way =
            prepare_candidate_row(built, *in.fields, filters, now, in.class_text);
        EXPECT_EQ(new_way.has_value(), old_way.has_value()) << where;
        if (!old_way || !new_way) return false;
        EXPECT_EQ(new_way->row.value(), old_way->row.value()) << where;
        EXPECT_EQ(new_way->key, old_way->key) << where;
        ++seen.kept;
        key = old_way->key;
        return true;
    };
    options.each_file = [&](DataTransferFileRows&& file) { EXPECT_EQ(file.failure, "") << label; };
    read_data_transfer_folder(folder, options);
    return seen;
}

// Builds an Arrow column in which an empty optional becomes a null. `Builder` has to be the
// builder class of `type`, since the cast below is not checked. `T` cannot be deduced from a
// braced list, so callers that pass one name it.
template <typename Builder, typename T>
std::shared_ptr<arrow::Array> column_of(std::shared_ptr<arrow::DataType> type,
                                        const std::vector<std::optional<T>>& values) {
    std::unique_ptr<arrow::ArrayBuilder> b;
    EXPECT_TRUE(arrow::MakeBuilder(arrow::default_memory_pool(), type, &b).ok());
    auto& typed = static_cast<Builder&>(*b);
    for (const auto& v : values) EXPECT_TRUE((v ? typed.Append(*v) : typed.AppendNull()).ok());
    return b->Finish().ValueOrDie();
}

using Texts = std::vector<std::optional<std::string>>;
using Doubles = std::vector<std::optional<double>>;
using Ints = std::vector<std::optional<std::int64_t>>;
using Bools = std::vector<std::optional<bool>>;

std::shared_ptr<arrow::Array> texts(const Texts& v) { return column_of<arrow::StringBuilder>(arrow::utf8(), v); }
std::shared_ptr<arrow::Array> doubles(const Doubles& v) { return column_of<arrow::DoubleBuilder>(arrow::float64(), v); }
std::shared_ptr<arrow::Array> ints(const Ints& v) { return column_of<arrow::Int64Builder>(arrow::int64(), v); }
std::shared_ptr<arrow::Array> bools(const Bools& v) { return column_of<arrow::BooleanBuilder>(arrow::boolean(), v); }

// `Append()` opens the next list, and the texts added to the child builder afterwards belong to
// it. A row without texts therefore becomes an empty list and not a null one.
std::shared_ptr<arrow::Array> list_of_texts(const std::vector<Texts>& rows) {
    auto values = std::make_shared<arrow::StringBuilder>();
    arrow::ListBuilder b(arrow::default_memory_pool(), values);
    for (const Texts& row : rows) {
        EXPECT_TRUE(b.Append().ok());
        for (const auto& t : row) EXPECT_TRUE((t ? values->Append(*t) : values->AppendNull()).ok());
    }
    return b.Finish().ValueOrDie();
}

// `valid` null marks the struct itself null in that row.
std::shared_ptr<arrow::Array> struct_of(const std::vector<std::string>& names, const arrow::ArrayVector& members,
                                        const std::vector<bool>& valid = {}) {
    // Left null when `valid` is empty, which Arrow reads as every struct being present. Otherwise
    // it holds one bit per row, so `valid` must be as long as the members.
    std::shared_ptr<arrow::Buffer> bitmap;
    if (!valid.empty()) {
        arrow::TypedBufferBuilder<bool> bits;
        for (bool v : valid) EXPECT_TRUE(bits.Append(v).ok());
        bitmap = bits.Finish().ValueOrDie();
    }
    return arrow::StructArray::Make(members, names, bitmap).ValueOrDie();
}

// A JSON text of about 600 bytes with `word` in its middle.
std::string long_text(const std::string& word) {
    std::string text = "{\"fit\": [";
    for (int i = 0; i < 40; ++i) text += std::to_string(0.125 * i) + ", ";
    text += "\"" + word + "\"";
    for (int i = 0; i < 40; ++i) text += ", " + std::to_string(1.5 * i);
    return text + "]}";
}

// Five rows that put texts, numbers, bools and nulls next to each other at the top level,
// inside structs, one struct deeper, in lists and blobs, maps, dictionaries and times.
std::shared_ptr<arrow::Table> crafted_table() {
    const std::vector<bool> valid{true, true, false, true, true};
    auto dictionary = arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                                         column_of<arrow::Int32Builder, std::int32_t>(
                                                             arrow::int32(), {0, 1, std::nullopt, 0, 1}),
                                                         texts({"RRLyr", "QSO"}))
                          .ValueOrDie();
    auto offsets = column_of<arrow::Int32Builder, std::int32_t>(arrow::int32(), {0, 1, 1, 2, 2, 2});
    auto map = arrow::MapArray::FromArrays(offsets, texts({"k", "k"}), texts({"microlens", "Comet"})).ValueOrDie();
    std::unique_ptr<arrow::ArrayBuilder> when;
    const auto utc_micros = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
    EXPECT_TRUE(arrow::MakeBuilder(arrow::default_memory_pool(), utc_micros, &when).ok());
    for (std::int64_t t : {1774500000000000LL, 1774600000000000LL, 0LL, 1774700000000000LL, 1774800000000000LL})
        EXPECT_TRUE(static_cast<arrow::TimestampBuilder&>(*when).Append(t).ok());
    std::unique_ptr<arrow::ArrayBuilder> blob;
    EXPECT_TRUE(arrow::MakeBuilder(arrow::default_memory_pool(), arrow::binary(), &blob).ok());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(static_cast<arrow::BinaryBuilder&>(*blob).Append("star").ok());

    arrow::ArrayVector columns{
        ints({1, 2, std::nullopt, 4, 0}),                                   // diaSourceId
        texts({"SN", "SN", "x", std::nullopt, "Comet"}),                      // a
        doubles({1.0, std::nullopt, 2.0, 3.0, std::nan("")}),                 // b
        texts({"Ia", "Ia", "y", "z", ""}),                                    // c
        struct_of({"kind", "flag", "n", "inner", "tags", "u"},
                  {texts({"", "Minor Planet", "Star", std::nullopt, "tns"}),
                   bools({true, false, std::nullopt, true, false}),
                   column_of<arrow::Int32Builder, std::int32_t>(arrow::int32(), {1, 2, 3, std::nullopt, 5}),
                   struct_of({"t"}, {texts({"galaxy", "galaxy", "galaxy", "galaxy", "galaxy"})}),
                   list_of_texts({{"quasar"}, {}, {"agn"}, {"quasar"}, {}}),
                   column_of<arrow::UInt64Builder, std::uint64_t>(arrow::uint64(),
                                                                 {18446744073709551615ULL, 1, 2, 3, std::nullopt})},
                  valid),                                                      // info
        list_of_texts({{"agn"}, {"variable"}, {}, {"comet"}, {"SN Ia"}}),     // labels
        struct_of({"is_sso"}, {bools({true, std::nullopt, false, true, true})},
                  {true, true, true, false, true}),                            // pred
        ints({std::nullopt, 0, 5, std::nullopt, std::nullopt}),               // ssObjectId
        struct_of({"candid"}, {ints({std::nullopt, 7, 8, std::nullopt, 9})}),  // candidate
        struct_of({"value", "list"}, {doubles({18.5, 21.0, std::nullopt, 19.0, std::nan("")}),
                                      list_of_texts({{"1"}, {"2"}, {}, {}, {}})}),  // mag_custom
        dictionary,                                                            // dict
        map,                                                                   // props
        when->Finish().ValueOrDie(),                                           // seen
        column_of<arrow::Date32Builder, std::int32_t>(arrow::date32(), {20500, 20501, 0, 20502, 20503}),  // day
        doubles({61126.5, 61127.25, 61120.0, std::nullopt, 61127.9}),         // midpointMjdTai
        blob->Finish().ValueOrDie(),                                           // cutoutScience
        texts({"ZTF26abc", std::nullopt, "", "ZTF26abd", std::nullopt}),      // objectId
        // Text members read from their pages: long texts (an orbit fit's JSON) that come
        // again, a null one, one under a null struct.
        struct_of({"n", "json", "note"},
                  {ints({1, 2, 3, 4, 5}),
                   texts({long_text("Stellar"), std::nullopt, long_text("quasar"), long_text("Stellar"),
                          long_text("none")}),
                   texts({"sn", std::nullopt, "x", "ia", ""})},
                  {true, true, false, true, true}),  // fit
        // Members whose statistics settle their part: a number in every row between two
        // texts, one boolean value in every row, and members null in every row.
        struct_of({"first", "q", "second", "gone", "none", "yes", "no", "both"},
                  {texts({"Minor", "x", "sn", "a", "b"}), doubles({1.5, 2.0, 3.0, 4.0, std::nan("")}),
                   texts({"Planet", "y", "IA", "c", "d"}), texts({std::nullopt, std::nullopt, std::nullopt,
                                                                  std::nullopt, std::nullopt}),
                   ints({std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
                   bools({true, true, true, true, true}), bools({false, false, false, false, false}),
                   bools({true, false, true, true, false})}),  // orbit
        // A struct null in two rows: a number null only there (a number wherever the struct
        // is set), numbers after it, and one between two texts null in other rows too.
        struct_of({"m1", "m2", "t", "m3", "u"},
                  {doubles({1.0, 9.0, 2.0, 3.0, 9.0}), ints({std::nullopt, 5, 6, std::nullopt, 7}),
                   texts({"SN", "x", "sn", "Sn", "y"}), ints({std::nullopt, 1, 2, std::nullopt, 3}),
                   texts({"Ia", "z", "IA", "ia", "w"})},
                  {true, false, true, true, false}),  // track
        // Runs of numbers between texts: two with their own nulls (a number where either
        // has a value), and one before a number in every row (a number in every row).
        struct_of({"a", "o1", "o2", "b", "c", "o3", "e", "d"},
                  {texts({"Minor", "Minor", "Minor", "Minor", "Minor"}),
                   doubles({1.0, std::nullopt, std::nullopt, 4.0, std::nullopt}),
                   ints({std::nullopt, 2, std::nullopt, 3, std::nullopt}),
                   texts({"Planet", "Planet", "Planet", "Planet", "Planet"}), texts({"SN", "sn", "SN", "sn", "SN"}),
                   ints({std::nullopt, 1, std::nullopt, 2, std::nullopt}), doubles({1.0, 2.0, 3.0, 4.0, 5.0}),
                   texts({"Ia", "ia", "IA", "Ia", "ia"})}),  // runs
    };
    arrow::FieldVector fields;
    const char* names[] = {"diaSourceId", "a",    "b",     "c",    "info", "labels", "pred", "ssObjectId", "candidate",
                           "mag_custom",  "dict", "props", "seen", "day",  "midpointMjdTai", "cutoutScience",
                           "objectId",    "fit",   "orbit", "track", "runs"};
    for (std::size_t i = 0; i < columns.size(); ++i) fields.push_back(arrow::field(names[i], columns[i]->type()));
    return arrow::Table::Make(arrow::schema(fields), columns);
}

TEST(RowsFromReaderFields, EqualRowsFromTheRowFormOfRealRandomAndCraftedRecords) {
    PELORN_REQUIRE_FIXTURES();
    test::TempDir dir;
    // Random records in the broker's schema, with the other key fields, in two files.
    const auto random = dir / "ftransfer_lsst_random";
    std::filesystem::create_directories(random);
    arrow::FieldVector fields = test::transfer_schema_with_row_fields()->fields();
    fields.push_back(arrow::field("candid", arrow::int64()));
    fields.push_back(arrow::field("objectId", arrow::utf8()));
    std::mt19937 rng(20261216);
    for (int f = 0; f < 2; ++f)
        test::write_random_records(random / ("part-" + std::to_string(f) + ".parquet"), arrow::schema(fields), 120,
                                   rng);
    // The crafted records, with the writer's statistics (which settle some members without
    // reading them) and dictionaries, and without either, a version 2 page for every value.
    const auto crafted = dir / "ftransfer_lsst_crafted";
    const auto crafted_plain = dir / "ftransfer_lsst_crafted_without_statistics";
    for (const auto& [folder, writer] :
         {std::pair{crafted, parquet::default_writer_properties()},
          std::pair{crafted_plain, parquet::WriterProperties::Builder()
                                       .disable_statistics()
                                       ->disable_dictionary()
                                       ->data_pagesize(1)
                                       ->write_batch_size(1)
                                       ->data_page_version(parquet::ParquetDataPageVersion::V2)
                                       ->build()}}) {
        std::filesystem::create_directories(folder);
        auto out = arrow::io::FileOutputStream::Open((folder / "part-0.parquet").string()).ValueOrDie();
        auto props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
        ASSERT_TRUE(parquet::arrow::WriteTable(*crafted_table(), arrow::default_memory_pool(), out, 2, writer, props)
                        .ok());
        ASSERT_TRUE(out->Close().ok());
    }

    const std::int64_t now = _to_time_for_sort("2026-03-28 12:00:00 UTC")->micros;
    auto ticked = [](std::initializer_list<const char*> ids) {
        std::vector<std::pair<std::string, bool>> flags;
        for (const ObjectFilter& f : OBJECT_FILTERS)
            flags.emplace_back(f.id, std::find_if(ids.begin(), ids.end(), [&](const char* id) {
                                         return std::string_view(id) == f.id;
                                     }) != ids.end());
        return flags;
    };
    const std::vector<RowFilterState> filter_cases{
        {ticked({}), "", "mag", ""},
        {ticked({"sso"}), "", "mag", ""},
        {ticked({"comet"}), "", "mag", ""},
        {ticked({"stellar", "supernova", "galaxy"}), "", "mag", ""},
        {ticked({"unknown"}), "", "mag", ""},
        {ticked({}), "20", "mag", ""},
        {ticked({}), "21,5", "diaSource.psfFlux", ""},
        {ticked({}), "18", "ssSource.ephVmag", ""},
        {ticked({}), "22", "scienceFlux", ""},
        {ticked({}), "10", "diaSource.snr", ""},
        {ticked({}), "20", " mag_custom.value ", ""},
        {ticked({"sso", "comet"}), "19.5", "b", "2"},
        {ticked({}), "", "mag", "1"},
    };
    const auto real = test::fixtures_dir() / "ftransfer_lsst_2026-03-27_750709";
    std::size_t kept = 0, dropped = 0;
    for (std::size_t c = 0; c < filter_cases.size(); ++c) {
        for (const auto& folder : {real, random, crafted, crafted_plain}) {
            const std::string label = "filters " + std::to_string(c) + ", " + folder.filename().string();
            const BothWays seen = prepare_both_ways(folder, filter_cases[c], now, label);
            EXPECT_EQ(seen.from_fields, seen.rows) << label;  // every row the fast way
            EXPECT_GT(seen.rows, 0u) << label;
            kept += seen.kept;
            dropped += seen.rows - seen.kept;
        }
    }
    EXPECT_GT(kept, 0u);
    EXPECT_GT(dropped, 0u);
    // The window's way: matches without the text, under the class filters.
    for (std::size_t c = 0; c < 5; ++c)
        for (const auto& folder : {real, random, crafted, crafted_plain}) {
            const std::string label = "matched only, filters " + std::to_string(c) + ", " + folder.filename().string();
            const BothWays seen = prepare_both_ways(folder, filter_cases[c], now, label, nullptr, ClassTextRead::matched);
            EXPECT_EQ(seen.from_fields, seen.rows) << label;
            EXPECT_GT(seen.rows, 0u) << label;
        }

    // The crafted rows' texts: a number keeps "sn" and "ia" apart, a null does not; a run
    // of numbers is one digit; a null struct, a struct one level deeper, lists and blobs
    // add nothing.
    std::vector<std::string> class_texts;
    prepare_both_ways(crafted, filter_cases[0], now, "crafted texts", &class_texts);
    ASSERT_EQ(class_texts.size(), 5u);
    // A number the statistics settle still stands between two texts; null members add
    // nothing; a struct's number null only where the struct is adds a number wherever it
    // is set, and the numbers after it add nothing more.
    // Then the runs: a number where either of two has a value, and one in every row.
    EXPECT_TRUE(class_texts[0].ends_with(" minor 0 planet true false true 0 sn ia minor 0 planet sn 0 ia"))
        << class_texts[0];
    EXPECT_TRUE(class_texts[1].ends_with(" x 0 y true false false minor 0 planet sn 0 ia")) << class_texts[1];
    EXPECT_TRUE(class_texts[2].ends_with(" sn 0 ia true false true 0 sn 0 ia minor planet sn 0 ia")) << class_texts[2];
    EXPECT_TRUE(class_texts[3].ends_with(" true false true 0 sn ia minor 0 planet sn 0 ia")) << class_texts[3];
    EXPECT_TRUE(class_texts[4].ends_with(" b 0 d true false false minor planet sn 0 ia")) << class_texts[4];
    EXPECT_TRUE(class_texts[0].starts_with("0 sn 0 ia  true 0 18446744073709551615 true 0 rrlyr microlens "))
        << class_texts[0];
    EXPECT_TRUE(class_texts[1].starts_with("0 sn ia minor planet false 0 qso ")) << class_texts[1];
    EXPECT_TRUE(class_texts[2].starts_with("x 0 y false 0 comet ")) << class_texts[2];
    for (const std::string& text : class_texts)
        for (const char* left_out : {"star", "galaxy", "quasar", "agn", "variable"})
            EXPECT_EQ(text.find(left_out), std::string::npos) << text;

    // A path through a list or a blob reads as absent in the row form: such a file is
    // left to the row form, and still agrees.
    for (const char* path : {"labels", "mag_custom.list", "cutoutScience", "info.u.x"}) {
        const BothWays seen = prepare_both_ways(crafted, {ticked({}), "20", path, ""}, now, path);
        EXPECT_EQ(seen.from_fields, 0u) << path;
        EXPECT_EQ(seen.rows, 5u) << path;
    }
}

}  // namespace
}  // namespace pelorn

// The tests need their own entry point because the Qt application object has to exist before the
// first one runs and live until the last one ends.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the Unicode case mapping lives in Qt
    ::testing::InitGoogleTest(&argc, argv);
    // The result becomes the exit code, so a failed expectation also fails the process for
    // whatever started it.
    return RUN_ALL_TESTS();
}
