/*
 * Decodes Avro data with the fast decoder and holds the results against avro-c's generic one,
 * against fixed values and against expected errors. A schema text is parsed into an AvroSchemaRef
 * whose decode takes one datum; decode_avro_message does both steps from the text, and
 * read_avro_file and read_avro_container handle whole containers. Datums come from the small
 * encoder Enc or, through test::avro_c_datums, from the sample files. The fast decoder may leave
 * lists in fields starting with "prv" encoded until they are looked into, so several tests check
 * that state before comparing values, as a comparison decodes them.
 */
#include <gtest/gtest.h>

#include <avro.h>
#include <malloc.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "model/avro_decoder.h"
#include "model/json.h"
#include "model/raw_paths.h"
#include "tests/support/avro_datums.h"
#include "tests/support/test_support.h"

namespace pelorn {
namespace {

using test::fixtures_dir;

std::filesystem::path ztf_file() { return fixtures_dir() / "ztf-transfer-avro/part-3-305711.avro"; }
std::filesystem::path lsst_file() { return fixtures_dir() / "lsst-transfer-avro/part-2-918301.avro"; }

// Avro binary by hand, for small datums and for the hostile ones avro-c would not write.
struct Enc {
    // Calls append here and return the encoder itself, so a datum reads as one chain in the order
    // of its bytes.
    std::string out;
    // Writes int, long, counts, lengths and branch numbers as zigzag varints: small numbers of
    // either sign become small unsigned ones, sent in groups of seven bits with the lowest first.
    // -3 becomes 5 and takes one byte; 64 becomes 128 and takes the two bytes 0x80 0x01. The left
    // shift is done unsigned, as the top bit of a large value would overflow a signed one.
    Enc& l(std::int64_t v) {
        auto z = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
        while (z >= 0x80) {
            // The cast keeps the low eight bits: seven of data and the flag that another byte
            // follows.
            out += static_cast<char>(z | 0x80);
            z >>= 7;
        }
        out += static_cast<char>(z);
        return *this;
    }
    // Strings and bytes share this encoding, a length and then the content, so bytes fields and
    // map keys are written with it too.
    Enc& s(std::string_view t) {
        l(static_cast<std::int64_t>(t.size()));
        out += t;
        return *this;
    }
    // Adds bytes with no length before them. Booleans and fixed values are encoded like this, and
    // it also places prepared pieces and irregular bytes inside a datum.
    Enc& raw(std::string_view b) {
        out += b;
        return *this;
    }
    // Avro stores floating-point numbers with the lowest byte first. These two copy the memory of
    // the number, so they are right only on a little-endian machine.
    Enc& f(float x) { return raw({reinterpret_cast<const char*>(&x), 4}); }
    Enc& d(double x) { return raw({reinterpret_cast<const char*>(&x), 8}); }
};

// Both decoders must give the same value.
Value decode_both(const AvroSchemaRef& schema, std::string_view datum) {
    Value fast = schema->decode(datum);
    Value generic = schema->decode(datum, AvroDecoder::Generic);
    // The comparison looks into every list, so deferred parts of the fast value are decoded by the
    // time it is returned. A difference is recorded without ending the test.
    EXPECT_TRUE(fast == generic);
    return fast;
}

// Runs f and hands back the decoder's message. A run without an error gives a text that holds none
// of the expected reasons, so the caller's search fails. Any other exception type passes through
// and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const AvroDecodeError& e) {
        return e.what();
    }
    return "(no error)";
}

