// Parquet files become records: real Data Transfer files and files written here with
// Arrow in shapes the broker does not use.

#include <optional>
#include <set>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

#include "tests/support/test_support.h"
#include "transfer/parquet_records.h"

namespace pelorn {
namespace {

using test::TempDir;

// Writes the table through Arrow's file stream so the tests below read a real file from disk. A
// smaller rows_per_group splits the table into several row groups; the default keeps these small
// tables in one. It returns void because the ASSERT macros leave the function with a bare return.
void write_parquet(const std::filesystem::path& path, const std::shared_ptr<arrow::Table>& table,
                   std::int64_t rows_per_group = 1024 * 1024) {
    auto out = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
    // store_schema puts the Arrow schema into the file's metadata. Plain Parquet types cannot
    // carry everything the tests check: the "+02:00" zone would come back as UTC and the
    // dictionary column as plain strings.
    auto props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, rows_per_group,
                                           parquet::default_writer_properties(), props)
                    .ok());
    ASSERT_TRUE(out->Close().ok());
}

// Builds arrays from a few literal rows through Arrow's own builders (ArrayFromJSON lives in
// a library the wheel does not ship).
template <typename Builder, typename T>
std::shared_ptr<arrow::Array> build(std::shared_ptr<arrow::DataType> type, const std::vector<std::optional<T>>& values) {
    std::unique_ptr<arrow::ArrayBuilder> b;
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void and this one
    // returns the array.
    EXPECT_TRUE(arrow::MakeBuilder(arrow::default_memory_pool(), type, &b).ok());
    // The cast is unchecked, so Builder must be the class MakeBuilder creates for this type, for
    // example Int8Builder for int8().
    auto& typed = static_cast<Builder&>(*b);
    for (const auto& v : values) EXPECT_TRUE((v ? typed.Append(*v) : typed.AppendNull()).ok());
    return b->Finish().ValueOrDie();
}

// FITS data opens with the keyword SIMPLE, so six bytes are enough to recognise a cutout. A
// shorter blob gives a shorter string instead of an error.
std::string fits_prefix(const Value& v) { return std::string(v.as_bytes().substr(0, 6)); }

