// The table exports, read back by the tools astronomers use: astropy for VOTables,
// pyarrow for Parquet files (tests/tools/read_table_export.py in the venv that
// scripts/setup --tests makes).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/cli_entries.h"
#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "model/value_format.h"
#include "report/html_report.h"
#include "report/parquet_table_writer.h"
#include "report/table_export.h"
#include "report/votable/votable_writer.h"
#include "tests/support/table_reader.h"
#include "tests/support/test_support.h"
#include "transfer/data_transfer_folder.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The round-trip tests run the same checks once per format. The extension goes into the target
// file name and the failure trace, and make builds the sink that does the writing.
struct Format {
    const char* extension;
    TableExportSinkFactory make;
};
const Format kFormats[] = {{".vot", make_votable_table_writer}, {".parquet", make_parquet_table_writer}};

// VOTable 1.4's char is ASCII: other texts are unicodeChar there (Parquet strings are UTF-8).
const char* type_name(const ExportColumn& c, bool votable) {
    // Numbers have the same type name in both formats; only text depends on the votable flag and
    // on whether the column is all ASCII.
    if (c.type == ExportType::integer) return "long";
    if (c.type == ExportType::real) return "double";
    return votable && !c.ascii ? "unicodeChar" : "char";
}

// The column index of `key` in what a reader saw.
std::size_t column_of(const json& table, const std::string& key) {
    const json& cols = table["columns"];
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (cols[i]["name"] == key) return i;
    // This records a failure without stopping the test, so the caller goes on with column 0. Read
    // this message first, as later mismatches may just follow from it.
    ADD_FAILURE() << "no column " << key;
    return 0;
}

// The reader hands over numbers as strings too, so 64-bit integers are never rounded on their way
// through JSON. A null cell gives nullopt, and tests that need a value call value(), which throws
// on it. The row is not range-checked here, so callers assert the row count first.
std::optional<std::string> cell(const json& table, std::size_t row, std::size_t column) {
    const json& c = table["rows"][row][column];
    if (c.is_null()) return std::nullopt;
    return c.get<std::string>();
}

// Both readers see the columns the export settled, with their types and descriptions.
void expect_columns(const json& table, const std::vector<ExportColumn>& columns) {
    // ASSERT only leaves this helper, not the calling test. It keeps the loop below from indexing
    // past the columns that were read.
    ASSERT_EQ(table["columns"].size(), columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        SCOPED_TRACE(columns[i].key);
        const json& c = table["columns"][i];
        EXPECT_EQ(c["name"], columns[i].key);
        // Only what is read from a VOTable carries a "version" key, which is how the expected name
        // for text columns is picked.
        EXPECT_EQ(c["type"], type_name(columns[i], table.contains("version")));
        EXPECT_EQ(c["description"], columns[i].description);
        EXPECT_EQ(c["ucd"], columns[i].ucd);
    }
}

// A text becomes a number only if nothing is lost by it; otherwise it stays text, so an identifier
// with leading zeros is not shortened.
TEST(TableExportCells, TextsBecomeIntegersRealsOrTextsAndIdentifiersStayWhole) {
    using K = ExportCell::Kind;
    struct Case {
        std::string text;
        K kind;
    };
    // 9223372036854775807 is the largest signed 64-bit integer, so one more falls back to text.
    // "007" and "+5" would come back as 7 and 5, so they stay text. "-0" is real because an
    // integer has no negative zero, and "1e999" is text because it overflows a double.
    for (const Case& c : {Case{"", K::null}, Case{"  ", K::null}, Case{"nan", K::null}, Case{"None", K::null},
                          Case{"170040123456789012", K::integer}, Case{"-5", K::integer}, Case{"0", K::integer},
                          Case{"9223372036854775807", K::integer}, Case{"9223372036854775808", K::text},
                          Case{"007", K::text}, Case{"+5", K::text}, Case{"-0", K::real}, Case{"17.5", K::real},
                          Case{"1e5", K::real}, Case{".5", K::real}, Case{"0.25", K::real}, Case{"1e999", K::text},
                          Case{"ZTF21abcdefg", K::text}, Case{"12:00:00.0", K::text}, Case{"1.2.3", K::text},
                          Case{"inf", K::text}}) {
        SCOPED_TRACE(c.text);
        ExportCell cell = export_cell_from_text(c.text);
        EXPECT_EQ(cell.kind, c.kind);
        if (c.kind != K::null) {
            EXPECT_EQ(cell.text, c.text);  // every kind keeps its own text
        }
    }
    // Doubles of this size are 32 apart and this number is not a multiple of 32, so a detour
    // through a double would change it.
    EXPECT_EQ(export_cell_from_text("170040123456789012").integer, 170040123456789012);
    EXPECT_EQ(export_cell_from_value(Value::integer(-3)).text, "-3");
    EXPECT_EQ(export_cell_from_value(Value::real(std::nan(""))).kind, K::null);
    // Raw bytes are not exported; only their count is shown.
    EXPECT_EQ(export_cell_from_value(Value::bytes("abc")).text, "<3 Bytes>");
    EXPECT_EQ(export_cell_from_value(Value::boolean(true)).text, "true");
    // The time cell drops the " UTC" suffix and puts a T between date and time.
    EXPECT_EQ(export_time_cell("2026-03-22 11:06:52 UTC").text, "2026-03-22T11:06:52");
    EXPECT_EQ(export_time_cell("").kind, K::null);
}