// One record with a field for each Avro type and for several logical types. The fields of a record
// are encoded one after another without names or separators, so the chain below has to follow the
// schema's order exactly.
TEST(AvroDecoder, EveryTypeAndLogicalType) {
    auto schema = AvroSchema::parse(R"({"type": "record", "name": "T", "namespace": "x", "fields": [
        {"name": "n", "type": "null"},
        {"name": "b", "type": "boolean"},
        {"name": "i", "type": "int"},
        {"name": "l", "type": "long"},
        {"name": "f", "type": "float"},
        {"name": "d", "type": "double"},
        {"name": "s", "type": "string"},
        {"name": "by", "type": "bytes"},
        {"name": "fx", "type": {"type": "fixed", "name": "F4", "size": 4}},
        {"name": "e", "type": {"type": "enum", "name": "Band", "symbols": ["g", "r", "i"]}},
        {"name": "a", "type": {"type": "array", "items": "int"}},
        {"name": "m", "type": {"type": "map", "values": ["null", "double"]}},
        {"name": "u", "type": ["null", "string"]},
        {"name": "u2", "type": ["string", "null"]},
        {"name": "sub", "type": {"type": "record", "name": "Sub", "fields": [{"name": "x", "type": "int"}]}},
        {"name": "sub2", "type": "Sub"},
        {"name": "e2", "type": "x.Band"},
        {"name": "ts", "type": {"type": "long", "logicalType": "timestamp-millis"}},
        {"name": "tu", "type": ["null", {"type": "long", "logicalType": "timestamp-micros"}]},
        {"name": "lts", "type": {"type": "long", "logicalType": "local-timestamp-millis"}},
        {"name": "dt", "type": {"type": "int", "logicalType": "date"}},
        {"name": "dec", "type": {"type": "bytes", "logicalType": "decimal", "precision": 5, "scale": 2}},
        {"name": "far", "type": {"type": "long", "logicalType": "timestamp-millis"}}]})");
    EXPECT_FALSE(schema->is_recursive());
    Enc e;
    // The null field n takes no bytes, so the datum begins with the boolean. The long is 2^53 + 1
    // negated, which a double cannot hold and which would change if it passed through one.
    e.raw("\x01").l(-70000).l(-9007199254740993LL).f(0.1f).d(-2.5).s("a text longer than fourteen bytes");
    // The first call encodes the bytes field, whose explicit length keeps the zero byte. ABCD is
    // the fixed value without a length, and 2 is the enum index of "i".
    e.s(std::string("\x00\xff", 2)).raw("ABCD").l(2);
    // A block starts with its item count and a count of 0 ends the array. The first block holds 1
    // and 2; -1 means one item, preceded by the block's size of one byte, and that item is 3.
    e.l(2).l(1).l(2).l(-1).l(1).l(3).l(0);  // array in two blocks, the second with its byte size
    // The block has three entries: a with branch 1 and 1.5, b with branch 0 for null, and a again
    // with 2.5. The later value wins and the key keeps its first place.
    e.l(3).s("a").l(1).d(1.5).s("b").l(0).s("a").l(1).d(2.5).l(0);  // map with a repeated key
    // Branch 0 means null in u but string in u2, since the two unions list their types in opposite
    // order. Then follow the records with 5 and 6, and enum index 1 for "r".
    e.l(0).l(0).s("x").l(5).l(6).l(1);
    e.l(1714550400123).l(1).l(1714550400123456).l(1714550400123).l(19000).s("\x01\x02");
    // This many milliseconds times 1000 would not fit in 64 bits, so the value has to be found out
    // of range before it is scaled. It stays an integer.
    e.l(std::numeric_limits<std::int64_t>::max() / 100);
    Value v = decode_both(schema, e.out);

    // Milliseconds become microseconds, times 1000, and the flag after them is true for the
    // timestamps in UTC and false for the local one. The date and the decimal come out as the
    // plain integer and bytes they are stored as.
    Value expected = make_map({
        {"n", Value()},
        {"b", Value::boolean(true)},
        {"i", Value::integer(-70000)},
        {"l", Value::integer(-9007199254740993LL)},
        {"f", Value::real(0.1f)},
        {"d", Value::real(-2.5)},
        {"s", Value::text("a text longer than fourteen bytes")},
        {"by", Value::bytes(std::string("\x00\xff", 2))},
        {"fx", Value::bytes("ABCD")},
        {"e", Value::text("i")},
        {"a", make_list({Value::integer(1), Value::integer(2), Value::integer(3)})},
        {"m", make_map({{"a", Value::real(2.5)}, {"b", Value()}})},
        {"u", Value()},
        {"u2", Value::text("x")},
        {"sub", make_map({{"x", Value::integer(5)}})},
        {"sub2", make_map({{"x", Value::integer(6)}})},
        {"e2", Value::text("r")},
        {"ts", Value::datetime({1714550400123000, true, 0})},
        {"tu", Value::datetime({1714550400123456, true, 0})},
        {"lts", Value::datetime({1714550400123000, false, 0})},
        {"dt", Value::integer(19000)},
        {"dec", Value::bytes("\x01\x02")},
        {"far", Value::integer(std::numeric_limits<std::int64_t>::max() / 100)},  // past year 9999
    });
    ASSERT_EQ(v.size(), expected.size());
    // Going field by field, after the sizes are known to agree, names the field that differs; a
    // single comparison of the records would only say that something does.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(v.key_at(i), expected.key_at(i));
        EXPECT_TRUE(v.at(i) == expected.at(i)) << expected.key_at(i);
    }
    // One shape per record type, also through a named reference and across datums.
    EXPECT_EQ(v.get("sub").shape().get(), v.get("sub2").shape().get());
    EXPECT_EQ(schema->decode(e.out).shape().get(), v.shape().get());
}

// The numbers are compared exactly, as decoding does no arithmetic on them. The expected values
// are facts about this sample, so another sample file needs new ones.
TEST(AvroDecoder, RealZtfSample) {
    PELORN_REQUIRE_FIXTURES();
    AvroContainer c = read_avro_file(ztf_file());
    ASSERT_EQ(c.records.size(), 31u);
    const Value& first = c.records[0];
    EXPECT_EQ(first.get("objectId").as_text(), "ZTF26aamcbly");
    EXPECT_EQ(first.get("candid").as_int(), 3367463101415010117LL);
    EXPECT_EQ(first.get("candidate").get("jd").as_float(), 2461121.9631019);
    EXPECT_EQ(first.get("candidate").get("magpsf").as_float(), 16.44928550720215);  // a float, widened
    const Value& cutout = first.get("cutoutScience");
    EXPECT_EQ(cutout.get("fileName").as_text(), "candid3367463101415010117_pid3367463101415_targ_sci.fits.gz");
    ASSERT_TRUE(cutout.get("stampData").is_bytes());
    EXPECT_EQ(cutout.get("stampData").as_bytes().size(), 13243u);
    EXPECT_EQ(cutout.get("stampData").as_bytes().substr(0, 2), "\x1f\x8b");  // gzip
    EXPECT_EQ(first.get("prv_candidates").size(), 8u);
    const Value& last = c.records[30];
    EXPECT_EQ(last.get("objectId").as_text(), "ZTF26aaebysu");
    EXPECT_EQ(last.get("candidate").get("magpsf").as_float(), 12.364944458007812);
    EXPECT_EQ(last.get("prv_candidates").size(), 54u);
    // Equal addresses mean that the first and last alert use one stored list of keys. The same
    // holds for the nested candidate records and for the entries at both ends of a history list.
    EXPECT_EQ(first.shape().get(), last.shape().get());
    EXPECT_EQ(first.get("candidate").shape().get(), last.get("candidate").shape().get());
    EXPECT_EQ(last.get("prv_candidates").at(0).shape().get(), last.get("prv_candidates").at(53).shape().get());
}