TEST(ParquetRecords, RealDataTransferFolderReadsAsNestedRecords) {
    PELORN_REQUIRE_FIXTURES();
    auto folder = test::fixtures_dir() / "ftransfer_lsst_2026-03-27_750709";
    // One pool is handed to both reads. The pointer comparisons of shapes further down rely on
    // that.
    auto shapes = std::make_shared<ShapePool>();
    auto a = ParquetRecordFile::read(folder / "part-1-0-120932350.parquet", shapes);
    auto b = ParquetRecordFile::read(folder / "part-1-0-86837363.parquet", shapes);
    // The row counts are asserted, not just expected, because records 0 and 1 of this file and
    // record 0 of the other are read below.
    ASSERT_EQ(a.num_rows(), 2u);
    ASSERT_EQ(b.num_rows(), 1u);
    ASSERT_EQ(a.column_names().size(), 29u);
    EXPECT_EQ(a.column_names().front(), "diaSourceId");
    EXPECT_EQ(a.column_names().back(), "tns_type_recomputed");
    EXPECT_EQ(a.non_empty_columns(), a.column_names());  // every column has values in the sample

    // A set makes the check independent of row order, and three distinct ids from 2 + 1 rows also
    // show that no row is read twice. Doubles of this size are 32 apart, and none of the three ids
    // is a multiple of 32.
    std::set<std::int64_t> ids;
    for (const auto* f : {&a, &b})
        for (std::size_t r = 0; r < f->num_rows(); ++r) ids.insert(f->record(r).get("diaSourceId").as_int());
    // 64-bit identifiers stay exact (a double would round these).
    EXPECT_EQ(ids, (std::set<std::int64_t>{170112044704464914LL, 170112044672483333LL, 170112044700794907LL}));

    RawAlert rec = a.record(0);
    ASSERT_TRUE(rec.is_map());
    EXPECT_EQ(rec.size(), 29u);
    const Value& dia = rec.get("diaSource");
    ASSERT_TRUE(dia.is_map());
    EXPECT_EQ(dia.size(), 98u);
    EXPECT_EQ(dia.key_at(0), "diaSourceId");
    EXPECT_EQ(dia.get("diaSourceId").as_int(), rec.get("diaSourceId").as_int());
    EXPECT_TRUE(dia.get("ra").is_float());
    // Non-nullable records of the broker's schema arrive with all fields null: keys kept, values absent.
    const Value& ss = rec.get("ssSource");
    ASSERT_TRUE(ss.is_map());
    // contains is checked as well as is_absent, to tell a key that is present with a null value
    // from a key that was dropped.
    EXPECT_TRUE(ss.contains("designation"));
    EXPECT_TRUE(ss.get("designation").is_absent());
    // Lists of records, byte blobs, maps, booleans inside structs.
    const Value& prv = rec.get("prvDiaSources");
    ASSERT_TRUE(prv.is_list());
    EXPECT_GT(prv.size(), 100u);
    EXPECT_TRUE(prv.at(0).is_map());
    EXPECT_EQ(fits_prefix(rec.get("cutoutScience")), "SIMPLE");
    EXPECT_TRUE(rec.get("cutoutScience").is_bytes());
    const Value& lc = rec.get("lc_features");
    ASSERT_TRUE(lc.is_map());
    ASSERT_GT(lc.size(), 0u);
    // The entry is taken by position, so the test does not depend on which keys the map holds.
    EXPECT_TRUE(lc.at(0).get("mean").is_float());
    EXPECT_EQ(rec.get("pred").get("is_sso"), Value::boolean(false));
    EXPECT_EQ(rec.get("year").as_int(), 2026);

    // Records of both files share their key lists.
    EXPECT_EQ(a.record(0).get("diaSource").shape().get(), b.record(0).get("diaSource").shape().get());
    // This compares addresses, not contents: records from different files and different rows must
    // point to the very same key list.
    EXPECT_EQ(a.record(1).shape().get(), b.record(0).shape().get());

    // Bytes already in memory read as the file does.
    auto in_memory = ParquetRecordFile::from_bytes(test::read_file(folder / "part-1-0-86837363.parquet"));
    EXPECT_EQ(in_memory.column_names(), b.column_names());
    // from_bytes gets no pool here, so the records are compared by value and not by the address of
    // their shapes.
    EXPECT_EQ(in_memory.record(0), b.record(0));

    // The row view leaves out lists and blobs and nothing else.
    RawAlert slim = a.record(0, RecordDetail::for_rows);
    // The same size shows that a column left out keeps its key and only loses its value.
    EXPECT_EQ(slim.size(), rec.size());
    EXPECT_TRUE(slim.get("prvDiaSources").is_absent());
    EXPECT_TRUE(slim.get("cutoutScience").is_absent());
    EXPECT_EQ(slim.get("diaSource"), rec.get("diaSource"));
    EXPECT_EQ(slim.get("lc_features"), rec.get("lc_features"));
    EXPECT_EQ(slim.get("xm"), rec.get("xm"));

    // A handle rebuilds the same record later, and keeps the file alive by itself.
    DataTransferRecord handle = a.handle(1);
    // The expected record must be taken before the next line replaces the file object it comes
    // from.
    RawAlert expected = a.record(1);
    // Assigning an empty file drops this variable's hold on the data, so handle.get() can only
    // succeed through what the handle itself keeps.
    a = ParquetRecordFile();
    EXPECT_EQ(handle.get(), expected);

    // Decoding only some fields: the other columns stay absent, structs keep the members asked for.
    std::vector<std::string> fields{"diaSourceId", "diaSource.ra", "diaSource.nothing", "xm.simbad_otype", "year.x"};
    // Two of the requested paths lead nowhere: diaSource has no member "nothing", and year is a
    // number with nothing below it. Neither makes the read fail; asking for "year.x" leaves year
    // absent.
    std::vector<RawAlert> partial;
    // The callback receives the narrowed records during the read, once for each row and in row
    // order, which is why partial[1] can be compared with row 1.
    auto c = ParquetRecordFile::read(folder / "part-1-0-120932350.parquet", shapes, &fields,
                                     [&](const RawAlert& r) { partial.push_back(r); });
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_EQ(partial[0].size(), 29u);
    EXPECT_EQ(partial[0].get("diaSourceId"), c.record(0).get("diaSourceId"));
    EXPECT_EQ(partial[1].get("diaSource").get("ra"), expected.get("diaSource").get("ra"));
    EXPECT_FALSE(partial[1].get("diaSource").contains("dec"));
    EXPECT_EQ(partial[1].get("xm").get("simbad_otype"), expected.get("xm").get("simbad_otype"));
    EXPECT_LE(partial[1].get("xm").size(), 2u);
    EXPECT_TRUE(partial[1].get("year").is_absent());
    EXPECT_TRUE(partial[1].get("prvDiaSources").is_absent());
    // The field list narrows only what the callback sees. The returned file still builds the full
    // record.
    EXPECT_EQ(c.record(1), expected);
}

