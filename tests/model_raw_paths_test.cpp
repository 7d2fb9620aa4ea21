/*
 * Checks, with Google Test, how raw alert values are turned into cell text, classified as empty or
 * present, looked up by dotted path, written as numbers, and walked into lists of paths. Each test
 * builds its own Value trees in memory and compares results with fixed expectations, so the tests
 * share no state and can run in any order. Most use tables whose rows print a name or the input on
 * failure. Two number tests add random sweeps with fixed seeds, so a failing input comes back on
 * the next run with the same library.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "model/raw_paths.h"
#include "tests/support/value_literals.h"

namespace pelorn {
namespace {

using namespace ::pelorn::test;  // T, I, F, ConverterOff

// Counts pieces, not bytes: a two-byte letter repeated 180 times gives 180 characters in 360
// bytes, which is what the length tests rely on.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

// Keeps order and duplicates, so comparing the result also checks the sequence of the pairs and
// that no path occurs twice.
std::vector<std::string> paths_of(const std::vector<std::pair<std::string, Value>>& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs) out.push_back(p.first);
    return out;
}

// A chain of `levels` nested mappings {"k": {"k": ... leaf}}.
Value nested_chain(int levels, Value leaf) {
    Value v = std::move(leaf);
    // Wraps from the inside out, so the leaf ends up behind exactly `levels` "k" components; with
    // zero levels the leaf itself comes back.
    for (int i = 0; i < levels; ++i) v = make_map({{"k", v}});
    return v;
}

TEST(CellText, CutsAt180CodePoints) {
    const std::string exact(180, 'x');
    EXPECT_EQ(_normalize_cell_value(T(exact)), exact);
    // The dots count towards the limit: 177 kept characters plus 3 dots make 180 again.
    EXPECT_EQ(_normalize_cell_value(T(std::string(181, 'x'))), std::string(177, 'x') + "...");
    // Counted in characters, not bytes: 180 two-byte letters stay whole, 181 are cut.
    EXPECT_EQ(_normalize_cell_value(T(repeat("é", 180))), repeat("é", 180));
    EXPECT_EQ(_normalize_cell_value(T(repeat("é", 181))), repeat("é", 177) + "...");
    // Structures are cut after they are written as JSON.
    std::string cut = _normalize_cell_value(make_list({T(std::string(300, 'a'))}));
    // The opening bracket and quote take 2 of the 177 kept characters, leaving 175 letters. The
    // closing quote and bracket are lost, so a cut cell is no longer valid JSON.
    EXPECT_EQ(cut, "[\"" + std::string(175, 'a') + "...");
}

TEST(CellText, Forms) {
    struct Case {
        const char* name;
        Value v;
        const char* expected;
    };
    // The same value is written differently at the top and inside a structure: an absent value is
    // empty text alone but null in JSON, and NaN is "nan" alone but NaN in JSON. Date-times hold
    // microseconds since the epoch in UTC; an offset of 120 minutes moves 08:00 to 10:00 and adds
    // "+02:00", and the fraction appears only when it is not zero.
    const Case cases[] = {
        {"absent", Value(), ""},
        {"text", T(" as is "), " as is "},
        {"integer", I(-42), "-42"},
        {"boolean", Value::boolean(true), "True"},
        {"whole float", F(123.0), "123.0"},
        {"small float", F(0.0001), "0.0001"},
        {"tiny float", F(1e-05), "1e-05"},
        {"big float", F(1.5e16), "1.5e+16"},
        {"nan", F(NAN), "nan"},
        {"negative infinity", F(-INFINITY), "-inf"},
        {"mapping as JSON", make_map({{"a", I(1)}, {"b", make_list({F(NAN), T("é"), Value()})}}),
         "{\"a\": 1, \"b\": [NaN, \"é\", null]}"},
        {"date-time", Value::datetime({1714550400000000, false, 0}), "2024-05-01 08:00:00"},
        {"zoned date-time with micros", Value::datetime({1714550400000001, true, 120}),
         "2024-05-01 10:00:00.000001+02:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(_normalize_cell_value(c.v), c.expected) << c.name;
}

TEST(Emptiness, MissingPresentAndDisplayNonEmpty) {
    struct Case {
        const char* name;
        Value v;
        bool missing, present, display;
    };
    // The three tests get stricter in turn. Only absent and NaN are missing; blank text, Unicode
    // spaces included, is not missing yet not present either. The words nan, none and null, in any
    // of the letter cases and padding shown, are present but not worth displaying. Zero, false and
    // an empty list pass all three.
    const Case cases[] = {
        {"absent", Value(), true, false, false},
        {"nan", F(NAN), true, false, false},
        {"empty text", T(""), false, false, false},
        {"blanks", T(" \t "), false, false, false},
        {"no-break spaces", T("\u00a0\u3000"), false, false, false},
        {"text nan", T("nan"), false, true, false},
        {"text NONE", T(" NONE "), false, true, false},
        {"text Null", T("Null"), false, true, false},
        {"zero", I(0), false, true, true},
        {"false", Value::boolean(false), false, true, true},
        {"text 0", T("0"), false, true, true},
        {"dash", T("-"), false, true, true},
        {"infinity", F(INFINITY), false, true, true},
        {"empty list", make_list({}), false, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_is_missing_value(c.v), c.missing) << c.name;
        EXPECT_EQ(_is_present_value(c.v), c.present) << c.name;
        EXPECT_EQ(_is_display_non_empty(c.v), c.display) << c.name;
    }
}

TEST(Emptiness, FirstPresentReturnsTheCandidateUnchanged) {
    // Zero must win over the later "x", and it must still be an integer: the candidate is handed
    // back without conversion to text.
    Value zero = _first_present({Value(), F(NAN), T("  "), I(0), T("x")});
    EXPECT_TRUE(zero.is_int());
    EXPECT_EQ(zero.as_int(), 0);
    // With no present candidate the result is empty text rather than an absent value, so a caller
    // can read it as text without checking first. An empty candidate list ends the same way.
    Value none = _first_present({Value(), F(NAN), T("")});
    EXPECT_TRUE(none.is_text());
    EXPECT_EQ(none.as_text(), "");
    EXPECT_EQ(_first_present({}).as_text(), "");
}

TEST(RawPaths, Lookup) {
    const Value psf = F(1234.5);
    const Value alert = make_map({
        {"diaSource", make_map({{"psfFlux", psf}, {"nested", make_map({{"deep", make_list({I(1)})}})}})},
        {"objectId", T("o")},
        {"list", make_list({make_map({{"a", I(1)}})})},
        {"dotted.key", I(3)},
    });
    EXPECT_EQ(_value_at_raw_path(alert, "diaSource.psfFlux"), psf);
    EXPECT_EQ(_value_at_raw_path(alert, "objectId").as_text(), "o");
    EXPECT_TRUE(_value_at_raw_path(alert, "diaSource.nested.deep").is_list());  // structures come back whole
    EXPECT_TRUE(_value_at_raw_path(alert, "diaSource").is_map());
    EXPECT_EQ(_nested_value(alert, {"diaSource", "psfFlux"}), psf);
    // Equal addresses show that an empty key list yields the source itself by reference and not a
    // copy, so the result must not outlive the source. An empty path string differs: it finds
    // nothing.
    EXPECT_EQ(&_nested_value(alert, {}), &alert);

    // The walk can fail at each stage: the parent is absent, is a scalar, or lacks the key, or the
    // source is no mapping at all. Both lookups answer with an absent value in each case.
    const Value absent_cases[] = {make_map({{"diaSource", Value()}}), make_map({{"diaSource", F(1.0)}}),
                                  make_map({{"diaSource", make_map({{"psfMag", F(1.0)}})}}), Value(), T("x")};
    for (const Value& source : absent_cases) {
        EXPECT_TRUE(_value_at_raw_path(source, "diaSource.psfFlux").is_absent());
        EXPECT_TRUE(_nested_value(source, {"diaSource", "psfFlux"}).is_absent());
    }
    // Lookup splits at dots and does not index lists, so a path such as "candidate.k[0]" written
    // by the flattening code cannot be fed back here. A key that itself contains a dot is out of
    // reach too.
    for (const char* path : {"list[0].a", "list[0]", "dotted.key", "", "objectId.x", "diaSource..psfFlux"})
        EXPECT_TRUE(_value_at_raw_path(alert, path).is_absent()) << path;
}

TEST(Numbers, SignificantDigits) {
    struct Case {
        Value v;
        const char* expected;
    };
    // With the default five digits, 123456 has exponent 5 and moves to exponent form, while
    // 12345.678 stays plain as 12346. Rounding comes before the choice of form: -99999.5 rounds up
    // to six digits and so becomes "-1e+05". Unlike printf, negative zero loses its sign and
    // non-finite values give empty text.
    const Case cases[] = {
        {I(123456), "1.2346e+05"}, {I(100000), "1e+05"},    {F(0.0001234), "0.0001234"}, {F(0.00001234), "1.234e-05"},
        {F(17.50), "17.5"},        {I(3), "3"},             {F(-0.0), "0"},              {F(NAN), ""},
        {F(-INFINITY), ""},        {T(" 12345.678 "), "12346"}, {T("abc"), "abc"},       {Value::boolean(true), "1"},
        {F(-99999.5), "-1e+05"},   {Value(), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(_format_significant_number(c.v), c.expected) << _normalize_cell_value(c.v);
    // printf's %.*g is the form: numbers on both sides of every rounding and notation edge,
    // at every precision a caller asks for.
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    // The range reaches into subnormal numbers at the bottom and past the largest double at the
    // top.
    std::uniform_int_distribution<int> exponent(-320, 308);
    for (int i = 0; i < 20000; ++i) {
        double d = mantissa(rng) * std::pow(10.0, exponent(rng));
        // For 1.23456 this lands next to 1.23465, the point where five digits turn from 1.2346 to
        // 1.2347.
        if (i % 3 == 0) d = std::nextafter(std::round(d * 1e4) / 1e4 + 0.00005, 0.0);  // just below a half
        if (i % 2) d = -d;
        // Large mantissas at exponent 308 overflow to infinity. Infinity and zero are left to the
        // table, because the formatter departs from printf there on purpose: empty text for "inf",
        // and "0" for "-0".
        if (!std::isfinite(d) || d == 0.0) continue;
        // One digit leaves no decimal point to write, and 17 are enough to tell any two doubles
        // apart.
        for (int digits : {1, 3, 5, 9, 17}) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.*g", digits, d);
            // Stops at the first mismatch, so one wrong rule does not print thousands of failures.
            ASSERT_EQ(_format_significant_number(F(d), digits), buf) << digits;
        }
    }
}

// A text said to be its own significant form is numeric and comes back unchanged; the
// table has the edges (digits, exponents, zeros, signs), the sweep decimals written with
// every number of places.
TEST(Numbers, OwnSignificantForm) {
    struct Case {
        const char* text;
        bool own;
    };
    // Leading zeros are not significant: 0.00012345 has five digits and qualifies, 0.000123456 has
    // six and does not. 0.00001 is refused because it would be rewritten as 1e-05, and 1.50
    // because its trailing zero would go.
    const Case cases[] = {
        {"21.35", true},    {"-21.35", true},   {"12345", true},   {"12000", true},    {"0.0001", true},
        {"0.00012345", true}, {"-0.5", true},   {"7", true},       {"123456", false},  {"1234.56", false},
        {"0.00001", false}, {"0.000123456", false}, {"0", false},  {"-0", false},      {"0.0", false},
        {"1.50", false},    {"1.", false},      {".5", false},     {"+1", false},      {"01", false},
        {"1e5", false},     {" 1", false},      {"1 ", false},     {"nan", false},     {"", false},
        {"-", false},       {"1,5", false},     {"--1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_own_significant_form(c.text, 5), c.own) << c.text;
        // The promise runs one way. A refused text is not claimed to change when formatted, so
        // only accepted rows are checked further.
        if (c.own) {
            EXPECT_TRUE(_is_numeric_display_value(T(c.text))) << c.text;
            EXPECT_EQ(_format_significant_number(T(c.text), 5), c.text);
        }
    }
    std::mt19937_64 rng(20270103);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-7, 7);
    // Texts with too many digits or trailing zeros are skipped below, so the accepted ones are
    // counted; otherwise a predicate that refused everything would pass the sweep.
    std::size_t own = 0;
    for (int i = 0; i < 20000; ++i) {
        double d = mantissa(rng) * std::pow(10.0, exponent(rng));
        if (i % 2) d = -d;
        for (int places = 0; places <= 8; ++places)
            for (int digits : {1, 3, 5, 9}) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%.*f", places, d);
                if (!is_own_significant_form(buf, digits)) continue;
                ++own;
                ASSERT_TRUE(_is_numeric_display_value(T(buf))) << buf;
                ASSERT_EQ(_format_significant_number(T(buf), digits), buf) << digits;
            }
    }
    EXPECT_GT(own, 10000u);  // the sweep reaches the claim often
}

TEST(Numbers, NumericDisplayValue) {
    struct Case {
        Value v;
        bool numeric;
    };
    // A decimal comma and surrounding blanks are accepted. A boolean is not numeric here, although
    // the significant-digit formatter writes it as "1".
    const Case cases[] = {
        {T("1,5"), true},  {T(" 7 "), true},   {I(0), true},      {F(2.5), true},   {T("nan"), false},
        {T("inf"), false}, {F(INFINITY), false}, {Value::boolean(true), false}, {T(""), false}, {T("1.2.3"), false},
        {T("-"), false},   {Value(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(_is_numeric_display_value(c.v), c.numeric) << _normalize_cell_value(c.v);
}

TEST(Numbers, ExtraColumnText) {
    struct Case {
        const char* name;
        Value v;
        const char* expected;
    };
    // Booleans are lower case here, while the plain cell text writes "True". Numeric text is
    // reformatted, so "0.10" becomes "0.1", but "1,5" stays as written even though it counts as
    // numeric for display. Bytes show only their size.
    const Case cases[] = {
        {"true is not a number", Value::boolean(true), "true"},
        {"false", Value::boolean(false), "false"},
        {"nan", F(NAN), ""},
        {"infinity", F(INFINITY), ""},
        {"negative zero", F(-0.0), "0"},
        {"five digits", F(12345.678), "12346"},
        {"small", F(0.000012345), "1.2345e-05"},
        {"big integer", I(2495200000000000001LL), "2.4952e+18"},
        {"numeric text", T("100000"), "1e+05"},
        {"numeric text with zeros", T("0.10"), "0.1"},
        {"decimal comma stays", T("1,5"), "1,5"},
        {"text nan stays", T("nan"), "nan"},
        {"plain text", T("ZTF21abc"), "ZTF21abc"},
        {"blob", Value::bytes("abc"), "<3 Bytes>"},
        {"list", make_list({I(1), T("a")}), "[1, \"a\"]"},
        {"absent", Value(), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(_format_extra_column_value(c.v), c.expected) << c.name;
}

TEST(RawPaths, PrefixTest) {
    struct Case {
        const char* path;
        bool admitted;
    };
    // A prefix does not match when more letters simply run on: "candidate" admits "candidate.ra"
    // but not "candidates.ra", and "objectIdx" is refused.
    const Case cases[] = {
        {"sso", true},           {"sso.x", true},          {"sso[0]", true},   {"sso_name", true},
        {"ssoCandidate", false}, {"candidates.ra", false}, {"candidate", true}, {"candidate.ra", true},
        {"diaSource[1].x", true}, {"objectIdx", false},    {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(_should_include_raw_path(c.path, HTML_RAW_PREFIXES), c.admitted) << c.path;
    // An empty prefix list means no filter at all, so even the empty path passes, which the real
    // list refuses.
    EXPECT_TRUE(_should_include_raw_path("anything", {}));
    EXPECT_TRUE(_should_include_raw_path("", {}));
}

TEST(RawPaths, FlattenKeepsPrefixedScalarsAndListElements) {
    const Value alert = make_map({
        {"candidate", make_map({{"ra", F(1.5)}, {"k", make_list({T("a"), T("b")})}})},
        {"other", I(1)},
        {"objectId", T("o")},
        {"sso", Value()},
        {"cutoutScience", Value::bytes("xyz")},
    });
    auto pairs = _flatten_raw_alert(alert);
    // Rows follow member order, with list elements numbered from zero. The absent "sso" keeps its
    // row, while "other" and the cutout bytes yield none.
    EXPECT_EQ(paths_of(pairs),
              (std::vector<std::string>{"candidate.ra", "candidate.k[0]", "candidate.k[1]", "objectId", "sso"}));
    EXPECT_EQ(pairs[0].second.as_float(), 1.5);
    EXPECT_EQ(pairs[2].second.as_text(), "b");
    EXPECT_TRUE(pairs[4].second.is_absent());

    // Empty containers leave no placeholder row, and a source that is not a mapping gives an empty
    // result.
    EXPECT_TRUE(_flatten_raw_alert(make_map({{"candidate", make_map({})}, {"diaSource", make_list({})}})).empty());
    EXPECT_TRUE(_flatten_raw_alert(T("not an alert")).empty());
}

TEST(RawPaths, FlattenLaterPairReplacesEarlierInPlace) {
    // A key containing a dot spells the same path as the nested member. The first occurrence fixes
    // the position and the last fixes the value: the row stays ahead of "candidate.dec" but
    // changes from 1 to 3.
    const Value alert = make_map({
        {"candidate.ra", I(1)},
        {"candidate", make_map({{"dec", I(2)}, {"ra", I(3)}})},
    });
    auto pairs = _flatten_raw_alert(alert);
    ASSERT_EQ(paths_of(pairs), (std::vector<std::string>{"candidate.ra", "candidate.dec"}));
    EXPECT_EQ(pairs[0].second.as_int(), 3);
}

TEST(RawPaths, FlattenEntersValuesEightLevelsDeepWhole) {
    // candidate + 6 levels of "k" + "deep" = eight components; the mapping there is one cell.
    const Value deep = make_map({{"x", I(1)}});
    const Value alert = make_map({{"candidate", nested_chain(6, make_map({{"deep", deep}}))}});
    auto pairs = _flatten_raw_alert(alert);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, "candidate.k.k.k.k.k.k.deep");
    EXPECT_EQ(pairs[0].second, deep);

    // One level less and the walk still reaches the scalar inside.
    auto shallow = _flatten_raw_alert(make_map({{"candidate", nested_chain(5, make_map({{"deep", deep}}))}}));
    ASSERT_EQ(shallow.size(), 1u);
    // This path also has eight components, 1 + 5 + 2, so a scalar at the eighth level is still
    // written on its own; only a container there is kept whole.
    EXPECT_EQ(shallow[0].first, "candidate.k.k.k.k.k.deep.x");

    // A list element counts as a level.
    auto listed = _flatten_raw_alert(make_map({{"candidate", nested_chain(6, make_list({deep}))}}));
    ASSERT_EQ(listed.size(), 1u);
    // Seven named components plus the index make eight, so the mapping inside the list becomes a
    // single cell.
    EXPECT_EQ(listed[0].first, "candidate.k.k.k.k.k.k[0]");
}

TEST(RawPaths, DiscoveryInMemberOrderUpToTheLimit) {
    const Value alert = make_map({
        {"a", I(1)},
        {"list", make_list({I(1), I(2)})},
        {"b", Value()},
        {"c", make_map({{"d", Value::bytes("\x01")}, {"e", make_map({})}, {"f", F(NAN)}})},
        {"g", T("")},
        {"h", Value::datetime({0, false, 0})},
    });
    // Lists are passed over entirely and the empty mapping adds nothing, while absent values,
    // bytes, NaN, empty text and date-times all count as scalars. Prefixes are not consulted here.
    EXPECT_EQ(_discover_scalar_raw_paths(alert),
              (std::vector<std::string>{"a", "b", "c.d", "c.f", "g", "h"}));
    // The limit counts paths found, not top-level members, so it can stop the walk in the middle
    // of "c".
    EXPECT_EQ(_discover_scalar_raw_paths(alert, "", 3), (std::vector<std::string>{"a", "b", "c.d"}));
    // The second argument is put in front of each path, so starting from a nested mapping still
    // gives paths from the root.
    EXPECT_EQ(_discover_scalar_raw_paths(alert.get("c"), "c", 500), (std::vector<std::string>{"c.d", "c.f"}));
    // A scalar source is named by the given prefix alone; without one there is no path to report.
    EXPECT_EQ(_discover_scalar_raw_paths(I(5), "x"), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(_discover_scalar_raw_paths(I(5)).empty());
    EXPECT_TRUE(_discover_scalar_raw_paths(alert, "", 0).empty());
    EXPECT_TRUE(_value_at_raw_path(alert, "c.d").is_bytes());
}

TEST(RawPaths, DiscoveryStopsAt64Levels) {
    auto within = _discover_scalar_raw_paths(nested_chain(63, make_map({{"leaf", I(1)}})));
    ASSERT_EQ(within.size(), 1u);
    EXPECT_EQ(std::count(within[0].begin(), within[0].end(), '.'), 63);  // 64 components
    // One level more makes 65 components, and the branch then yields nothing rather than a
    // shortened path.
    EXPECT_TRUE(_discover_scalar_raw_paths(nested_chain(64, make_map({{"leaf", I(1)}}))).empty());
    EXPECT_TRUE(_discover_scalar_raw_paths(nested_chain(5000, I(1))).empty());
    // Shallow members beside a hostile branch are still found.
    const Value mixed = make_map({{"deep", nested_chain(5000, I(1))}, {"flat", I(2)}});
    // "deep" comes first in member order, so giving up on that branch must not end the walk over
    // its siblings.
    EXPECT_EQ(_discover_scalar_raw_paths(mixed), (std::vector<std::string>{"flat"}));
}

}  // namespace
}  // namespace pelorn
