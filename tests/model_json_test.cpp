/*
 * Holds the JSON writer and parser to exact text. Values built from literals go through the
 * one-line cell form, the indented result-file form and the raw-data form, and parse_json reads
 * text back into values that are compared whole, so a change in spacing, escaping, number form or
 * key order shows up here. Depth is tested from both sides: the writer cuts deep values at a level
 * the parser still accepts, and the parser throws JsonError beyond its own limit. The last tests
 * feed JsonStreamWriter piece by piece and require the output that to_json gives for the whole
 * value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/json.h"
#include "model/value_format.h"
#include "tests/support/value_literals.h"

namespace pelorn {
namespace {

using namespace ::pelorn::test;  // T, I, F, ConverterOff

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(Json, WriterForms) {
    Value v = make_map({
        {"a", make_list({Value::integer(1), Value::real(2.0), make_map({{"b", Value()}})})},
        {"c", make_list({})},
        {"d", make_map({})},
        {"e", T("x\u00e9\U0001F600\x7f\x01\n\"\\/")},
        {"f", make_list({Value::real(kNaN), Value::real(kInf), Value::real(-kInf), Value::real(1e-05),
                         Value::real(-0.0), Value::boolean(true), Value::boolean(false)})},
    });
    // The cell form leaves non-ASCII characters and 0x7f as they are; 0x01, the newline, the quote
    // and the backslash are escaped, the slash is not. Non-finite numbers become bare words, which
    // strict JSON does not have, and 2.0 keeps its fraction so that it reads back as a real.
    EXPECT_EQ(to_cell_json(v),
              "{\"a\": [1, 2.0, {\"b\": null}], \"c\": [], \"d\": {}, "
              "\"e\": \"x\u00e9\U0001F600\x7f\\u0001\\n\\\"\\\\/\", "
              "\"f\": [NaN, Infinity, -Infinity, 1e-05, -0.0, true, false]}");
    // Here the output is pure ASCII: U+00E9 takes one escape, U+1F600 lies above U+FFFF and so
    // takes the surrogate pair d83d de00, and 0x7f is escaped too. Empty containers stay closed on
    // their line although the others are spread out.
    EXPECT_EQ(to_result_file_json(v),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    2.0,\n"
              "    {\n"
              "      \"b\": null\n"
              "    }\n"
              "  ],\n"
              "  \"c\": [],\n"
              "  \"d\": {},\n"
              "  \"e\": \"x\\u00e9\\ud83d\\ude00\\u007f\\u0001\\n\\\"\\\\/\",\n"
              "  \"f\": [\n"
              "    NaN,\n"
              "    Infinity,\n"
              "    -Infinity,\n"
              "    1e-05,\n"
              "    -0.0,\n"
              "    true,\n"
              "    false\n"
              "  ]\n"
              "}");
    EXPECT_EQ(to_raw_data_json(make_map({{"ü", make_list({T("ü")})}})), "{\n  \"ü\": [\n    \"ü\"\n  ]\n}");
    // An indent of 0 still puts each item on its own line, just without leading spaces.
    EXPECT_EQ(to_json(make_list({Value::integer(1), make_list({})}), {0, false}), "[\n1,\n[]\n]");
    EXPECT_EQ(to_cell_json(T("plain")), "\"plain\"");
    EXPECT_EQ(to_cell_json(Value()), "null");
}

TEST(Json, ValuesWithoutJsonFormBecomeStrings) {
    // The explicit length 4 keeps the leading zero byte, at which a plain C string would end. The
    // datetime counts microseconds: 1714564800000001 is 12:00:00.000001 UTC on 2024-05-01, and the
    // offset of 60 minutes moves the written clock to 13:00 and adds +01:00.
    Value v = make_list({Value::bytes(std::string("\x00\xff'q", 4)),
                         Value::datetime({1714564800000001, true, 60})});
    // Two layers of quoting meet: the bytes literal picks double quotes because the data holds a
    // single one, and JSON then escapes those quotes and doubles each backslash.
    EXPECT_EQ(to_cell_json(v), R"(["b\"\\x00\\xff'q\"", "2024-05-01 13:00:00.000001+01:00"])");
}

TEST(Json, BytesLiterals) {
    struct Case {
        std::string in, want;
    };
    // The cases fix the borders of what is printed unchanged: space and ~ pass, while 0x1f, 0x7f,
    // 0x80 and 0xff become two-digit hex escapes.
    const std::vector<Case> cases = {
        {"", "b''"},
        {"abc ~", "b'abc ~'"},
        {"it's", "b\"it's\""},                // single quote only: double quotes around
        {"it's \"x\"", "b'it\\'s \"x\"'"},    // both: single quotes, the single one escaped
        {"say \"hi\"", "b'say \"hi\"'"},
        {"a\\b", "b'a\\\\b'"},
        {"\t\n\r", "b'\\t\\n\\r'"},
        {std::string("\x00\x1f\x7f\x80\xff", 5), "b'\\x00\\x1f\\x7f\\x80\\xff'"},
    };
    for (const auto& c : cases) EXPECT_EQ(bytes_literal(c.in), c.want) << c.in;
}

// A sequence that starts well and breaks off is one subpart, so e9 80 gives one replacement. In ed
// a0 80 the second byte already cannot follow the first, so each of the three bytes is replaced
// alone.
TEST(Json, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in, want;
    };
    // one U+FFFD per maximal invalid subpart
    const std::vector<Case> cases = {
        {"ok \u00e9", "ok \u00e9"},
        {"a\xe9\x80", "a\uFFFD"},               // truncated three-byte sequence
        {"a\xf0\x9f\x98" "b", "a\uFFFD" "b"},   // truncated four-byte sequence
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xff", "\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_utf8(c.in), c.want);
        // The writer has to repair text by the same rule, so raw and already repaired input must
        // give the same JSON.
        EXPECT_EQ(to_cell_json(T(c.in)), to_cell_json(T(c.want)));
    }
    EXPECT_EQ(to_result_file_json(make_map({{"k\xff", T("\xe9")}})), "{\n  \"k\\ufffd\": \"\\ufffd\"\n}");
}

TEST(Json, DeepValuesAreCutWhenWritten) {
    // Of a hundred lists around one integer, 64 are written and the rest becomes the string "...",
    // which keeps the output valid JSON. Reading it back also shows that the parser's limit is not
    // below 64.
    Value deep = Value::integer(1);
    for (int i = 0; i < 100; ++i) deep = make_list({deep});
    std::string text = to_cell_json(deep);
    EXPECT_EQ(text, std::string(64, '[') + "\"...\"" + std::string(64, ']'));
    Value back = parse_json(text);  // what is written reads back
    EXPECT_EQ(to_cell_json(back), text);
}

TEST(Json, ParseKeepsOrderTypesAndLargeIntegers) {
    // Integers that fit in 64 signed bits stay integers, both extremes included;
    // 18446744073709551615 does not fit and becomes the nearest double instead of failing or
    // wrapping. An exponent makes a real, so 1.5e3 is 1500.0, while a bare -0 is the integer 0.
    Value v = parse_json(R"( {"z": 1, "a": [true, false, null, -0, 1.5e3, "t\u00e9\ud83d\ude00"],
        "big": 9223372036854775807, "neg": -9223372036854775808, "huge": 18446744073709551615,
        "bigger": 123456789012345678901234567890, "o": {}, "l": []} )");
    ASSERT_TRUE(v.is_map());
    std::vector<std::string_view> keys;
    for (std::size_t i = 0; i < v.size(); ++i) keys.push_back(v.key_at(i));
    EXPECT_EQ(keys, (std::vector<std::string_view>{"z", "a", "big", "neg", "huge", "bigger", "o", "l"}));
    EXPECT_EQ(v.get("z"), Value::integer(1));
    EXPECT_EQ(v.get("a"), make_list({Value::boolean(true), Value::boolean(false), Value(), Value::integer(0),
                                     Value::real(1500.0), T("t\u00e9\U0001F600")}));
    EXPECT_EQ(v.get("big"), Value::integer(9223372036854775807LL));
    // Written as a subtraction because 9223372036854775808 does not fit in a long long before the
    // minus sign is applied.
    EXPECT_EQ(v.get("neg"), Value::integer(-9223372036854775807LL - 1));
    EXPECT_EQ(v.get("huge"), Value::real(18446744073709551615.0));
    EXPECT_EQ(v.get("bigger"), Value::real(1.2345678901234568e+29));
    EXPECT_EQ(v.get("o"), make_map({}));
    EXPECT_EQ(v.get("l"), make_list({}));
    EXPECT_EQ(parse_json("\"top\""), T("top"));
    EXPECT_EQ(parse_json(" 2.5 "), Value::real(2.5));
}

TEST(Json, RoundTripThroughEveryForm) {
    // The candid is above 2^53 and odd, so a detour through double would change its last digits.
    const std::string text =
        R"({"candid": 2495200000000000001, "ra": 123.456789012345, "mag": 17.0, "tiny": 1e-07,)"
        R"( "name": "C/2024 \u00e9\t", "flags": [true, null], "nested": {"b": {"c": [1, {"d": []}]}}})";
    Value v = parse_json(text);
    EXPECT_EQ(to_cell_json(v), R"({"candid": 2495200000000000001, "ra": 123.456789012345, "mag": 17.0, )"
                               R"("tiny": 1e-07, "name": "C/2024 é\t", "flags": [true, null], )"
                               R"("nested": {"b": {"c": [1, {"d": []}]}}})");
    for (JsonWriteOptions o : {JsonWriteOptions{-1, false}, JsonWriteOptions{2, true}, JsonWriteOptions{2, false}})
        EXPECT_EQ(parse_json(to_json(v, o)), v);
}

TEST(Json, DuplicateKeysKeepFirstPlaceAndLastValue) {
    Value v = parse_json(R"({"a": 1, "b": 2, "a": 3})");
    EXPECT_EQ(v, make_map({{"a", Value::integer(3)}, {"b", Value::integer(2)}}));
    std::string wide = "{";
    // Forty pairs over twenty keys: k0 is given 0 and later 20, k19 is given 19 and later 39. The
    // last comma is then overwritten by the closing brace.
    for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i % 20) + "\": " + std::to_string(i) + ",";
    wide.back() = '}';
    Value w = parse_json(wide);
    ASSERT_EQ(w.size(), 20u);
    EXPECT_EQ(w.key_at(0), "k0");
    EXPECT_EQ(w.get("k0").as_int(), 20);
    EXPECT_EQ(w.get("k19").as_int(), 39);
}

TEST(Json, RecordsOfOneKindShareTheirKeys) {
    Value v = parse_json(R"([{"x": 1, "y": 2}, {"x": 3, "y": 4}, {"y": 5, "x": 6}])");
    // Pointers are compared, not contents: the first two maps must hold the very same shape
    // object. The third has the same keys in another order, which needs a shape of its own.
    EXPECT_EQ(v.at(0).shape().get(), v.at(1).shape().get());
    EXPECT_NE(v.at(0).shape().get(), v.at(2).shape().get());
    EXPECT_EQ(v.at(2).key_at(0), "y");
}

TEST(Json, BareNonFiniteWordsReadBack) {
    Value v = parse_json(R"({"n": NaN, "s": "NaN -Infinity", "l": [-1, Infinity, 2.5, -Infinity, 3]})");
    // NaN does not equal itself, so it cannot be checked with EXPECT_EQ like the rest.
    EXPECT_TRUE(std::isnan(v.get("n").as_float()));
    EXPECT_EQ(v.get("s"), T("NaN -Infinity"));
    EXPECT_EQ(v.get("l"), make_list({Value::integer(-1), Value::real(kInf), Value::real(2.5), Value::real(-kInf),
                                     Value::integer(3)}));
    EXPECT_THROW(parse_json("[nan]"), JsonError);
    EXPECT_THROW(parse_json("[NaNa]"), JsonError);
}

TEST(Json, BadTextAndDeepNestingFailCleanly) {
    for (std::string bad : {"", "{", "[1,]", "{\"a\" 1}", "[1] x", "'a'", "\"\xff\"", "01", "{\"a\": [}"})
        EXPECT_THROW(parse_json(bad), JsonError) << bad;
    std::string ok = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
    EXPECT_NO_THROW(parse_json(ok));
    // The limit itself is allowed and one level more is not. A million levels would exhaust the
    // stack of a parser that recursed without checking the depth first, and maps must count
    // towards the limit just as lists do.
    for (std::size_t depth : {JSON_MAX_DEPTH + 1, std::size_t{100}, std::size_t{1000000}}) {
        std::string deep = std::string(depth, '[') + std::string(depth, ']');
        EXPECT_THROW(parse_json(deep), JsonError) << depth;
        std::string deep_maps;
        for (std::size_t i = 0; i < depth; ++i) deep_maps += "{\"k\": ";
        deep_maps += "1" + std::string(depth, '}');
        EXPECT_THROW(parse_json(deep_maps), JsonError) << depth;
    }
    try {
        parse_json("[1, 2");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace pelorn

namespace pelorn {
namespace {

// Streams `v`, opening containers down to `open_levels` and giving the rest whole.
void stream(JsonStreamWriter& w, const Value& v, int open_levels) {
    if (open_levels <= 0 || !(v.is_map() || v.is_list())) {
        w.value(v);
        return;
    }
    v.is_map() ? w.begin_map() : w.begin_list();
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The key has to go in before its value; at(i) then gives the value at the same position,
        // for maps as for lists.
        if (v.is_map()) w.key(v.key_at(i));
        stream(w, v.at(i), open_levels - 1);
    }
    w.end();
}

TEST(Json, StreamedDocumentsEqualWholeOnes) {
    // With its 70 lists this goes past the writer's cut. If only the outer list is opened by hand,
    // a writer that counted from the value it was given would cut one level too late.
    Value deep = Value::integer(1);
    for (int i = 0; i < 70; ++i) deep = make_list({deep});
    const std::vector<Value> docs = {
        make_map({}),
        make_list({}),
        make_map({{"a", make_list({})}, {"b", make_map({})}, {"c", make_list({make_map({}), make_list({})})}}),
        make_map({{"generated_utc", test::T("2026-12-15 08:00:00 UTC")},
                  {"results", make_list({make_map({{"rows", make_list({make_map({{"x", Value::real(NAN)}}),
                                                                        make_map({{"\u00e9", Value::bytes("\x01'")}})})},
                                                   {"error", Value::boolean(true)}})})},
                  {"rows", make_list({})}}),
        make_list({deep, Value(), test::T("x\ny")}),  // the depth cap counts from the document's top
    };
    for (JsonWriteOptions o : {JsonWriteOptions{-1, false}, JsonWriteOptions{2, true}, JsonWriteOptions{0, false}}) {
        for (const Value& doc : docs) {
            for (int levels : {1, 2, 3, 6}) {
                std::string out;
                JsonStreamWriter w(out, o);
                stream(w, doc, levels);
                EXPECT_EQ(out, to_json(doc, o)) << "indent " << o.indent << ", " << levels << " levels open";
                EXPECT_EQ(w.depth(), 0u);
            }
        }
    }
}

TEST(Json, StreamedMisuseIsRefused) {
    std::string out;
    JsonStreamWriter w(out, {2, true});
    // A refused call must leave the writer usable: after two refusals a list can still be opened,
    // and after a refused key it can still be closed.
    EXPECT_THROW(w.key("outside"), std::logic_error);
    EXPECT_THROW(w.end(), std::logic_error);
    w.begin_list();
    EXPECT_THROW(w.key("in a list"), std::logic_error);
    w.end();
    w.begin_map();
    w.key("k");
    EXPECT_THROW(w.end(), std::logic_error);  // a key without its value
}

}  // namespace
}  // namespace pelorn