// Each column holds two rows: row 0 has a value everywhere and is compared as one whole record,
// while row 1 holds the nulls, empty values and other edge cases, checked field by field.
TEST(ParquetRecords, TypesOutsideTheBrokersSchema) {
    TempDir dir;
    namespace a = arrow;
    using a::default_memory_pool, a::field, a::TimeUnit;
    auto i64 = a::int64();

    // list<list<int64>>
    auto inner = std::make_shared<a::Int64Builder>();
    auto mid = std::make_shared<a::ListBuilder>(default_memory_pool(), inner);
    a::ListBuilder nested(default_memory_pool(), mid);
    // Append on a list builder opens a new list, and whatever the child builder receives next
    // belongs to it until the next Append. The order of these calls therefore is the structure:
    // open row 0, open [1, 2], fill it, open an empty list, add a null list.
    ASSERT_TRUE(nested.Append().ok());  // [[1, 2], [], null]
    ASSERT_TRUE(mid->Append().ok());
    ASSERT_TRUE(inner->AppendValues({1, 2}).ok());
    ASSERT_TRUE(mid->Append().ok());
    ASSERT_TRUE(mid->AppendNull().ok());
    ASSERT_TRUE(nested.AppendNull().ok());  // null
    auto nested_arr = nested.Finish().ValueOrDie();

    // map<string, int64>: {"g": 1, "r": null}, {}
    auto mkeys = std::make_shared<a::StringBuilder>();
    auto mitems = std::make_shared<a::Int64Builder>();
    a::MapBuilder map(default_memory_pool(), mkeys, mitems);
    ASSERT_TRUE(map.Append().ok());
    ASSERT_TRUE(mkeys->AppendValues({"g", "r"}).ok());
    ASSERT_TRUE(mitems->Append(1).ok());
    // Keys and items are separate builders that must stay the same length, so the key "r" needs an
    // explicit null item.
    ASSERT_TRUE(mitems->AppendNull().ok());
    // Opening a map without adding entries makes row 1 an empty map, which must read differently
    // from the null map in the next column.
    ASSERT_TRUE(map.Append().ok());
    auto map_arr = map.Finish().ValueOrDie();

    // map<int32, string>: {7: "seven"}, null
    auto ikeys = std::make_shared<a::Int32Builder>();
    auto iitems = std::make_shared<a::StringBuilder>();
    a::MapBuilder imap(default_memory_pool(), ikeys, iitems);
    ASSERT_TRUE(imap.Append().ok());
    // Record keys are text, so the integer key 7 is expected back as "7".
    ASSERT_TRUE(ikeys->Append(7).ok());
    ASSERT_TRUE(iitems->Append("seven").ok());
    ASSERT_TRUE(imap.AppendNull().ok());
    auto imap_arr = imap.Finish().ValueOrDie();

    // dictionary<int32, string>
    a::StringDictionaryBuilder dict;
    ASSERT_TRUE(dict.Append("Asteroid").ok());
    ASSERT_TRUE(dict.AppendNull().ok());
    auto dict_arr = dict.Finish().ValueOrDie();

    // struct<inner: struct<x: double, tags: list<string>>, flag: bool>
    auto x = std::make_shared<a::DoubleBuilder>();
    auto tag = std::make_shared<a::StringBuilder>();
    auto tags = std::make_shared<a::ListBuilder>(default_memory_pool(), tag);
    auto inner_type = a::struct_({field("x", a::float64()), field("tags", a::list(a::utf8()))});
    auto inner_b = std::make_shared<a::StructBuilder>(inner_type, default_memory_pool(),
                                                   std::vector<std::shared_ptr<a::ArrayBuilder>>{x, tags});
    auto flag = std::make_shared<a::BooleanBuilder>();
    auto outer_type = a::struct_({field("inner", inner_type), field("flag", a::boolean())});
    a::StructBuilder outer(outer_type, default_memory_pool(), std::vector<std::shared_ptr<a::ArrayBuilder>>{inner_b, flag});
    // A struct builder's Append marks only the struct itself as present. Each child needs its own
    // append for the row, or the children's lengths drift apart.
    ASSERT_TRUE(outer.Append().ok());
    ASSERT_TRUE(inner_b->Append().ok());
    ASSERT_TRUE(x->Append(1.5).ok());
    ASSERT_TRUE(tags->Append().ok());
    ASSERT_TRUE(tag->AppendValues({"a", "b"}).ok());
    ASSERT_TRUE(flag->Append(true).ok());
    ASSERT_TRUE(outer.Append().ok());  // inner null, flag null
    // AppendNull on a struct builder also fills a slot in its children, so x and tags need no call
    // for this row.
    ASSERT_TRUE(inner_b->AppendNull().ok());
    ASSERT_TRUE(flag->AppendNull().ok());
    auto struct_arr = outer.Finish().ValueOrDie();

    // The first value is 2^64 - 1, too large for a signed 64-bit integer, and is expected as text.
    // The 5 in the same column fits and is expected as an integer, so the kind depends on the
    // value, not the column.
    auto big = build<a::UInt64Builder, std::uint64_t>(a::uint64(), {18446744073709551615ULL, 5});
    auto tiny = build<a::Int8Builder, std::int8_t>(a::int8(), {-7, std::nullopt});
    auto f32 = build<a::FloatBuilder, float>(a::float32(), {0.1f, std::nullopt});
    auto text = build<a::LargeStringBuilder, std::string>(a::large_utf8(), {std::string("ü-long text beyond inline"), ""});
    // The length 3 is needed because the data starts with a zero byte, where a plain C string
    // would end.
    auto blob = build<a::BinaryBuilder, std::string>(a::binary(), {std::string("\x00\x01\xff", 3), std::nullopt});
    auto when = build<a::TimestampBuilder, std::int64_t>(a::timestamp(TimeUnit::MICRO, "UTC"), {1700000000123456LL, std::nullopt});
    // -1999 ns is -1.999 microseconds. Rounding down gives -2, while cutting off the fraction
    // would give -1, so a negative value is needed to tell them apart. The second value is exactly
    // one day.
    auto naive_ns = build<a::TimestampBuilder, std::int64_t>(a::timestamp(TimeUnit::NANO), {-1999LL, 86400000000000LL});
    auto zoned_ms = build<a::TimestampBuilder, std::int64_t>(a::timestamp(TimeUnit::MILLI, "+02:00"), {0, 1000});
    // Day 19000 counted from 1970-01-01 is 2022-01-08.
    auto day = build<a::Date32Builder, std::int32_t>(a::date32(), {19000, std::nullopt});
    // 3723000001 microseconds are 3723 seconds and 1 microsecond: 1 h, 2 min, 3 s, so
    // "01:02:03.000001". The zero shows that the fraction is left off when there is none.
    auto tod = build<a::Time64Builder, std::int64_t>(a::time64(TimeUnit::MICRO), {3723000001LL, 0});
    // 2^53 + 1 is the first positive integer a double cannot hold, so a detour through floating
    // point would show up here.
    auto id = build<a::Int64Builder, std::int64_t>(a::int64(), {9007199254740993LL, -1});

    // Table::Make pairs fields and arrays by position, so this list and the array list below must
    // keep the same order. Several types are taken from the finished arrays so that the two cannot
    // disagree.
    auto schema = a::schema({field("id", i64), field("big", a::uint64()), field("tiny", a::int8()), field("f32", a::float32()),
                                 field("text", a::large_utf8()), field("blob", a::binary()),
                                 field("when", when->type()), field("naive_ns", naive_ns->type()),
                                 field("zoned_ms", zoned_ms->type()), field("day", a::date32()),
                                 field("tod", tod->type()), field("nested", nested_arr->type()),
                                 field("map", map_arr->type()), field("imap", imap_arr->type()),
                                 field("kind", dict_arr->type()), field("obj", outer_type)});
    auto table = a::Table::Make(schema, {id, big, tiny, f32, text, blob, when, naive_ns, zoned_ms, day, tod, nested_arr,
                                      map_arr, imap_arr, dict_arr, struct_arr});
    write_parquet(dir / "other.parquet", table);

    auto file = ParquetRecordFile::read(dir / "other.parquet");
    ASSERT_EQ(file.num_rows(), 2u);
    EXPECT_EQ(file.column_names(), schema->field_names());

    // The offset is in minutes, so "+02:00" becomes 120. With the defaults the result is a time
    // without a zone.
    auto dt = [](std::int64_t us, bool zone = false, int off = 0) {
        return Value::datetime(DateTime{us, zone, static_cast<std::int16_t>(off)});
    };
    Value first = make_map({
        {"id", Value::integer(9007199254740993LL)},
        {"big", Value::text("18446744073709551615")},
        {"tiny", Value::integer(-7)},
        {"f32", Value::real(static_cast<double>(0.1f))},
        {"text", Value::text("ü-long text beyond inline")},
        {"blob", Value::bytes(std::string("\x00\x01\xff", 3))},
        {"when", dt(1700000000123456LL, true, 0)},
        {"naive_ns", dt(-2)},  // nanoseconds round down to the microsecond
        {"zoned_ms", dt(0, true, 120)},
        {"day", Value::text("2022-01-08")},
        {"tod", Value::text("01:02:03.000001")},
        {"nested", make_list({make_list({Value::integer(1), Value::integer(2)}), make_list({}), Value()})},
        {"map", make_map({{"g", Value::integer(1)}, {"r", Value()}})},
        {"imap", make_map({{"7", Value::text("seven")}})},
        {"kind", Value::text("Asteroid")},
        {"obj", make_map({{"inner", make_map({{"x", Value::real(1.5)},
                                              {"tags", make_list({Value::text("a"), Value::text("b")})}})},
                          {"flag", Value::boolean(true)}})},
    });
    EXPECT_EQ(file.record(0), first);

    RawAlert second = file.record(1);
    EXPECT_EQ(second.get("big"), Value::integer(5));
    EXPECT_TRUE(second.contains("tiny"));
    EXPECT_TRUE(second.get("tiny").is_absent());
    EXPECT_TRUE(second.get("nested").is_absent());
    EXPECT_EQ(second.get("map"), make_map({}));
    EXPECT_TRUE(second.get("imap").is_absent());
    EXPECT_TRUE(second.get("kind").is_absent());
    EXPECT_EQ(second.get("naive_ns"), dt(86400000000LL));
    // The outer struct is present in row 1, so it stays a map with both keys even though both
    // values are null.
    EXPECT_EQ(second.get("obj"), make_map({{"inner", Value()}, {"flag", Value()}}));
    EXPECT_EQ(second.get("tod"), Value::text("00:00:00"));

    // Every column except the all-null ones counts as having values.
    EXPECT_EQ(file.non_empty_columns().size(), schema->num_fields());

    RawAlert slim = file.record(0, RecordDetail::for_rows);
    EXPECT_TRUE(slim.get("blob").is_absent());
    EXPECT_TRUE(slim.get("nested").is_absent());
    EXPECT_EQ(slim.get("obj").get("inner").get("x"), Value::real(1.5));
    // Lists are left out at any depth tested here: tags sits two structs down, while its neighbour
    // x keeps its value.
    EXPECT_TRUE(slim.get("obj").get("inner").get("tags").is_absent());
}