TEST(AvroDecoder, RealLsstSample) {
    PELORN_REQUIRE_FIXTURES();
    AvroContainer c = read_avro_file(lsst_file());
    ASSERT_EQ(c.records.size(), 7u);
    const std::int64_t ids[] = {170094456272322680LL, 170094456251351059LL, 170094456523456557LL, 170094456248729605LL,
                                170094456480989258LL, 170094456277565473LL, 170094456528175205LL};
    for (std::size_t i = 0; i < 7; ++i) {
        const Value& a = c.records[i];
        ASSERT_TRUE(a.get("diaSourceId").is_int());
        EXPECT_EQ(a.get("diaSourceId").as_int(), ids[i]);
        EXPECT_EQ(a.get("diaSource").get("diaSourceId").as_int(), ids[i]);
        const Value& ss = a.get("ssSource");
        ASSERT_TRUE(ss.is_map());  // non-nullable record, all fields null when there is no object
        // Only records 4 and 6 belong to a known solar system object. The others still carry the
        // ssSource record with its keys and null values, so contains is true while the value is
        // absent.
        if (i == 4 || i == 6) {
            EXPECT_EQ(ss.get("ssObjectId").as_int(), i == 4 ? 21163624394469969LL : 21165806389311562LL);
            EXPECT_EQ(ss.get("designation").as_text(), i == 4 ? "2004 JQ12" : "2020 SJ88");
            EXPECT_EQ(a.get("prvDiaSources").size(), 0u);
        } else {
            EXPECT_TRUE(ss.contains("ssObjectId"));
            EXPECT_TRUE(ss.get("ssObjectId").is_absent());
            EXPECT_TRUE(ss.get("designation").is_absent());
        }
        EXPECT_EQ(a.get("cutoutScience").as_bytes().size(), 34560u);
        EXPECT_EQ(a.get("cutoutScience").as_bytes().substr(0, 6), "SIMPLE");
        EXPECT_EQ(a.shape().get(), c.records[0].shape().get());
    }
    const Value& first = c.records[0];
    EXPECT_EQ(first.get("diaSource").get("midpointMjdTai").as_float(), 61105.093643486834);
    EXPECT_EQ(first.get("prvDiaSources").size(), 345u);
    // The broker's schema has no logical types: its timestamps are texts.
    EXPECT_EQ(first.get("timestamp").as_text(), "2026-03-06 02:14:50.797262");
    const Value& lc = first.get("lc_features");
    ASSERT_TRUE(lc.is_map());
    // Map keys stay in the order of the datum: this record begins with "i" and ends with "g", and
    // the third record begins with "y". Sorted keys would fail here.
    ASSERT_EQ(lc.size(), 4u);
    EXPECT_EQ(lc.key_at(0), "i");
    EXPECT_EQ(lc.key_at(3), "g");
    EXPECT_EQ(lc.get("i").get("mean").as_float(), -17845.03940673828);
    EXPECT_EQ(lc.get("i").shape().get(), lc.get("g").shape().get());  // map values share their record shape
    EXPECT_EQ(c.records[2].get("lc_features").key_at(0), "y");
}

// The reference decoder (avro-c's generic values) and the fast one agree on every real
// alert, as container records and as the schemaless datums of the live stream.
TEST(AvroDecoder, FastAndGenericAgreeOnRealSamples) {
    PELORN_REQUIRE_FIXTURES();
    for (const auto& path : {ztf_file(), lsst_file()}) {
        SCOPED_TRACE(path.string());
        AvroContainer fast = read_avro_file(path);
        AvroContainer generic = read_avro_file(path, AvroDecoder::Generic);
        // These are the same records without the container around them, in the same order, so
        // index i means one alert in all three lists. The sizes are asserted before they are used
        // as indexes.
        std::vector<std::string> datums = test::avro_c_datums(path);
        ASSERT_EQ(generic.records.size(), fast.records.size());
        ASSERT_EQ(datums.size(), fast.records.size());
        for (std::size_t i = 0; i < datums.size(); ++i) {
            EXPECT_TRUE(fast.records[i] == generic.records[i]) << "record " << i;
            Value message = decode_avro_message(fast.schema->json(), datums[i]);
            EXPECT_TRUE(message == fast.records[i]) << "record " << i;
            EXPECT_TRUE(decode_both(fast.schema, datums[i]) == message) << "record " << i;
        }
    }
}

// Collects the fields whose names start with "prv", the prefix that makes the fast decoder keep a
// list encoded.
std::vector<std::string> history_keys(const Value& alert) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < alert.size(); ++i)
        if (alert.key_at(i).starts_with("prv")) keys.emplace_back(alert.key_at(i));
    return keys;
}

// True as soon as one list that was deferred has been decoded. A list keeps its deferred mark
// after decoding, so both questions are needed: a list that never was deferred also counts as
// decoded.
bool histories_decoded(const Value& alert) {
    for (const std::string& k : history_keys(alert))
        if (alert.get(k).is_deferred() && alert.get(k).is_decoded()) return true;
    return false;
}