// Nulls do not affect the type: "1", "", "-2" is still an integer column, while a column with
// nothing but nulls ends up as text. One "2.5" widens integers to real, and one real text widens
// everything to text.
TEST(TableExportCells, AColumnIsAsNarrowAsAllItsValuesAllow) {
    struct Case {
        std::vector<std::string> texts;
        ExportType type;
    };
    // 9007199254740993 is 2^53 + 1, which a real column would round to 9007199254740992, so mixing
    // it with 2.5 has to give text.
    for (const Case& c : {Case{{"1", "", "-2"}, ExportType::integer}, Case{{"1", "2.5"}, ExportType::real},
                          Case{{"9007199254740993", "2.5"}, ExportType::text},  // would not survive a double
                          Case{{"12345", "ZTF21abc"}, ExportType::text}, Case{{"", "nan"}, ExportType::text}}) {
        // The observed types add up, so each case needs a fresh object.
        TableExportTypes types;
        for (const std::string& t : c.texts) types.observe(0, export_cell_from_text(t));
        EXPECT_EQ(types.type_of(0), c.type) << c.texts[0] << " " << c.texts[1];
    }
}

// Each entry keeps the decoded alert beside the row extracted from it, so tests can compare
// exported cells with the source values. ZTF entries come first, then LSST.
std::vector<ReportEntry> sample_entries() {
    std::vector<ReportEntry> entries;
    auto ztf = read_avro_file(test::fixtures_dir() / "ztf-transfer-avro" / "part-3-305711.avro");
    for (const Value& a : ztf.records)
        entries.push_back({extract_alert_row(a, "fink_sso_ztf_candidates_ztf", "ztf"), a, "ztf"});
    auto lsst = read_avro_file(test::fixtures_dir() / "lsst-transfer-avro" / "part-2-918301.avro");
    for (const Value& a : lsst.records) entries.push_back({extract_alert_row(a, "fink_sso_lsst", "lsst"), a, "lsst"});
    return entries;
}

// Every entry has to be observed before the columns are asked for, since a single late value can
// still widen a type.
std::vector<ExportColumn> settled_columns(const ReportEntrySource& entries) {
    ReportTableExport table(standard_column_keys());
    for (std::size_t i = 0; i < entries.size(); ++i) table.observe(entries.entry(i));
    return table.columns();
}

