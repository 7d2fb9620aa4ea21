// The main window's settings file: exact written form, lenient reading key by key, the
// last-query snapshot, and saving that never tears or reports.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/json.h"
#include "tests/support/test_support.h"
#include "ui/gui_settings.h"

namespace pelorn {
namespace {

// The tests that use this path check for the fixtures first with PELORN_REQUIRE_FIXTURES.
std::filesystem::path golden_path() { return test::fixtures_dir() / "window" / "pelorn_settings.json"; }

// Goes from text straight to the state without the file loader, so these cases exercise only the
// handling of single keys. Broken files are tested through _load_gui_settings instead.
GuiSettings read_text(const std::string& json) { return read_gui_settings(parse_json(json)); }

// The result follows the order of object_filters in the controls, not the order in the JSON, so
// expected lists must be written in control order, for example sso before comet.
std::vector<std::string> ticked(const QueryControls& c) {
    std::vector<std::string> out;
    for (const auto& [id, on] : c.object_filters)
        if (on) out.push_back(id);
    return out;
}

// Read and written again, a complete file comes back byte for byte: key order, indent,
// \u escapes (a surrogate pair too), no final line end, and a last query with its own
// member order and keys the program does not know.
TEST(GuiSettingsFile, RoundTripIsByteForByte) {
    PELORN_REQUIRE_FIXTURES();
    const std::string golden = test::read_file(golden_path());
    // An unreadable or empty fixture stops the test here instead of showing up as a confusing text
    // difference below.
    ASSERT_FALSE(golden.empty());
    // The path is file to document, document to state, then back to document and text. A key lost
    // in any of these steps breaks the byte comparison.
    const GuiSettings s = read_gui_settings(_load_gui_settings(golden_path()));
    EXPECT_EQ(gui_settings_text(gui_settings_document(s)), golden);

    // Saving goes through the same writer.
    test::TempDir dir;
    // The test never creates the "settings" folder, so the save has to make missing parent folders
    // itself.
    const auto file = dir / "settings" / "pelorn_settings.json";
    _save_gui_settings(file, gui_settings_document(s));
    EXPECT_EQ(test::read_file(file), golden);
}

TEST(GuiSettingsFile, GoldenValuesReachTheState) {
    PELORN_REQUIRE_FIXTURES();
    const GuiSettings s = read_gui_settings(_load_gui_settings(golden_path()));
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, the "f" of "fung" would be read as part of \xbc.
    EXPECT_EQ(s.controls.topics.ztf, "fink_sso_ztf_candidates_ztf, Pr\xc3\xbc" "fung");
    EXPECT_EQ(s.controls.servers.lsst, "localhost:9092");
    // Limit, like days back, is held as the text of its entry field, while the divider position is
    // a number.
    EXPECT_EQ(s.controls.limit, "35");
    EXPECT_EQ(ticked(s.controls), (std::vector<std::string>{"sso", "comet", "unknown"}));
    EXPECT_EQ(s.controls.mag_column, "diaSource.psfMag");
    EXPECT_EQ(s.log_sash_y, 333);
    // Reading an empty optional with * is undefined, so the test must stop here if no geometry was
    // read.
    ASSERT_TRUE(s.geometry.has_value());
    EXPECT_EQ(*s.geometry, (WindowGeometry{1100, 650, 40, 30}));
    EXPECT_EQ(s.table.extra_columns, std::vector<std::string>{"diaSource.psfFlux"});
    EXPECT_EQ(s.table.current_sort_column, "mag");
    EXPECT_FALSE(s.table.current_sort_ascending);
    EXPECT_EQ(s.transfer.extra_cond, "magpsf < 19");
    EXPECT_TRUE(s.last_query_saved);
    // The first member comes from the file itself. A snapshot made by _query_snapshot starts with
    // "topics", so this shows that the stored order is kept rather than rebuilt.
    EXPECT_EQ(s.last_query.key_at(0), "triggered");
}

// Every key falls back to its own default when its value is unusable; the rest applies.
TEST(GuiSettingsFile, ReadsLenientlyKeyByKey) {
    // check is a plain function pointer, so the lambdas in the table must not capture anything;
    // all they need comes from the settings passed in.
    struct Case {
        const char* name;
        const char* json;
        void (*check)(const GuiSettings&);
    };
    const Case cases[] = {
        {"no filters, asteroid flag false: nothing ticked", R"({"only_asteroid_only": false})",
         [](const GuiSettings& s) { EXPECT_TRUE(ticked(s.controls).empty()); }},
        {"no filters, asteroid flag true: sso", R"({"only_asteroid_only": true})",
         [](const GuiSettings& s) { EXPECT_EQ(ticked(s.controls), std::vector<std::string>{"sso"}); }},
        {"neither: sso", R"({})",
         [](const GuiSettings& s) { EXPECT_EQ(ticked(s.controls), std::vector<std::string>{"sso"}); }},
        {"filters present: the flag does not touch them",
         R"({"only_asteroid_only": false, "filters": {"object_filters": {"comet": 1}}})",
         [](const GuiSettings& s) { EXPECT_EQ(ticked(s.controls), std::vector<std::string>{"comet"}); }},
        {"object_filters not an object: sso", R"({"filters": {"object_filters": [1]}})",
         [](const GuiSettings& s) { EXPECT_EQ(ticked(s.controls), std::vector<std::string>{"sso"}); }},
        {"unknown magnitude column", R"({"filters": {"mag_column": "flux", "mag_limit": 19}})",
         [](const GuiSettings& s) {
             // The two keys of one object are judged apart: the unknown column "flux" falls back
             // to "mag", while its neighbour, the number 19, is accepted and turned into the text
             // "19".
             EXPECT_EQ(s.controls.mag_column, "mag");
             EXPECT_EQ(s.controls.mag_limit, "19");
         }},
        {"visible columns empty: all", R"({"visible_columns": []})",
         [](const GuiSettings& s) { EXPECT_EQ(s.table.visible_columns.size(), 17u); }},
        {"visible columns repeated and unknown", R"({"visible_columns": ["ra", "ra", "nope", 3]})",
         [](const GuiSettings& s) {
             // The repeated "ra" counts once, and "nope" and 3 are dropped. The columns nr,
             // objectClass and magSource then follow although the file does not list them, so a
             // reader of this list cannot expect just the stored keys.
             EXPECT_EQ(s.table.visible_columns,
                       (std::vector<std::string>{"ra", "nr", "objectClass", "magSource"}));
         }},
        {"sort column not a table column", R"({"active_sort_column": "nope", "sort": [1]})",
         [](const GuiSettings& s) {
             // An unusable sort column leaves no active column at all, and a "sort" value that is
             // not an object leaves every column ascending.
             EXPECT_FALSE(s.table.current_sort_column.has_value());
             for (const auto& [key, ascending] : s.table.sort_state) EXPECT_TRUE(ascending) << key;
         }},
        {"retired LSST topic", R"({"topics": {"lsst": "fink_sso_lsst_candidates_lsst", "ztf": 5}})",
         [](const GuiSettings& s) {
             // The retired name is exchanged for the uniform sample topic, whereas the number 5 is
             // not taken as a topic and ZTF gets its default.
             EXPECT_EQ(s.controls.topics.lsst, "fink_uniform_sample_lsst");
             EXPECT_EQ(s.controls.topics.ztf, "fink_sso_ztf_candidates_ztf");
         }},
        {"blank LSST topic", R"({"topics": {"lsst": " , "}})",
         [](const GuiSettings& s) { EXPECT_EQ(s.controls.topics.lsst, "fink_uniform_sample_lsst"); }},
        {"limit as a number is ignored", R"({"limit": 50, "days_back": 4})",
         [](const GuiSettings& s) {
             // Numbers are not treated alike: 50 for the limit is refused and the default "20"
             // stays, but 4 for days back becomes "4". A query snapshot, in contrast, does accept
             // a numeric limit.
             EXPECT_EQ(s.controls.limit, "20");
             EXPECT_EQ(s.controls.days_back, "4");
         }},
        {"divider null", R"({"log_sash_y": null})",
         [](const GuiSettings& s) { EXPECT_FALSE(s.log_sash_y.has_value()); }},
        {"divider fraction truncated", R"({"log_sash_y": 300.9})",
         [](const GuiSettings& s) { EXPECT_EQ(s.log_sash_y, 300); }},
        {"divider not a number", R"({"log_sash_y": "high"})",
         [](const GuiSettings& s) { EXPECT_FALSE(s.log_sash_y.has_value()); }},
        {"widths: unusable entries give defaults",
         R"({"columns": {"ra": {"width": "90"}, "dec": {"width": "wide"}, "mag": 7, "nope": {"width": 5}}})",
         [](const GuiSettings& s) {
             // A width may be a number in text form, so "90" gives 90. "wide" is no number, 7 is
             // no object and "nope" is no column. Only usable widths get an entry; the default is
             // expressed by the entry being absent.
             EXPECT_EQ(s.table.column_widths, (std::vector<std::pair<std::string, int>>{{"ra", 90}}));
         }},
        {"extra columns: standard keys and non-texts dropped",
         R"({"extra_columns": ["ra", 1, "xm.simbad_otype"]})",
         [](const GuiSettings& s) { EXPECT_EQ(s.table.extra_columns, std::vector<std::string>{"xm.simbad_otype"}); }},
        {"data transfer not an object", R"({"datatransfer": "x"})",
         [](const GuiSettings& s) { EXPECT_EQ(s.transfer.start_date, "2026-06-30"); }},
        {"geometry not a geometry", R"({"geometry": "1240x720"})",
         [](const GuiSettings& s) { EXPECT_FALSE(s.geometry.has_value()); }},
        {"last query empty: nothing to load", R"({"last_query": {}})",
         [](const GuiSettings& s) {
             // An empty object still counts as a saved query, unlike a value of the wrong type,
             // which clears last_query_saved.
             EXPECT_TRUE(s.last_query_saved);
             EXPECT_EQ(s.last_query.size(), 0u);
         }},
        {"last query without its stamps", R"({"last_query": {"topics": {}}})",
         [](const GuiSettings& s) {
             // The missing stamps are filled in while reading, so later code can ask for both keys
             // without checking for them.
             EXPECT_EQ(s.last_query.get("triggered").as_text(), "both");
             EXPECT_EQ(s.last_query.get("saved_at_utc").as_text(), "unknown");
         }},
        {"last query not an object", R"({"last_query": [1]})",
         [](const GuiSettings& s) {
             // Even when the stored value is refused, last_query remains an object and can be
             // queried by key.
             EXPECT_FALSE(s.last_query_saved);
             EXPECT_TRUE(s.last_query.is_map());
         }},
    };
    for (const auto& c : cases) {
        // The checks run inside lambdas shared by one loop, so without the trace a failure would
        // not say which case it belongs to.
        SCOPED_TRACE(c.name);
        c.check(read_text(c.json));
    }
}

TEST(GuiSettingsFile, UnreadableFilesGiveDefaults) {
    test::TempDir dir;
    // The four contents fail at different stages: broken syntax, valid JSON of the wrong type, a
    // byte 0xFF that can never occur in UTF-8, and no content at all. Each has to end in the same
    // defaults, without an exception reaching the caller.
    const std::vector<std::pair<const char*, std::string>> files = {
        {"not JSON", "{\"limit\": "}, {"not an object", "[1, 2]"}, {"not UTF-8", "{\"limit\": \"\xff\"}"}, {"empty", ""}};
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        test::write_file(dir / "s.json", content);
        const GuiSettings s = read_gui_settings(_load_gui_settings(dir / "s.json"));
        EXPECT_EQ(s.controls.limit, "20");
        EXPECT_EQ(ticked(s.controls), std::vector<std::string>{"sso"});
    }
    // The loader answers with an empty document, which the reader then treats like {}: every key
    // takes its default.
    EXPECT_EQ(_load_gui_settings(dir / "missing.json").size(), 0u);
    EXPECT_EQ(_load_gui_settings(dir.path()).size(), 0u);  // a folder
}

// Keys the program does not know are dropped; a fresh state writes every key.
TEST(GuiSettingsFile, WritesEveryKnownKeyAndNothingElse) {
    const GuiSettings s = read_text(R"({"mystery": 1, "limit": "7"})");
    // The text is parsed again, so the order checked below is the one that was really written, not
    // just the one held in memory.
    const Value doc = parse_json(gui_settings_text(gui_settings_document(s)));
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < doc.size(); ++i) keys.emplace_back(doc.key_at(i));
    // The comparison covers order as well as names. The order is fixed by the writer: "limit" was
    // the only known key in the input and still comes twelfth.
    EXPECT_EQ(keys, (std::vector<std::string>{"columns", "extra_columns", "visible_columns", "sort",
                                              "active_sort_column", "active_sort_ascending", "filters", "geometry",
                                              "log_sash_y", "topics", "servers", "limit", "days_back",
                                              "only_asteroid_only", "datatransfer", "last_query"}));
    EXPECT_EQ(doc.get("limit").as_text(), "7");
}