// The history lists stay encoded through everything that reads a whole alert without
// looking into them, and those readers see what they see in fully decoded alerts.
TEST(AvroDecoder, HistoryListsStayEncodedOnRealSamples) {
    PELORN_REQUIRE_FIXTURES();
    for (const auto& path : {ztf_file(), lsst_file()}) {
        SCOPED_TRACE(path.string());
        AvroContainer generic = read_avro_file(path, AvroDecoder::Generic);
        std::vector<std::string> datums = test::avro_c_datums(path);
        int deferred = 0;
        for (std::size_t i = 0; i < datums.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            Value lazy = decode_avro_message(generic.schema->json(), datums[i]);
            const Value& eager = generic.records[i];
            // Without this an alert with no history fields would pass the loops below without
            // checking anything.
            ASSERT_FALSE(history_keys(lazy).empty());
            bool any_deferred = false;
            for (const std::string& k : history_keys(lazy)) {
                const Value& list = lazy.get(k);
                // The size is known while the list is still encoded, and asking for it does not
                // decode the list. Lists of size zero are left out of the deferral check.
                EXPECT_EQ(list.size(), eager.get(k).size()) << k;
                if (list.size() == 0) continue;
                EXPECT_TRUE(list.is_deferred()) << k;
                any_deferred = true;
                ++deferred;
            }
            // From here the readers of whole alerts run one after another: path discovery,
            // flattening and JSON output. Each must agree with the fully decoded alert, and
            // together they must leave the lists encoded, which is checked before the first
            // comparison of whole values.
            EXPECT_EQ(_discover_scalar_raw_paths(lazy, "", 2500), _discover_scalar_raw_paths(eager, "", 2500));
            auto flat_lazy = _flatten_raw_alert(lazy), flat_eager = _flatten_raw_alert(eager);
            ASSERT_EQ(flat_lazy.size(), flat_eager.size());
            for (std::size_t k = 0; k < flat_lazy.size(); ++k) {
                EXPECT_EQ(flat_lazy[k].first, flat_eager[k].first);
                EXPECT_TRUE(flat_lazy[k].second == flat_eager[k].second) << flat_eager[k].first;
            }
            EXPECT_EQ(to_result_file_json(lazy), to_result_file_json(eager));
            EXPECT_FALSE(histories_decoded(lazy)) << "a reader kept a history list decoded";

            // The copy shares its storage with lazy, so the decoding caused by comparing the copy
            // must be visible through lazy as well. The JSON is written once more afterwards, now
            // from decoded lists.
            Value copy = lazy;
            EXPECT_TRUE(copy == eager);  // decodes the lists, in the copy's shared blocks too
            EXPECT_EQ(histories_decoded(lazy), any_deferred);
            for (const std::string& k : history_keys(lazy)) EXPECT_TRUE(lazy.get(k).is_decoded()) << k;
            EXPECT_EQ(to_result_file_json(lazy), to_result_file_json(eager));
        }
        // Guards the test against passing without having met a single deferred list.
        EXPECT_GT(deferred, 0);
    }
}

// Several threads may touch the same encoded list first. All of them must see one decoded result
// at one address, because references into a list have to stay good when another thread decodes it
// too.
TEST(AvroDecoder, ThreadsDecodingOneHistoryListShareOneResult) {
    PELORN_REQUIRE_FIXTURES();
    AvroContainer generic = read_avro_file(lsst_file(), AvroDecoder::Generic);
    std::string datum = test::avro_c_datums(lsst_file()).at(0);
    // A list is decoded once and then stays decoded, so each round needs a fresh alert to have a
    // race again.
    for (int round = 0; round < 20; ++round) {
        Value alert = decode_avro_message(generic.schema->json(), datum);
        ASSERT_FALSE(alert.get("prvDiaSources").is_decoded());
        // A starting gate: each thread lowers the count and spins until it reaches 0, so that all
        // four reach the list at nearly the same moment.
        std::atomic<int> waiting{4};
        std::vector<const Value*> first(4);
        std::vector<std::thread> threads;
        // Each thread owns a copy of the alert, and the copies share the lists. Odd threads read
        // prvDiaSources and even ones prvDiaForcedSources, so two threads compete for each list.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t, mine = alert] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                const Value& list = mine.get(t % 2 ? "prvDiaSources" : "prvDiaForcedSources");
                first[t] = &list.at(0);
                EXPECT_TRUE(list == generic.records[0].get(t % 2 ? "prvDiaSources" : "prvDiaForcedSources"));
            });
        for (auto& t : threads) t.join();
        // Threads 0 and 2 read one list, 1 and 3 the other. Equal addresses show that a thread
        // which lost the race took over the winner's result.
        EXPECT_EQ(first[0], first[2]);
        EXPECT_EQ(first[1], first[3]);
        EXPECT_EQ(first[1], &alert.get("prvDiaSources").at(0));
    }
}

// A history list is checked as it is skipped: a datum fails the same way whether its
// list is kept encoded ("prv" fields) or decoded at once.
TEST(AvroDecoder, BadHistoryListsFailWhenTheAlertDecodes) {
    struct Case {
        const char* items;
        std::string list;  // the array's encoding
        const char* reason;
    };
    // In the first case the count is 2 and the indexes are 1 and 2, but two symbols allow only 0
    // and 1. In the third the first item is complete, with branch 0, 1.0 and 4, and the second
    // asks for branch 4, so the error sits behind a good item.
    const Case cases[] = {
        {R"({"type": "enum", "name": "E", "symbols": ["a", "b"]})", Enc().l(2).l(1).l(2).l(0).out, "enum index 2"},
        {R"(["null", "double"])", Enc().l(1).l(3).l(0).out, "union branch 3"},
        {R"({"type": "record", "name": "I", "fields": [{"name": "x", "type": ["double", "null"]}, {"name": "n", "type": "int"}]})",
         Enc().l(2).l(0).d(1.0).l(4).l(4).out, "union branch 4 out of range"},
        {R"({"type": "record", "name": "I", "fields": [{"name": "x", "type": ["double", "null"]}, {"name": "n", "type": "int"}]})",
         Enc().l(1).l(1).l(std::int64_t{1} << 33).l(0).out, "int out of range"},
        {R"("int")", Enc().l(1).l(std::int64_t{1} << 40).l(0).out, "int out of range"},
        {R"({"type": "fixed", "name": "F", "size": 8})", Enc().l(1).raw("abc").out, "data ends early"},
        {R"("string")", Enc().l(2).s("ok").l(-3).l(0).out, "negative length"},
        {R"("string")", Enc().l(2).s("ok").l(40).out, "data ends early"},
        {R"({"type": "array", "items": "null"})", Enc().l(1).l(std::int64_t{1} << 40).out, "empty items"},
        {R"({"type": "map", "values": "float"})", Enc().l(-1).l(9).s("k").l(0).out, "data ends early"},
    };
    for (const Case& c : cases) {
        std::string errors[2];
        for (int lazy = 0; lazy < 2; ++lazy) {
            std::string name = lazy ? "prvList" : "oldList";
            // The schema differs only in the field's name, which decides between keeping the list
            // encoded and decoding it at once. The int after the list would be read from the wrong
            // place if skipping a list took too few or too many bytes.
            auto schema = AvroSchema::parse(R"({"type": "record", "name": "A", "fields": [{"name": ")" + name +
                                            R"(", "type": ["null", {"type": "array", "items": )" + c.items +
                                            R"(}]}, {"name": "after", "type": "int"}]})");
            // 1 chooses the array branch of the union, then comes the list under test, and 5 is
            // the value of the field after it.
            errors[lazy] = error_of([&] { schema->decode(Enc().l(1).raw(c.list).l(5).out); });
            std::size_t at = errors[lazy].find(name);
            ASSERT_NE(at, std::string::npos) << c.items << ": " << errors[lazy];
            // The message names the path of the failure. Replacing the field's name by one word
            // leaves two texts that must match completely, reason and position included.
            errors[lazy].replace(at, name.size(), "LIST");
        }
        EXPECT_NE(errors[1].find(c.reason), std::string::npos) << c.items << ": " << errors[1];
        EXPECT_EQ(errors[1], errors[0]) << c.items;
    }
    // A union branch written in a longer form than needed is still valid.
    auto schema = AvroSchema::parse(R"({"type": "record", "name": "A", "fields": [{"name": "prvList", "type":
        {"type": "array", "items": {"type": "record", "name": "I", "fields": [{"name": "x", "type": ["double", "null"]}]}}}]})");
    // Two items: 0x80 0x00 is the number 0 in two bytes, the double branch with 2.5, and 0x82 0x00
    // is zigzag 2, so 1, the null branch. A check that took one byte for each branch would lose
    // its place. The strings get a length because they contain a zero byte.
    std::string datum = Enc().l(2).raw(std::string("\x80\x00", 2)).d(2.5).raw(std::string("\x82\x00", 2)).l(0).out;
    Value lazy = schema->decode(datum);
    ASSERT_TRUE(lazy.get("prvList").is_deferred());
    EXPECT_TRUE(lazy == decode_both(schema, datum));
}