TEST(ParquetRecords, RowGroupsAndAllNullColumns) {
    TempDir dir;
    std::vector<std::optional<std::int64_t>> ids;
    std::vector<std::optional<std::string>> none;
    for (int i = 0; i < 1000; ++i) {
        // Each id is three times its row number, so a value read from the wrong row or row group
        // is noticed at once.
        ids.push_back(i * 3);
        none.push_back(std::nullopt);
    }
    // A struct that is never null but whose fields always are counts as having values;
    // a struct that is always null does not.
    auto member = std::make_shared<arrow::StringBuilder>();
    auto struct_type = arrow::struct_({arrow::field("x", arrow::utf8())});
    arrow::StructBuilder hollow(struct_type, arrow::default_memory_pool(), {member});
    auto member2 = std::make_shared<arrow::StringBuilder>();
    arrow::StructBuilder null_struct(struct_type, arrow::default_memory_pool(), {member2});
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(hollow.Append().ok());
        ASSERT_TRUE(member->AppendNull().ok());
        ASSERT_TRUE(null_struct.AppendNull().ok());
        ASSERT_TRUE(member2->AppendNull().ok());
    }
    auto table = arrow::Table::Make(
        arrow::schema({arrow::field("id", arrow::int64()), arrow::field("empty", arrow::utf8()),
                       arrow::field("hollow", struct_type), arrow::field("null_struct", struct_type)}),
        {build<arrow::Int64Builder, std::int64_t>(arrow::int64(), ids),
         build<arrow::StringBuilder, std::string>(arrow::utf8(), none), hollow.Finish().ValueOrDie(),
         null_struct.Finish().ValueOrDie()});
    // 1000 rows in groups of 64 give 15 full groups and a last one of 40 rows.
    write_parquet(dir / "groups.parquet", table, 64);  // 16 row groups
    auto file = ParquetRecordFile::read(dir / "groups.parquet");
    ASSERT_EQ(file.num_rows(), 1000u);
    // The rows sit on both sides of the first group boundary (63 and 64), at the end of the eighth
    // group (511) and in the last group. Going back to 0 after 999 and then to 998 tests jumps
    // between groups; the next loop reads in order.
    for (std::size_t r : {0u, 63u, 64u, 65u, 511u, 999u, 0u, 998u}) EXPECT_EQ(file.record(r).get("id").as_int(), 3 * int(r));
    for (std::size_t r = 0; r < 1000; ++r) ASSERT_EQ(file.record(r).get("id").as_int(), 3 * int(r));
    EXPECT_EQ(file.record(5).get("hollow"), make_map({{"x", Value()}}));
    EXPECT_TRUE(file.record(5).get("null_struct").is_absent());
    EXPECT_EQ(file.non_empty_columns(), (std::vector<std::string>{"id", "hollow"}));
    // Valid rows run from 0 to 999, so 1000 is the first index past the end.
    EXPECT_THROW(file.record(1000), std::out_of_range);

    DataTransferRecords all;
    all.append(file);
    // An empty file adds no rows and must not shift the numbering of the files after it.
    all.append(ParquetRecordFile());  // nothing
    all.append(file);
    EXPECT_EQ(all.size(), 2000u);
    // Row 1500 lies in the second copy: 1500 - 1000 = row 500, whose id is 500 * 3 = 1500. Row 999
    // is the last of the first copy, with id 2997.
    EXPECT_EQ(all.record(1500).get("id").as_int(), 1500);
    EXPECT_EQ(all.handle(999).get().get("id").as_int(), 2997);
}

TEST(ParquetRecords, UnreadableFilesFailWithTheReadersMessage) {
    TempDir dir;
    // The text begins and ends with Parquet's marker PAR1, so checking the marker alone would
    // accept it. The failure has to come from the footer, whose length is read from the four bytes
    // before the closing marker.
    test::write_file(dir / "corrupt.parquet", "PAR1 this is not a parquet file PAR1");
    test::write_file(dir / "empty.parquet", "");
    // The third name is never written, so it covers a file that does not exist.
    for (const char* name : {"corrupt.parquet", "empty.parquet", "missing.parquet"}) {
        try {
            ParquetRecordFile::read(dir / name);
            // ADD_FAILURE records the failure without leaving the test, so the remaining names are
            // still tried.
            ADD_FAILURE() << name << " was read";
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(std::string(e.what()).empty()) << name;
        }
    }
    EXPECT_THROW(ParquetRecordFile::from_bytes("PAR1 this is not a parquet file PAR1"), std::runtime_error);
    EXPECT_THROW(ParquetRecordFile::from_bytes(""), std::runtime_error);
}

}  // namespace
}  // namespace pelorn