// On writing, the LSST text is split, blank parts are dropped, the retired name is replaced, and
// the rest is joined with bare commas: three parts, one of them blank, become two. The ZTF text
// keeps its blanks and empty parts.
TEST(GuiSettingsFile, LsstTopicIsWrittenCleanedZtfAsTyped) {
    GuiSettings s;
    s.controls.topics.ztf = " a ,, b ";
    s.controls.topics.lsst = "fink_sso_ztf_candidates_ztf, ,fink_in_tns_lsst ";
    const Value doc = gui_settings_document(s);
    EXPECT_EQ(doc.get("topics").get("ztf").as_text(), " a ,, b ");
    EXPECT_EQ(doc.get("topics").get("lsst").as_text(), "fink_uniform_sample_lsst,fink_in_tns_lsst");
}

// A failed save says nothing, leaves no temporary file and keeps what was there.
TEST(GuiSettingsFile, FailedSaveIsSilent) {
    test::TempDir dir;
    test::write_file(dir / "blocker", "x");
    // "blocker" is a plain file, so no folder of that name can be made and the save cannot even
    // reach its target.
    EXPECT_NO_THROW(_save_gui_settings(dir / "blocker" / "settings.json", gui_settings_document(GuiSettings{})));
    std::filesystem::create_directory(dir / "a-folder");
    // Here the parent folder is fine, but a folder already occupies the target name, so the file
    // cannot take its place.
    EXPECT_NO_THROW(_save_gui_settings(dir / "a-folder", gui_settings_document(GuiSettings{})));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // A directory iterator promises no order, so the names are sorted before comparing. The exact
    // list would also show a temporary file left by either save.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a-folder", "blocker"}));
    EXPECT_EQ(test::read_file(dir / "blocker"), "x");
}