// Flattening enters a value whole at its depth limit, whatever its path: a history list
// nested deep enough must still be walked, a shallower one is left encoded.
TEST(AvroDecoder, FlatteningEntersDeepHistoryListsAtTheDepthLimit) {
    for (int levels : {6, 7}) {
        std::string type = R"("int")";
        Enc e;
        // Wraps the type once more per level and writes a count of one item each time. After the
        // value 42 each level needs its closing 0, so six levels make six counts, the value and
        // six zeros.
        for (int i = 0; i < levels; ++i) {
            type = R"({"type": "array", "items": )" + type + "}";
            e.l(1);
        }
        e.l(42);
        for (int i = 0; i < levels; ++i) e.l(0);
        auto schema = AvroSchema::parse(R"({"type": "record", "name": "A", "fields": [{"name": "prvDeep", "type": )" +
                                        type + "}]}");
        Value lazy = schema->decode(e.out);
        Value eager = schema->decode(e.out, AvroDecoder::Generic);
        ASSERT_TRUE(lazy.get("prvDeep").is_deferred());
        auto flat_lazy = _flatten_raw_alert(lazy), flat_eager = _flatten_raw_alert(eager);
        // The limit falls between the two depths. With six levels flattening yields no entry, and
        // with seven it yields one, which can only be found by looking inside the encoded list.
        EXPECT_EQ(flat_eager.size(), levels == 7 ? 1u : 0u);
        ASSERT_EQ(flat_lazy.size(), flat_eager.size()) << levels;
        for (std::size_t k = 0; k < flat_lazy.size(); ++k) {
            EXPECT_EQ(flat_lazy[k].first, flat_eager[k].first);
            EXPECT_TRUE(flat_lazy[k].second == flat_eager[k].second);
        }
        EXPECT_FALSE(lazy.get("prvDeep").is_decoded());  // a walk decodes for itself only
        EXPECT_TRUE(lazy == eager);
    }
}

// Cuts a real datum after every possible number of bytes, from none to all but one. Whatever value
// the cut falls in, the fast decoder must report that the data ends early.
TEST(AvroDecoder, EveryTruncationOfADatumFailsCleanly) {
    PELORN_REQUIRE_FIXTURES();
    auto schema = read_avro_file(ztf_file()).schema;
    std::string datum = test::avro_c_datums(ztf_file()).at(0);
    int generic_tries = 0;
    for (std::size_t n = 0; n < datum.size(); ++n) {
        std::string cut = datum.substr(0, n);  // own buffer, so the sanitizer sees any read past it
        std::string message = error_of([&] { schema->decode(cut); });
        EXPECT_NE(message.find("data ends early"), std::string::npos) << n << ": " << message;
        // avro-c leaks the buffer of a string or bytes value cut short (read_bytes), so
        // the reference decoder is only tried where the cut falls in a number or a length.
        if (message.find("(1 bytes needed") != std::string::npos && n % 7 == 0) {
            ++generic_tries;
            EXPECT_THROW(schema->decode(cut, AvroDecoder::Generic), AvroDecodeError) << n;
        }
    }
    // Shows that the condition above, which depends on the wording of the message, still matched
    // often enough to test the reference decoder.
    EXPECT_GT(generic_tries, 100);
    EXPECT_THROW(schema->decode(datum + '\0'), AvroDecodeError);  // a byte too many
    // The first 20000 bytes end inside the second image, so the message has to name the nested
    // field where reading stopped, not just the outer record.
    std::string message = error_of([&] { schema->decode(datum.substr(0, 20000)); });
    EXPECT_NE(message.find("data ends early"), std::string::npos) << message;
    EXPECT_NE(message.find("(at cutoutTemplate.stampData)"), std::string::npos) << message;
}

