/*
 * Exercises the value model: scalars, mappings over shared key lists, key lookup, and lists that
 * are decoded on first access. Values are built through the factories, MapBuilder and Shape, then
 * read back through the accessors. Copies share one block, which the tests show by comparing
 * addresses and by assigning a member to its own container. CountingItems raises a counter owned
 * by the test, which makes each decoding visible; the steps of that test must keep their order,
 * because the first access changes the state that the copies share.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "model/value.h"

namespace pelorn {
namespace {

TEST(Value, ScalarsRoundTrip) {
    EXPECT_TRUE(Value().is_absent());
    EXPECT_TRUE(Value::boolean(true).as_bool());
    EXPECT_EQ(Value::integer(std::numeric_limits<std::int64_t>::min()).as_int(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(Value::integer(2495200000000000001LL).as_int(), 2495200000000000001LL);
    EXPECT_EQ(Value::real(-0.5).as_float(), -0.5);
    EXPECT_TRUE(std::isnan(Value::real(NAN).as_float()));
    DateTime t{1714550400123456, true, -90};
    EXPECT_EQ(Value::datetime(t).as_datetime(), t);
    // The samples include the empty string, the neighbouring lengths 14 and 15, and a text with a
    // NUL inside. That one is built with its length, 3, since a plain literal would end at the
    // NUL.
    for (std::string s : {std::string(), std::string("g"), std::string(14, 'x'), std::string(15, 'y'),
                          std::string("a\0b", 3), std::string(100000, 'z')}) {
        EXPECT_EQ(Value::text(s).as_text(), s);
        EXPECT_EQ(Value::bytes(s).as_bytes(), s);
        EXPECT_TRUE(Value::bytes(s).is_bytes());
    }
}

TEST(Value, MappingsKeepInsertionOrderAndReplaceDuplicates) {
    MapBuilder b;
    b.add("z", Value::integer(1));
    b.add("a", Value::text("long enough to live on the heap"));
    // The second "z" replaces the value but keeps the place of the first, so the mapping has two
    // members and "z" stays at index 0 with the value 3.
    b.add("z", Value::integer(3));
    Value m = b.build();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.key_at(0), "z");
    EXPECT_EQ(m.at(0).as_int(), 3);
    EXPECT_EQ(m.key_at(1), "a");
    EXPECT_EQ(m.get("missing").kind(), ValueKind::Absent);
    // On a value that is no mapping, find gives a null pointer, whereas get above answers a
    // missing key with an absent value.
    EXPECT_EQ(Value::integer(1).find("a"), nullptr);
}

TEST(Value, SharedShapesAndCheapCopies) {
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(i));
    ShapeRef shape = Shape::make(keys);
    MapBuilder b(shape);
    // Member 39 is the only one set; the unset ones, such as k0, read as absent.
    b.set(39, Value::text("last member, stored out of line"));
    Value m = b.build();
    Value copy = m;  // shares the block
    EXPECT_EQ(copy.get("k39").as_text(), "last member, stored out of line");
    EXPECT_TRUE(copy.get("k0").is_absent());
    EXPECT_EQ(copy.shape().get(), shape.get());
    EXPECT_TRUE(copy == m);
    Value nested = make_map({{"list", make_list({m, m, Value()})}});
    EXPECT_EQ(nested.get("list").at(1).get("k39").as_text(), "last member, stored out of line");
    EXPECT_FALSE(nested == m);
}

// Keys alike in length, head and tail (what a lookup compares first), the empty key,
// long keys and a repeated key (the first wins), in narrow and wide shapes.
TEST(Shape, FindsEachKeyAtItsFirstPlace) {
    const std::string long_a = std::string(300, 'a') + "x" + std::string(300, 'a');
    const std::string long_b = std::string(300, 'a') + "y" + std::string(300, 'a');
    // "abcdXefg" stands at 0 and again at 8, so looking up the key at index 8 must give 0. The two
    // long keys have 601 characters and differ only in the middle one.
    const std::vector<std::string> alike{"abcdXefg", "abcdYefg", "", "a", "b", "ab", long_a, long_b, "abcdXefg"};
    // Together with the nine keys above, the shapes have 9, 19 and 49 keys.
    for (std::size_t extra : {std::size_t{0}, std::size_t{10}, std::size_t{40}}) {
        std::vector<std::string> keys = alike;
        for (std::size_t i = 0; i < extra; ++i) keys.push_back("member" + std::to_string(i));
        const ShapeRef shape = Shape::make(keys);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto first = std::find(keys.begin(), keys.end(), keys[i]) - keys.begin();
            EXPECT_EQ(shape->find(keys[i]), first) << keys.size() << " keys, key " << i;
        }
        // These are near misses: one differs in a single middle character, one is a key cut short,
        // "member" is the common head of the generated keys, and the last is a long key without
        // its first character.
        for (std::string_view absent :
             {std::string_view("abcdZefg"), std::string_view("abcdXef"), std::string_view("c"),
              std::string_view("member"), std::string_view(long_a).substr(1)})
            EXPECT_EQ(shape->find(absent), -1) << keys.size() << " keys, " << absent.substr(0, 12);
    }
}

TEST(Value, AssigningAMemberToItsOwnContainer) {
    Value v = make_map({{"child", make_map({{"leaf", Value::text("a text that lives on the heap")}})}});
    v = v.get("child");  // the member lives in the block that the assignment releases
    EXPECT_EQ(v.get("leaf").as_text(), "a text that lives on the heap");
    Value list = make_list({Value::text("first text, on the heap too"), Value()});
    list = list.at(0);
    EXPECT_EQ(list.as_text(), "first text, on the heap too");
}

// Items that count their decodings; `broken` ones fail as a damaged encoding would.
struct CountingItems : DeferredItems {
    std::atomic<int>* decodings;
    bool broken;
    CountingItems(std::atomic<int>* d, bool b) : decodings(d), broken(b) {}
    Value decode() const override {
        // The count goes up before the throw, so failed attempts are counted too.
        ++*decodings;
        if (broken) throw std::runtime_error("damaged");
        return make_list({Value::text("a history entry stored out of line"), Value::integer(2)});
    }
    std::size_t held_bytes() const override { return 1000; }
    int nesting_bound() const override { return 1; }
};

TEST(Value, DeferredListsDecodeOnceOnFirstAccess) {
    std::atomic<int> decodings{0};
    Value list = Value::deferred_list(2, std::make_unique<CountingItems>(&decodings, false));
    Value alert = make_map({{"prv", list}});
    EXPECT_TRUE(list.is_list());
    EXPECT_EQ(list.size(), 2u);
    EXPECT_FALSE(list.is_decoded());
    // The 1000 bytes that the items report must enter the size of the mapping around the list,
    // even while the list is still encoded.
    EXPECT_GT(alert.deep_size_bytes(), 1000u);

    Value walked = list.decoded_for_walk();  // a pass of its own leaves the list encoded
    EXPECT_EQ(walked.at(0).as_text(), "a history entry stored out of line");
    EXPECT_FALSE(walked.is_deferred());
    EXPECT_FALSE(list.is_decoded());
    EXPECT_EQ(decodings, 1);

    const Value& first = alert.get("prv").at(0);  // decodes, in the block every copy shares
    EXPECT_EQ(first.as_text(), "a history entry stored out of line");
    EXPECT_TRUE(list.is_decoded());
    // The same address through both copies shows that the decoded items exist once. The count is
    // then 2: one decoding for the walk above and one for this access.
    EXPECT_EQ(&list.at(0), &first);
    EXPECT_TRUE(list == make_list({Value::text("a history entry stored out of line"), Value::integer(2)}));
    EXPECT_EQ(decodings, 2);
    EXPECT_TRUE(list.decoded_for_walk().is_deferred());  // already decoded: the list itself

    // Accessors never throw: a list that cannot be decoded reads as absent values.
    Value broken = Value::deferred_list(2, std::make_unique<CountingItems>(&decodings, true));
    // The length given at construction, 2, tells how many absent values replace the items that
    // cannot be decoded.
    EXPECT_TRUE(broken.decoded_for_walk() == make_list({Value(), Value()}));
    EXPECT_TRUE(broken.at(1).is_absent());
    EXPECT_TRUE(broken == make_list({Value(), Value()}));
}

}  // namespace
}  // namespace pelorn