TEST(QuerySnapshot, AppliesQueryFieldsButNotFilters) {
    QueryControls c;
    c.mag_limit = "18";
    // Index 1 is the comet filter. It is ticked beforehand, and the limit set to 18, so that the
    // controls differ from the snapshot and any overwriting would be seen.
    c.object_filters[1].second = true;
    const Value snapshot = parse_json(R"({
        "topics": {"ztf": "z1,z2", "lsst": "fink_sso_ztf_candidates_ztf; fink_in_tns_lsst"},
        "servers": {"ztf": "h:1", "lsst": 7},
        "limit": 50, "days_back": 3, "only_asteroid_only": 0,
        "filters": {"object_filters": {"sso": false}, "mag_limit": "10", "mag_column": "scienceFlux"}})");
    // The controls are changed in place, and the return value only says whether the snapshot was
    // an object.
    ASSERT_TRUE(_load_query_snapshot(snapshot, c));
    EXPECT_EQ(c.topics.ztf, "z1,z2");
    // A semicolon separates topics as well as a comma does. The names are rejoined with a comma
    // after the retired one has been replaced.
    EXPECT_EQ(c.topics.lsst, "fink_uniform_sample_lsst,fink_in_tns_lsst");
    EXPECT_EQ(c.servers.ztf, "h:1");
    // A number is not turned into a server text, although the numbers 50 and 3 below do become the
    // texts of limit and days back.
    EXPECT_EQ(c.servers.lsst, "kafka-lsst.fink-broker.org:24499");
    EXPECT_EQ(c.limit, "50");
    EXPECT_EQ(c.days_back, "3");
    // The stored 0 is read as false, so the flag need not be a JSON boolean.
    EXPECT_FALSE(c.only_asteroid);
    EXPECT_EQ(c.mag_limit, "18");
    EXPECT_EQ(c.mag_column, "mag");
    // The snapshot says sso is off, yet it remains ticked: the whole "filters" object is passed
    // over when a query is loaded.
    EXPECT_EQ(ticked(c), (std::vector<std::string>{"sso", "comet"}));

    EXPECT_FALSE(_load_query_snapshot(parse_json("[1]"), c));
}