TEST(AvroDecoder, CorruptedDatumsNeverCrash) {
    PELORN_REQUIRE_FIXTURES();
    // A fixed seed gives the same bytes in every run, so a failure can be repeated and the
    // outcomes below do not vary.
    std::mt19937 rng(20261215);
    for (const auto& path : {ztf_file(), lsst_file()}) {
        auto schema = read_avro_file(path).schema;
        std::string datum = test::avro_c_datums(path).at(0);
        int failed = 0;
        for (int round = 0; round < 300; ++round) {
            std::string bad = datum;
            // One to eight bytes are replaced. Many land in image data or texts and still decode,
            // so a single round may end either way; only AvroDecodeError is accepted as a failure,
            // and some rounds must fail.
            int flips = 1 + static_cast<int>(rng() % 8);
            for (int k = 0; k < flips; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
            try {
                schema->decode(bad);
            } catch (const AvroDecodeError&) {
                ++failed;
            }
        }
        // Short strings of random bytes, up to 399 long and possibly empty. Unlike the altered
        // datums, none of these may pass as an alert.
        for (int round = 0; round < 300; ++round) {
            std::string junk(rng() % 400, '\0');
            for (char& ch : junk) ch = static_cast<char>(rng());
            EXPECT_THROW(schema->decode(junk), AvroDecodeError);
        }
        EXPECT_GT(failed, 0);
    }
}

TEST(AvroDecoder, HostileDatumsFailWithAReason) {
    struct Case {
        const char* schema;
        std::string datum;
        const char* reason;
    };
    // A length of 2^62 has to be refused by comparing it with the bytes left, not by reserving
    // memory. Null items take no bytes, so the data cannot bound their count and a limit of its
    // own applies. The smallest 64-bit count has no positive counterpart and must not be negated.
    // Two doubles need 16 bytes and only 8 follow, so the list is refused as a whole, while the
    // bad second string is named list[1].
    const Case cases[] = {
        {R"("string")", Enc().l(std::int64_t{1} << 62).out, "data ends early"},
        {R"("bytes")", Enc().l(-5).out, "negative length"},
        {R"(["null", "int"])", Enc().l(2).out, "union branch 2 out of range"},
        {R"(["null", "int"])", Enc().l(-1).out, "union branch -1 out of range"},
        {R"({"type": "enum", "name": "E", "symbols": ["a"]})", Enc().l(1).out, "enum index 1 out of range"},
        {R"("int")", Enc().l(std::int64_t{1} << 40).out, "int out of range"},
        {R"("long")", std::string(11, '\xff'), "longer than 10 bytes"},
        {R"("long")", Enc().l(1).l(1).out, "1 bytes left after the datum"},
        {R"({"type": "array", "items": "long"})", Enc().l(1000).l(1).l(2).out, "data ends early"},
        {R"({"type": "array", "items": "null"})", Enc().l(std::int64_t{1} << 40).out, "empty items"},
        {R"({"type": "array", "items": "null"})", Enc().l(std::numeric_limits<std::int64_t>::min()).out,
         "invalid block count"},
        {R"({"type": "map", "values": "int"})", Enc().l(-1).l(-3).out, "negative block size"},
        {R"({"type": "fixed", "name": "F", "size": 16})", std::string(15, 'x'), "data ends early"},
        {R"({"type": "record", "name": "R", "fields": [{"name": "list", "type": {"type": "array", "items": "double"}}]})",
         Enc().l(2).d(1.0).out, "(at list)"},  // the count alone does not fit
        {R"({"type": "record", "name": "R", "fields": [{"name": "list", "type": {"type": "array", "items": "string"}}]})",
         Enc().l(2).s("ok").l(100).out, "(at list[1])"},
    };
    for (const Case& c : cases) {
        auto schema = AvroSchema::parse(c.schema);
        std::string message = error_of([&] { schema->decode(c.datum); });
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.schema << ": " << message;
    }
}

// Both ways in must refuse the same keys: parsing directly and decoding a message that brings the
// key along. The keys range from a version number and valid JSON of the wrong kind to bytes that
// are not text. The runs of 100000 brackets would exhaust the stack of a JSON reader that recursed
// without a limit.
TEST(AvroDecoder, KeysThatAreNotSchemasFail) {
    for (std::string key : std::vector<std::string>{"2.7_3.10.0", "", "{}", "[]", "12", R"({"type": "record"})", R"("nosuchtype")",
                            R"({"type": "record", "name": "r", "fields": [{"name": "a", "type": "Undefined"}]})",
                            std::string("\xff\xfe\x00{", 4), std::string(100000, '['),
                            std::string(100000, '[') + std::string(100000, ']')}) {
        EXPECT_THROW(AvroSchema::parse(key), AvroDecodeError) << key.substr(0, 40);
        EXPECT_THROW(decode_avro_message(key, Enc().l(1).out), AvroDecodeError);
    }
    EXPECT_NE(error_of([] { AvroSchema::parse("2.7_3.10.0"); }).find("not an Avro schema"), std::string::npos);
}

TEST(AvroDecoder, SchemasDefiningANameTwiceFailWithoutGrowth) {
    // avro-c refused these only after building the type, and leaked it every time.
    const std::vector<std::string> twice{
        R"({"type":"record","name":"e","fields":[{"name":"x","type":{"type":"record","name":"e","fields":[]}}]})",
        R"({"type":"record","name":"r","fields":[{"name":"a","type":{"type":"enum","name":"e","symbols":["A"]}},
                                                {"name":"b","type":{"type":"fixed","name":"e","size":2}}]})",
        R"(["null",{"type":"array","items":{"type":"enum","name":"n.e","symbols":["A"]}},
                   {"type":"map","values":{"type":"enum","name":"e","namespace":"n","symbols":["B"]}}])",
        R"({"type":"record","name":"r","namespace":"n","fields":[{"name":"a","type":{"type":"fixed","name":"n.r","size":1}}]})"};
    // The texts hide the repetition in different ways: inside the type being defined, in a sibling
    // field, or by writing one full name as "n.e" here and as name e with namespace n there. Names
    // have to be compared in full form.
    for (const std::string& key : twice) {
        std::string message = error_of([&] { decode_avro_message(key, Enc().l(1).out); });
        EXPECT_NE(message.find("twice"), std::string::npos) << message;
    }
    // The same short name in other namespaces is no redefinition.
    auto schema = AvroSchema::parse(
        R"({"type":"record","name":"e","namespace":"a","fields":[
              {"name":"x","type":{"type":"enum","name":"e","namespace":"b","symbols":["A"]}},
              {"name":"y","type":{"type":"fixed","name":"c.e","size":1}}]})");
    // Enum index 0 for x and a single raw byte for y: the schema with three types called e is
    // usable, not just accepted.
    EXPECT_EQ(schema->decode(Enc().l(0).out + "z").get("y").as_bytes(), "z");

    // Measures the bytes malloc has in use around the loop. The limit of 1 MiB over 20000 rounds
    // leaves about 52 bytes a round, less than a leaked schema would take.
    const std::size_t before = mallinfo2().uordblks;
    // The spaces at the end change the text but not its meaning, so 97 different keys take turns
    // and each comes back many times.
    for (int i = 0; i < 20000; ++i)
        EXPECT_THROW(decode_avro_message(twice[0] + std::string(i % 97, ' '), Enc().l(1).out), AvroDecodeError);
    EXPECT_LT(mallinfo2().uordblks, before + (std::size_t{1} << 20));
}

