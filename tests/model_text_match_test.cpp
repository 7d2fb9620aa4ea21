#include <gtest/gtest.h>

#include <string>

#include "model/text_match.h"

namespace pelorn {
namespace {

// White space at either end, ASCII and Unicode (no-break, em and ideographic spaces, NEL),
// goes; other characters stay, whatever their length in bytes, and so do bytes that are
// no whole character.
TEST(TextMatch, TrimsWhiteSpaceOfEitherKind) {
    struct Case {
        std::string in, want;
    };
    const std::string nbsp = "\xc2\xa0", em = "\xe2\x80\x83", ideographic = "\xe3\x80\x80", nel = "\xc2\x85";
    const std::string e_acute = "\xc3\xa9", snowman = "\xe2\x98\x83";
    const Case cases[] = {
        {"", ""},
        {"  \t\r\n", ""},
        {nbsp + em + ideographic + nel, ""},
        {" a ", "a"},
        {nbsp + "21.5" + nbsp, "21.5"},
        {em + "x y" + ideographic + " ", "x y"},
        {"caf" + e_acute, "caf" + e_acute},
        {" " + snowman + em, snowman},
        {e_acute + " ", e_acute},
        {"a\xa0", "a\xa0"},    // a lone continuation byte is no space
        {"\xc2 ", "\xc2"},     // nor a lead byte without its continuation
        {"\x1c" "b\x1f", "b"},  // the separator controls count as blanks
    };
    for (const Case& c : cases) EXPECT_EQ(trim_whitespace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pelorn