// Nothing is trimmed or replaced when recording; the LSST topics are cleaned when the snapshot is
// loaded. "filters" is recorded too, even though loading does not apply it.
TEST(QuerySnapshot, RecordsControlsAsTyped) {
    QueryControls c;
    c.topics.lsst = " fink_sso_ztf_candidates_ztf ";
    c.limit = " 7 ";
    const Value snapshot = _query_snapshot(c);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < snapshot.size(); ++i) keys.emplace_back(snapshot.key_at(i));
    EXPECT_EQ(keys, (std::vector<std::string>{"topics", "servers", "limit", "days_back", "only_asteroid_only", "filters"}));
    EXPECT_EQ(snapshot.get("topics").get("lsst").as_text(), " fink_sso_ztf_candidates_ztf ");
    EXPECT_EQ(snapshot.get("limit").as_text(), " 7 ");
}

// Both offsets are required, each after its own plus sign. A negative one therefore reads "+-8",
// and the writer has to produce the same form for the text to be read back.
TEST(WindowGeometryText, ParsesOnlyTheFullForm) {
    EXPECT_EQ(parse_geometry_text("1240x720+10+-8"), (WindowGeometry{1240, 720, 10, -8}));
    // Refused are missing parts, a width of zero, a blank at the end, a letter among the digits
    // and a width far beyond any screen. Each gives an empty result rather than a partly filled
    // geometry.
    for (const char* bad : {"", "1240x720", "0x720+0+0", "x720+1+1", "1240x720+1+1 ", "99999999x1+0+0", "1x1+a+0"})
        EXPECT_FALSE(parse_geometry_text(bad).has_value()) << bad;
    EXPECT_EQ(geometry_text({1240, 720, 10, -8}), "1240x720+10+-8");
}

}  // namespace
}  // namespace pelorn