// Builds records nested in one another, each holding the next in field c and the innermost an int
// x. It needs at least one level, as the replacement below looks for an opened field.
std::string nested_records(int levels) {
    std::string json;
    for (int i = 0; i < levels; ++i)
        json += R"({"type": "record", "name": "R)" + std::to_string(i) + R"(", "fields": [{"name": "c", "type": )";
    // The loop also opened a field c in the innermost record. Searching from the end finds just
    // that one and puts the int in its place. The innermost record then closes with two brackets,
    // the others with three, because they also close the field around the inner record.
    json.replace(json.rfind(R"({"name": "c", "type": )"), std::string::npos, R"({"name": "x", "type": "int"})");
    for (int i = 0; i < levels; ++i) json += i == 0 ? "]}" : "}]}";
    return json;
}

TEST(AvroDecoder, NestingIsCappedAt64Levels) {
    auto schema = AvroSchema::parse(nested_records(64));
    // Records add no bytes of their own, so the datum for all 64 levels is the single number 7.
    // From the outermost record 63 steps lead to the innermost.
    Value v = decode_both(schema, Enc().l(7).out);
    for (int i = 0; i < 63; ++i) v = v.get("c");
    EXPECT_EQ(v.get("x").as_int(), 7);
    EXPECT_THROW(AvroSchema::parse(nested_records(65)), AvroDecodeError);

    std::string arrays = R"("int")";
    for (int i = 0; i < 65; ++i) arrays = R"({"type": "array", "items": )" + arrays + "}";
    EXPECT_THROW(AvroSchema::parse(arrays), AvroDecodeError);

    // Shallow JSON, deep values: each record holds the one defined before it.
    std::string chain = R"({"type": "record", "name": "Top", "fields": [)";
    chain += R"({"name": "f0", "type": {"type": "record", "name": "C0", "fields": [{"name": "x", "type": "int"}]}})";
    // Record Ci holds C(i-1) by name, so C64 is 65 records deep although the JSON never nests
    // further. The limit has to count the depth of values, not of brackets.
    for (int i = 1; i < 65; ++i)
        chain += R"(, {"name": "f)" + std::to_string(i) + R"(", "type": {"type": "record", "name": "C)" + std::to_string(i) +
                 R"(", "fields": [{"name": "p", "type": "C)" + std::to_string(i - 1) + R"("}]}})";
    chain += "]}";
    std::string message = error_of([&] { AvroSchema::parse(chain); });
    EXPECT_NE(message.find("deeper than 64"), std::string::npos) << message;
}

TEST(AvroDecoder, RecursiveSchemasDecodeUpTo64Levels) {
    auto schema = AvroSchema::parse(R"({"type": "record", "name": "Node", "fields": [
        {"name": "v", "type": "int"}, {"name": "next", "type": ["null", "Node"]}]})");
    EXPECT_TRUE(schema->is_recursive());
    // Node i writes its number and then branch 1 if another node follows or 0 to end the chain.
    // Here the datum sets the depth, so it can only be limited while decoding.
    auto chain = [](int nodes) {
        Enc e;
        for (int i = 0; i < nodes; ++i) e.l(i).l(i + 1 < nodes ? 1 : 0);
        return e.out;
    };
    Value v = schema->decode(chain(64));
    for (int i = 0; i < 63; ++i) v = v.get("next");
    EXPECT_EQ(v.get("v").as_int(), 63);
    EXPECT_TRUE(v.get("next").is_absent());
    // 65 is the first depth beyond the limit. 200000 would run out of stack if the decoder
    // followed the chain first and counted afterwards.
    for (int nodes : {65, 200000}) {
        std::string message = error_of([&] { schema->decode(chain(nodes)); });
        EXPECT_NE(message.find("nested deeper than 64 levels"), std::string::npos) << message.substr(0, 200);
    }
    // avro-c's generic reader recurses without a limit.
    EXPECT_THROW(schema->decode(chain(3), AvroDecoder::Generic), AvroDecodeError);
}

