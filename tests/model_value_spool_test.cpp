// Values parked in a temporary file come back exactly.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/json.h"
#include "model/value_spool.h"
#include "tests/support/test_support.h"
#include "tests/support/value_literals.h"

namespace pelorn {
namespace {

using test::F;
using test::I;
using test::T;

// Bitwise equality of floats (NaN payloads, the sign of zero) on top of ==.
bool same(const Value& a, const Value& b) {
    // Differing kinds end the comparison here, so the accessors below read both sides as the same
    // kind.
    if (a.kind() != b.kind()) return false;
    if (a.is_float()) {
        double x = a.as_float(), y = b.as_float();
        // With == a NaN would differ from itself and -0.0 would equal 0.0. Comparing the stored
        // bytes accepts an identical NaN and tells the two zeros apart.
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (a.is_datetime()) return a.as_datetime() == b.as_datetime();
    if (a.is_map() || a.is_list()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a.is_map() && a.key_at(i) != b.key_at(i)) return false;
            // The recursion carries the bitwise float check into nested members. Items are
            // compared by position, so a mapping whose keys come back in another order fails.
            if (!same(a.at(i), b.at(i))) return false;
        }
        return true;
    }
    return a == b;
}

TEST(ValueSpool, EveryKindComesBackExactly) {
    // The integer 2495200000000000001 is odd and lies above 2^53, so a detour through a double
    // would change it. The first bytes value has a NUL inside and therefore gives its length, 6,
    // explicitly.
    const std::vector<Value> values = {
        Value(),
        Value::boolean(true),
        Value::boolean(false),
        I(std::numeric_limits<std::int64_t>::min()),
        I(2495200000000000001),
        F(-0.0),
        F(std::numeric_limits<double>::quiet_NaN()),
        F(-std::numeric_limits<double>::infinity()),
        F(0.1),
        T(""),
        T("short"),
        T("a text longer than fourteen bytes, \u00e9\U0001F600 and \xff invalid"),
        Value::bytes(std::string("\x1f\x8b\0\x01'\"", 6)),
        Value::datetime({1774177612000123, true, -330}),
        Value::datetime({-1, false, 0}),
        make_list({}),
        make_map({}),
        make_map({{"candidate", make_map({{"jd", F(2461121.9631019)}, {"fid", I(1)}})},
                  {"prv_candidates", make_list({make_map({{"jd", F(1.5)}}), Value(), make_map({{"jd", F(2.5)}})})},
                  {"cutoutScience", make_map({{"stampData", Value::bytes("\x00\x01")}})}}),
    };
    ValueSpool spool;
    for (const Value& v : values) spool.append(v);
    ASSERT_EQ(spool.size(), values.size());
    for (std::size_t i = values.size(); i-- > 0;)  // backwards: random access works too
        EXPECT_TRUE(same(spool.get(i), values[i])) << i << ": " << to_cell_json(values[i]);
    // An index equal to the size is one past the last value, the nearest one that must be refused.
    EXPECT_THROW(spool.get(values.size()), std::out_of_range);
}

TEST(ValueSpool, ManyValuesAcrossTheFileAndTheBufferShareTheirKeyLists) {
    // More than a write chunk and a read window, and the last values not yet in the file.
    const ShapeRef shape = Shape::make({"row", "raw_alert"});
    std::mt19937 random(7);
    std::vector<Value> values;
    ValueSpool spool;
    for (int i = 0; i < 6000; ++i) {
        MapBuilder m(shape);
        m.set(0, make_map({{"objectId", T("ZTF" + std::to_string(i))}}));
        m.set(1, make_map({{"payload", T(std::string(random() % 1200, static_cast<char>('a' + i % 26)))},
                           {"i", I(i)}}));
        values.push_back(m.build());
        spool.append(values.back());
    }
    // Payloads are 0 to 1199 characters long, about 600 on average, so 6000 values bring roughly
    // 3.6 million bytes, past the 3,145,728 asked for here. The fixed seed gives the same lengths
    // on each run.
    EXPECT_GT(spool.file_bytes(), 3u << 20);
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(same(spool.get(i), values[i])) << i;
    for (int k = 0; k < 200; ++k) {
        std::size_t i = random() % values.size();
        ASSERT_TRUE(same(spool.get(i), values[i])) << i;
    }
    // Read-back mappings of one key list share it, as decoded ones do (the report's
    // flattener works out each key list once).
    EXPECT_EQ(spool.get(0).shape().get(), spool.get(5999).shape().get());
    EXPECT_EQ(spool.get(1).at(1).shape().get(), spool.get(4000).at(1).shape().get());
}

TEST(ValueSpool, LeavesNoFileBehindAndFailsCleanlyWithoutAFolder) {
    test::TempDir dir;
    {
        ValueSpool spool(dir.path());
        spool.append(T("x"));
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // unlinked at once
        EXPECT_EQ(spool.get(0), T("x"));
    }
    // The missing folder is reported by the constructor, before a value can be appended and lost.
    EXPECT_THROW(ValueSpool(dir / "missing"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace pelorn