TEST(TableExport, StreamAlertsReadBackWithExactIdentifiersAndPositions) {
    PELORN_REQUIRE_FIXTURES();
    const std::vector<ReportEntry> entries = sample_entries();
    ASSERT_EQ(entries.size(), 38u);
    ReportEntryList source(entries);
    const std::vector<ExportColumn> columns = settled_columns(source);
    test::TempDir tmp;
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.extension);
        fs::path target = tmp / (std::string("stream") + f.extension);
        export_report_table(source, target, f.make, standard_column_keys());
        json table = test::read_table_export(target);
        expect_columns(table, columns);
        ASSERT_EQ(table["rows"].size(), entries.size());

        std::size_t object = column_of(table, "objectId"), observed = column_of(table, "observed_utc");
        std::size_t ra = column_of(table, "ra_deg"), dec = column_of(table, "dec_deg");
        // Here "ra" is the sexagesimal text and "ra_deg" the number in degrees, while
        // "candidate.magpsf" comes straight from the raw alert.
        std::size_t magpsf = column_of(table, "candidate.magpsf"), sexagesimal = column_of(table, "ra");
        EXPECT_EQ(table["columns"][ra]["ucd"], "pos.eq.ra;meta.main");
        EXPECT_EQ(table["columns"][dec]["ucd"], "pos.eq.dec;meta.main");
        EXPECT_EQ(table["columns"][ra]["unit"], "deg");
        EXPECT_EQ(table["columns"][dec]["type"], "double");
        EXPECT_EQ(table["columns"][observed]["xtype"], "timestamp");
        EXPECT_EQ(ra, sexagesimal + 2);  // after the sexagesimal RA and Dec

        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ReportEntry& e = entries[i];
            SCOPED_TRACE(std::string(e.row.get("objectId")));
            EXPECT_EQ(cell(table, i, object).value_or(""), e.row.get("objectId"));
            // The first 19 characters of "2026-03-22 11:06:52 UTC" end before the suffix, and
            // index 10 is the space. An empty time must skip the replacement and matches a null
            // cell.
            std::string iso(e.row.get("observed_utc").substr(0, 19));
            if (!iso.empty()) iso[10] = 'T';
            EXPECT_EQ(cell(table, i, observed).value_or(""), iso);
            // ZTF alerts hold their position in candidate, the LSST ones in diaSource.
            const Value& candidate = e.raw_alert.get("candidate");
            if (candidate.is_map()) {
                // The comparison is exact, with no tolerance: the exported number must parse back
                // to the very same double.
                EXPECT_EQ(std::stod(cell(table, i, ra).value()), candidate.get("ra").as_float());
                EXPECT_EQ(std::stod(cell(table, i, dec).value()), candidate.get("dec").as_float());
                EXPECT_EQ(std::stod(cell(table, i, magpsf).value()), candidate.get("magpsf").as_float());
            } else {
                const Value& dia = e.raw_alert.get("diaSource");
                ASSERT_TRUE(dia.is_map());
                EXPECT_EQ(std::stod(cell(table, i, ra).value()), dia.get("ra").as_float());
                EXPECT_EQ(std::stod(cell(table, i, dec).value()), dia.get("dec").as_float());
            }
        }
    }
}

TEST(TableExport, DataTransferRecordsKeepTheirSixtyFourBitIdentifiers) {
    PELORN_REQUIRE_FIXTURES();
    DataTransferEntries source(
        read_data_transfer_folder(test::fixtures_dir() / "ftransfer_lsst_2026-03-27_750709"));
    // With no entries the loops below would pass without checking anything.
    ASSERT_GT(source.size(), 0u);
    const std::vector<ExportColumn> columns = settled_columns(source);
    test::TempDir tmp;
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.extension);
        fs::path target = tmp / (std::string("transfer") + f.extension);
        export_report_table(source, target, f.make, standard_column_keys());
        json table = test::read_table_export(target);
        expect_columns(table, columns);
        ASSERT_EQ(table["rows"].size(), source.size());
        std::size_t object = column_of(table, "objectId"), dia_id = column_of(table, "diaSource.diaSourceId");
        std::size_t ra = column_of(table, "ra_deg");
        EXPECT_EQ(table["columns"][dia_id]["type"], "long");
        for (std::size_t i = 0; i < source.size(); ++i) {
            ReportEntry e = source.entry(i);
            EXPECT_EQ(cell(table, i, object).value_or(""), e.row.get("objectId"));
            const Value& dia = e.raw_alert.get("diaSource");
            // Compared as text, so the check itself cannot round the identifier.
            EXPECT_EQ(cell(table, i, dia_id).value(), std::to_string(dia.get("diaSourceId").as_int()));
            // This checks the fixture, not the export: smaller identifiers would survive a double
            // and prove nothing.
            EXPECT_GT(dia.get("diaSourceId").as_int(), std::int64_t{1} << 53);  // beyond a double's integers
            EXPECT_EQ(std::stod(cell(table, i, ra).value()), dia.get("ra").as_float());
        }
    }
}