TEST(AvroDecoder, SchemaCache) {
    const std::string a = R"({"type": "record", "name": "A", "fields": [{"name": "x", "type": "int"}]})";
    const std::string b = R"({"type": "record", "name": "B", "fields": [{"name": "x", "type": "int"}]})";
    const std::string c = R"("string")";
    AvroSchemaCache cache(2);
    AvroSchemaRef first = cache.get(a);
    // A new string with the same characters must find the same schema, so the key is the text and
    // not its address.
    EXPECT_EQ(cache.get(std::string(a)).get(), first.get());
    EXPECT_NE(cache.get(b).get(), first.get());
    // Asking for a again makes b the one used longest ago. Without this line the next new schema
    // would push out a instead.
    EXPECT_EQ(cache.get(a).get(), first.get());
    cache.get(c);  // evicts b, the least recently used
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.get(a).get(), first.get());
    EXPECT_THROW(cache.get("2.7_3.10.0"), AvroDecodeError);

    // Threads asking for the same texts all get the same parsed schemas.
    AvroSchemaCache shared;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::set<const AvroSchema*> seen_a, seen_b;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const AvroSchema* pa = shared.get(a).get();
                const AvroSchema* pb = shared.get(b).get();
                // The lock guards only the two sets. Both lookups happen before it, so the threads
                // really do meet in the cache.
                std::lock_guard lock(mutex);
                seen_a.insert(pa);
                seen_b.insert(pb);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen_a.size(), 1u);
    EXPECT_EQ(seen_b.size(), 1u);
}

// The sample's records written again by avro-c with another codec.
void rewrite_with_codec(const std::filesystem::path& from, const std::filesystem::path& to, const char* codec) {
    // The function returns nothing because gtest's ASSERT macros leave it with a plain return. A
    // failure ends only this helper, and the calling test goes on.
    avro_file_reader_t reader = nullptr;
    ASSERT_EQ(avro_file_reader(from.c_str(), &reader), 0) << avro_strerror();
    avro_schema_t schema = avro_file_reader_get_writer_schema(reader);
    avro_file_writer_t writer = nullptr;
    ASSERT_EQ(avro_file_writer_create_with_codec(to.c_str(), schema, &writer, codec, 64 * 1024), 0) << avro_strerror();
    avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
    avro_value_t value;
    avro_generic_value_new(iface, &value);
    // One value is reused for all records and reset in between. Any result other than 0 ends the
    // loop, the end of the file and a read error alike, so ContainerCodecs compares the number of
    // records afterwards.
    while (avro_file_reader_read_value(reader, &value) == 0) {
        EXPECT_EQ(avro_file_writer_append_value(writer, &value), 0) << avro_strerror();
        avro_value_reset(&value);
    }
    avro_value_decref(&value);
    avro_value_iface_decref(iface);
    // Closing the writer flushes the last block, so the copy is complete only from here on. The
    // schema and the reader are released after it.
    avro_file_writer_close(writer);
    avro_schema_decref(schema);
    avro_file_reader_close(reader);
}

TEST(AvroDecoder, ContainerCodecs) {
    PELORN_REQUIRE_FIXTURES();
    AvroContainer original = read_avro_file(ztf_file());
    test::TempDir dir;
    // avro-c must be built with snappy and lzma, or creating the writer fails for those codecs.
    for (const char* codec : {"null", "deflate", "snappy", "lzma"}) {
        SCOPED_TRACE(codec);
        auto path = dir / (std::string(codec) + ".avro");
        rewrite_with_codec(ztf_file(), path, codec);
        // The fast decoder reads the container from memory and the generic one from the path, so
        // both entry points are covered for each codec.
        AvroContainer fast = read_avro_container(test::read_file(path));
        AvroContainer generic = read_avro_file(path, AvroDecoder::Generic);
        ASSERT_EQ(fast.records.size(), original.records.size());
        ASSERT_EQ(generic.records.size(), original.records.size());
        for (std::size_t i = 0; i < original.records.size(); ++i) {
            EXPECT_TRUE(fast.records[i] == original.records[i]) << i;
            EXPECT_TRUE(generic.records[i] == original.records[i]) << i;
        }
    }
}

TEST(AvroDecoder, DamagedContainersFailCleanly) {
    PELORN_REQUIRE_FIXTURES();
    EXPECT_THROW(read_avro_container(""), AvroDecodeError);
    // A container begins with "Obj" and a fourth byte, so this one stops within the marker itself.
    EXPECT_THROW(read_avro_container("Obj"), AvroDecodeError);
    EXPECT_THROW(read_avro_container("PAR1 not avro at all"), AvroDecodeError);
    EXPECT_THROW(read_avro_file(fixtures_dir() / "no-such-file.avro"), AvroDecodeError);

    std::string bytes = test::read_file(ztf_file());
    std::vector<Value> records = read_avro_container(bytes).records;
    test::TempDir dir;
    rewrite_with_codec(ztf_file(), dir / "deflate.avro", "deflate");
    std::string deflated = test::read_file(dir / "deflate.avro");

    // A cut at a block's end leaves a shorter valid file; any other cut is an error.
    for (const std::string* file : {&bytes, &deflated}) {
        // The step is 97 bytes through the first 20000, where the header lies, and 4099 after
        // that, which keeps the number of full reads low.
        for (std::size_t n = 0; n < file->size(); n += (n < 20000 ? 97 : 4099)) {
            std::string cut = file->substr(0, n);
            try {
                std::vector<Value> got = read_avro_container(cut).records;
                // Every cut removes something from the end, so a file that still reads must hold
                // fewer records, and those must equal the first ones of the whole file.
                ASSERT_LT(got.size(), records.size());
                for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == records[i]);
            } catch (const AvroDecodeError&) {
            }
        }
    }
    std::mt19937 rng(7);
    for (const std::string* file : {&bytes, &deflated}) {
        // Four altered bytes may fall in image data and go unnoticed, so no result is demanded.
        // The test fails only on a crash or on an exception of another type.
        for (int round = 0; round < 100; ++round) {
            std::string bad = *file;
            for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
            try {
                read_avro_container(bad);
            } catch (const AvroDecodeError&) {
            }
        }
    }
}

}  // namespace
}  // namespace pelorn