TEST(TableExport, HostileTextsStillGiveTablesTheReadersParse) {
    // The explicit length of 10 keeps the part after the NUL, where a plain C string would end.
    // "]]>" and "&amp;" test XML escaping, and "\xc3(" is a two-byte UTF-8 sequence cut short.
    const std::string hostile[] = {"<b>bold</b> & \"quoted\" ]]> &amp;", std::string("nul\0inside", 10),
                                   "bell\x07 escape\x1b del\x7f", "bad utf-8 \xff\xfe\xc3(", "tab\tline\nfeed"};
    std::vector<ReportEntry> entries;
    for (const std::string& text : hostile) {
        AlertRow row(make_map({{"objectId", Value::text(text)}, {"survey", Value::text("ZTF")}}));
        // The same text also goes into a raw alert field, so the test can check that both columns
        // treat it alike.
        Value alert = make_map({{"candidate", make_map({{"ra", Value::real(10.5)}, {"dec", Value::real(-3.25)},
                                                        {"rb", Value::text(text)}})}});
        entries.push_back({row, alert, "ztf"});
    }
    test::TempDir tmp;
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.extension);
        fs::path target = tmp / (std::string("hostile") + f.extension);
        export_report_table(ReportEntryList(entries), target, f.make, standard_column_keys());
        json table = test::read_table_export(target);
        ASSERT_EQ(table["rows"].size(), entries.size());
        std::size_t object = column_of(table, "objectId"), raw = column_of(table, "candidate.rb");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::string seen = cell(table, i, object).value();
            EXPECT_EQ(cell(table, i, raw).value(), seen);
            // The byte 0xff never occurs in valid UTF-8, so finding it would mean the bad bytes
            // got through.
            EXPECT_EQ(seen.find('\xff'), std::string::npos);
            // XML 1.0 cannot hold a BEL character even when escaped, whereas a Parquet string can.
            if (f.make == make_votable_table_writer) {
                EXPECT_EQ(seen.find('\x07'), std::string::npos);
            }
        }
        // Rows 0 and 4 hold only characters that both formats can carry, so they must come back
        // unchanged.
        EXPECT_EQ(cell(table, 0, object).value(), hostile[0]);
        EXPECT_EQ(cell(table, 4, object).value(), hostile[4]);
    }
}

TEST(TableExport, LargeParquetExportsGoOutInRowGroupsAndFailuresLeaveOldFilesAlone) {
    std::vector<ReportEntry> entries;
    // One full row group plus ten rows, which gives the two groups expected below.
    const std::size_t n = PARQUET_EXPORT_ROW_GROUP + 10;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        entries.push_back({AlertRow(make_map({{"objectId", Value::text(std::to_string(i))}})), Value(), "ztf"});
    test::TempDir tmp;
    fs::path target = tmp / "many.parquet";
    export_report_table(ReportEntryList(entries), target, make_parquet_table_writer, {"objectId"});
    json table = test::read_table_export(target);
    EXPECT_EQ(table["row_groups"], 2);
    ASSERT_EQ(table["rows"].size(), n);
    // The identifiers were given as text, but all are plain digits, so the column settles as an
    // integer.
    EXPECT_EQ(table["columns"][0]["type"], "long");
    // The last row lies in the second group, so this also checks that the groups are read back in
    // order.
    EXPECT_EQ(cell(table, n - 1, 0).value(), std::to_string(n - 1));

    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.extension);
        fs::path old = tmp / (std::string("old") + f.extension);
        test::write_file(old, "old");
        {
            // The inner scope destroys the sink before the old file is read again, so anything its
            // destructor does to the target would show.
            std::unique_ptr<TableExportSink> sink = f.make(old);
            sink->begin({export_column("objectId")}, 1);
            sink->row({export_cell_from_text("x")});
        }  // dropped without finish()
        EXPECT_EQ(test::read_file(old), "old");
        // A regular file stands where the target's folder should be, so the writer cannot create
        // its output and must throw from the factory call itself.
        test::write_file(tmp / "file", "x");
        EXPECT_THROW(f.make(tmp / "file" / (std::string("t") + f.extension)), std::runtime_error);
    }
}

}  // namespace
}  // namespace pelorn
