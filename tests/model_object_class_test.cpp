#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "model/object_class.h"
#include "tests/support/value_literals.h"

namespace pelorn {
namespace {

using namespace ::pelorn::test;  // T, I, F, ConverterOff

// Builds a row through set, one text per column, in the order given; the blob tests rely on that
// order.
AlertRow row_of(std::initializer_list<std::pair<std::string_view, std::string_view>> columns) {
    AlertRow row;
    for (const auto& [k, v] : columns) row.set(k, v);
    return row;
}

// A row that is not there (the functions take nullptr for it).
AlertRow no_row() { return AlertRow(); }

using Ids = std::vector<std::string>;

TEST(ObjectClass, Vocabulary) {
    Ids ids;
    for (const ObjectFilter& f : OBJECT_FILTERS) {
        ids.emplace_back(f.id);
        EXPECT_EQ(OBJECT_FILTER_LABELS.at(f.id), f.label);
    }
    EXPECT_EQ(ids, OBJECT_FILTER_IDS);
    // The order carries meaning: an object with several classes lists them in this order, and the
    // keyword flags below are indexed by it. They leave out the last entry, so "unknown" has to
    // stay last.
    EXPECT_EQ(ids, (Ids{"sso", "comet", "stellar", "supernova", "galaxy", "unknown"}));
    EXPECT_EQ(OBJECT_FILTER_LABELS.size(), 6u);
    EXPECT_EQ(OBJECT_FILTER_LABELS.at("stellar"), "Stars/Variables");
    EXPECT_EQ(OBJECT_FILTER_LABELS.at("galaxy"), "Galaxies/AGN");
    EXPECT_EQ(MAG_LIMIT_COLUMNS, (Ids{"mag", "scienceFlux", "diaSource.psfFlux", "diaSource.mag", "diaSource.psfMag",
                                      "ssSource.ephVmag"}));
}

TEST(ObjectClass, TextBlobTakesValuesNotKeys) {
    // The empty value still takes its place in the blob, which is why two blanks stand between
    // "fink_x" and "matched" below.
    const AlertRow row = row_of({{"topic", "Fink_X"}, {"empty", ""}, {"reason", "Matched 'NEO'"}});
    // The list, the bytes, the absent value and the datetime add nothing to the blob. A nested map
    // gives its own plain values, so "Inner" appears, but the map inside it is not entered and
    // "hidden" stays out.
    const Value alert = make_map({
        {"asteroidKey", I(5)},
        {"f", F(1.5)},
        {"t", Value::boolean(true)},
        {"l", make_list({T("listed")})},
        {"blob", Value::bytes("bytes")},
        {"none", Value()},
        {"when", Value::datetime({0, false, 0})},
        {"m", make_map({{"x", T("Inner")}, {"deeper", make_map({{"y", T("hidden")}})}, {"n", F(NAN)}})},
    });
    EXPECT_EQ(_alert_text_blob(&row, alert), "fink_x  matched 'neo' 5 1.5 true inner nan");
    EXPECT_EQ(_alert_text_blob(nullptr, alert), "5 1.5 true inner nan");
    EXPECT_EQ(_alert_text_blob(row, Value()), "fink_x  matched 'neo'");
    EXPECT_EQ(_alert_text_blob(nullptr, T("not a mapping")), "");
}

// Each case gives a row, an alert, the ids expected in vocabulary order and the label made by
// joining their names with a comma. Many sit right beside a rule: "ja" in the asteroid column
// counts and "yes" does not, any text in the row's sso column counts, even "0", while an
// ssObjectId of 0 does not.
TEST(ObjectClass, Classification) {
    struct Case {
        const char* name;
        AlertRow row;
        Value alert;
        Ids ids;
        const char* label;
    };
    // Some matches come from rules on single fields, not from the keywords. "sso" in a topic, "SN
    // candidate" in cds and "var" in cdsxmatch hold none of the listed keywords, yet each sets a
    // class. Keywords are plain substrings without regard to meaning, so "no clear asteroid hint"
    // still gives sso.
    const Case cases[] = {
        {"nothing matches", row_of({{"topic", "fink_x"}, {"objectId", "ZTF21abc"}, {"sso", ""}}),
         make_map({{"candidate", make_map({{"magpsf", F(18.0)}})}}), {"unknown"}, "Unclassified"},
        {"stream reason names the asteroid test", row_of({{"reason", "no clear asteroid hint"}}), Value(), {"sso"},
         "Asteroids/SSO"},
        {"snia topic", row_of({{"topic", "fink_early_snia_candidate_lsst"}}), Value(), {"supernova"}, "Supernovae"},
        {"sn near galaxy topic", row_of({{"topic", "fink_sn_near_galaxy_candidate_lsst"}}), Value(),
         {"supernova", "galaxy"}, "Supernovae, Galaxies/AGN"},
        {"sso topic", row_of({{"topic", "fink_sso_ztf_candidates_ztf"}}), Value(), {"sso"}, "Asteroids/SSO"},
        {"asteroid ja", row_of({{"asteroid", "ja"}}), Value(), {"sso"}, "Asteroids/SSO"},
        {"asteroid yes alone", row_of({{"asteroid", "yes"}}), Value(), {"unknown"}, "Unclassified"},
        {"row sso set", row_of({{"sso", "0"}}), Value(), {"sso"}, "Asteroids/SSO"},
        {"alert ssObjectId", no_row(), make_map({{"ssObjectId", I(123)}}), {"sso"}, "Asteroids/SSO"},
        {"zero ssObjectId and key names do not count", no_row(),
         make_map({{"ssObjectId", I(0)}, {"asteroid", Value()}, {"comet", make_list({T("comet")})}}), {"unknown"},
         "Unclassified"},
        {"packed designation", no_row(), make_map({{"packed_primary_provisional_designation", T("K24A01B")}}),
         {"sso"}, "Asteroids/SSO"},
        {"minor planet across two values", row_of({{"a", "Minor"}, {"b", "Planet"}}), Value(), {"sso"},
         "Asteroids/SSO"},
        {"mpc in a nested value", no_row(), make_map({{"mpc_orbits", make_map({{"src", T("MPC")}})}}), {"sso"},
         "Asteroids/SSO"},
        {"comet and asteroid", row_of({{"cds", "Comet"}, {"reason", "matched 'asteroid'"}}), Value(),
         {"sso", "comet"}, "Asteroids/SSO, Comets"},
        {"cds RRLyr", row_of({{"cds", "RRLyr"}}), Value(), {"stellar"}, "Stars/Variables"},
        {"cds SN candidate", row_of({{"cds", "SN candidate"}}), Value(), {"supernova"}, "Supernovae"},
        {"cds Galaxy", row_of({{"cds", "Galaxy"}}), Value(), {"galaxy"}, "Galaxies/AGN"},
        {"alert cdsxmatch when the row has no cds", no_row(), make_map({{"cdsxmatch", T("V*")}}), {"unknown"},
         "Unclassified"},
        {"alert cdsxmatch var", no_row(), make_map({{"cdsxmatch", T("EB*_Candidate var")}}), {"stellar"},
         "Stars/Variables"},
        {"row topic wins over the alert's even when empty", row_of({{"topic", ""}}),
         make_map({{"topic", T("fink_sso_x")}}), {"unknown"}, "Unclassified"},
        {"alert topic without a row", no_row(), make_map({{"topic", T("fink_sso_x")}}), {"sso"},
         "Asteroids/SSO"},
        {"two levels deep is not read", no_row(), make_map({{"x", make_map({{"y", make_map({{"z", T("star")}})}})}}),
         {"unknown"}, "Unclassified"},
        {"both absent", no_row(), Value(), {"unknown"}, "Unclassified"},
        {"sn ia across two values", row_of({{"a", "SN"}}), make_map({{"b", T("Ia")}}), {"supernova"}, "Supernovae"},
        {"a number keeps the halves apart", row_of({{"a", "SN"}}), make_map({{"n", F(NAN)}, {"b", T("Ia")}}),
         {"unknown"}, "Unclassified"},
        {"an integer too", no_row(), make_map({{"a", T("minor")}, {"n", I(-7)}, {"b", T("planet")}}), {"unknown"},
         "Unclassified"},
        {"a keyword beside numbers", no_row(), make_map({{"x", F(1e-5)}, {"y", T("Comet")}, {"z", F(INFINITY)}}),
         {"comet"}, "Comets"},
    };
    for (const Case& c : cases) {
        // A default-made row has an absent value, so no_row() reaches the functions as nullptr
        // here and the table can keep rows by value.
        const AlertRow* row = c.row.value().is_absent() ? nullptr : &c.row;
        EXPECT_EQ(_object_class_ids(row, c.alert), c.ids) << c.name;
        EXPECT_EQ(_object_class_label(row, c.alert), c.label) << c.name;
    }
}

// The expected keywords, written out apart from the code under test and in lower case, because the
// scan runs over lower-cased text. Each one leads to exactly one class; a keyword that contained
// one of another class would break the tests that expect a single id.
const std::pair<const char*, const char*> kKeywords[] = {
    {"asteroid", "sso"},        {"solar_system", "sso"},   {"ssobject", "sso"},       {"minor planet", "sso"},
    {"mpc", "sso"},             {"comet", "comet"},        {"star", "stellar"},       {"stellar", "stellar"},
    {"rrlyr", "stellar"},       {"cepheid", "stellar"},    {"variable", "stellar"},   {"microlens", "stellar"},
    {"supernova", "supernova"}, {"snia", "supernova"},     {"sn ia", "supernova"},    {"sn_", "supernova"},
    {"tns", "supernova"},       {"galaxy", "galaxy"},      {"agn", "galaxy"},         {"qso", "galaxy"},
    {"quasar", "galaxy"},       {"extragalactic", "galaxy"}};

std::string upper_case(std::string_view s) {
    std::string u(s);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

using KeywordClasses = std::array<bool, OBJECT_FILTERS.size() - 1>;

// The classes of a whole text, keyword by keyword.
KeywordClasses classes_in(std::string_view text) {
    // One flag for each class but "unknown", which has no keywords and is what remains when no
    // flag is set. The braces start them all at false.
    KeywordClasses found{};
    for (const auto& [keyword, id] : kKeywords)
        for (std::size_t k = 0; k < found.size(); ++k)
            if (OBJECT_FILTERS[k].id == std::string_view(id) && text.find(keyword) != std::string_view::npos)
                found[k] = true;
    return found;
}

// A matcher and a kept text fed the same pieces ("#" stands for a number).
struct FedBothWays {
    // The matcher in its default mode, which answers without holding the text; text() on it stays
    // empty.
    ObjectClassText matched;
    // Fed the same pieces but told to keep them, so its text is what the plain scan runs over.
    ObjectClassText kept{ObjectClassText::Keeps::text};
    void add(std::string_view piece) {
        for (ObjectClassText* t : {&matched, &kept}) piece == "#" ? t->add_number() : t->add_text(piece);
    }
    // The other side's pieces follow this side's, so the order of the two halves matters.
    void append(const FedBothWays& other) {
        matched.append(other.matched);
        kept.append(other.kept);
    }
};

// The matcher answers as a scan of the whole (lower-cased) text does, and keeps its ends.
void expect_as_whole_text(const FedBothWays& fed, const std::string& where) {
    const std::string& text = fed.kept.text();
    // A text shorter than seam_chars is its own head and tail in full; the smaller length also
    // keeps the subtraction for the tail from wrapping below zero.
    const std::size_t ends = std::min(text.size(), ObjectClassText::seam_chars);
    EXPECT_EQ(fed.matched.keyword_classes(), classes_in(text)) << where << ": \"" << text << '"';
    EXPECT_EQ(fed.kept.keyword_classes(), classes_in(text)) << where << ": \"" << text << '"';
    EXPECT_EQ(fed.matched.size(), text.size()) << where;
    // The ends are what a later append has to work with. A joint adds a blank, so of the listed
    // keywords only "minor planet" and "sn ia" can lie across one, and the matcher must still have
    // the last characters before it and the first ones after it.
    EXPECT_EQ(fed.matched.head(), text.substr(0, ends)) << where;
    EXPECT_EQ(fed.matched.tail(), text.substr(text.size() - ends)) << where;
    EXPECT_EQ(fed.matched.text(), "") << where;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    // The brackets make empty pieces visible in a failure message: "ab", a number and an empty
    // piece print as [ab][#][].
    for (const std::string& p : pieces) out += "[" + p + "]";
    return out;
}

// Every keyword is found wherever it stands in the blob (the first value, between others,
// the very end), and not when its last letter is missing; a run of numbers is one digit.
// A row of texts goes in as its cells joined by blanks, a row with other values cell by
// cell; either way as the blob reads the row, a member left out taking no part.
TEST(ObjectClass, RowCellsAsTheBlobJoinsThem) {
    struct Case {
        const char* name;
        AlertRow row;
        Ids ids;
    };
    const Case cases[] = {
        {"keyword over two texts", AlertRow(make_map({{"a", T("x")}, {"b", T("Minor")}, {"c", T("Planet")}})), {"sso"}},
        {"an empty text between", AlertRow(make_map({{"a", T("Minor")}, {"b", T("")}, {"c", T("Planet")}})), {"unknown"}},
        {"a number between", AlertRow(make_map({{"a", T("Minor")}, {"n", I(5)}, {"b", T("Planet")}})), {"unknown"}},
        {"a flag before", AlertRow(make_map({{"f", Value::boolean(true)}, {"a", T("SN")}, {"b", T("Ia")}})), {"supernova"}},
        {"the left-out member", AlertRow(make_map({{"a", T("Minor")}, {"reason", T("asteroid")}, {"b", T("Planet")}})),
         {"sso"}},
        {"the left-out member alone", AlertRow(make_map({{"reason", T("comet")}})), {"unknown"}},
    };
    for (const Case& c : cases) EXPECT_EQ(_object_class_ids(&c.row, Value(), nullptr, "reason"), c.ids) << c.name;
}

// Every keyword is found wherever it stands in the blob (the first value, between others,
// the very end), and not when its last letter is missing; a run of numbers is one digit.
TEST(ObjectClass, EveryKeywordAnywhereInTheBlob) {
    for (const auto& [keyword, id] : kKeywords) {
        const std::string upper = upper_case(keyword);
        // Drops the last letter, so "comet" becomes "come".
        const std::string cut(keyword, std::string_view(keyword).size() - 1);
        for (const Value& alert : {make_map({{"a", T(upper)}}), make_map({{"n", I(1)}, {"a", T("x" + upper)}}),
                                   make_map({{"a", T("s")}, {"b", T("xx" + std::string(keyword) + "y")}, {"n", F(2)}}),
                                   make_map({{"s", make_map({{"n", I(3)}, {"a", T(std::string("ss") + keyword)}})}})})
            EXPECT_EQ(_object_class_ids(nullptr, alert), Ids{id})
                << keyword << " in " << _alert_text_blob(nullptr, alert);
        // The number after the cut word shows that whatever follows does not complete it.
        EXPECT_EQ(_object_class_ids(nullptr, make_map({{"a", T(cut)}, {"n", I(1)}})), Ids{"unknown"}) << cut;
    }
    ObjectClassText text(ObjectClassText::Keeps::text);
    // Traced: 1 and 2 become one "0", then "sn", 3 to 5 one "0", then "true", which is a text and
    // not a number, then "0" for 6 and "ia". Without the digit between them "sn" and "ia" would
    // wrongly form a keyword.
    for (const Value& v : {I(1), F(2), T("SN"), I(3), F(4), I(5), Value::boolean(true), I(6), T("Ia")})
        text.add_member(v);
    // 7 and 8 are again one digit. The empty text ends that run and leaves only its blanks, so 9
    // gets a digit of its own and the result ends in "0  0".
    text.add_member(make_map({{"a", I(7)}, {"b", I(8)}, {"c", T("")}, {"d", I(9)}}));
    EXPECT_EQ(text.text(), "0 sn 0 true 0 ia 0  0");
}

// Long texts are looked at sixteen bytes at a time for their letters: each keyword, in
// either case, and its cut form, at every offset of a text like an orbit fit's JSON (with
// non-ASCII letters and the signs next to 'A', 'Z', 'a' and 'z'), last in the text or
// followed by more.
TEST(ObjectClass, KeywordsAtEveryOffsetOfALongText) {
    const std::string filler = "{\"cov00\": 0.0000000000000160802, \"x\": null, \"\xc3\xa9@[`{\": 1e-5, \"tn\": [3]}";
    const std::string before = filler + filler;  // past the first stretches of the widest scan
    for (const auto& [keyword, id] : kKeywords) {
        const std::string kw(keyword);
        for (const std::string& word : {kw, upper_case(kw), kw.substr(0, kw.size() - 1)})
            for (std::size_t at = 0; at <= 100; ++at)
                for (const std::string& text : {before.substr(0, at) + word, before.substr(0, at) + word + filler}) {
                    FedBothWays fed;
                    fed.add(text);
                    expect_as_whole_text(fed, text);
                }
    }
}

// A run of number and flag pieces added as one answers as its pieces added one by one:
// every run of up to four, after a text, a number or nothing, before a text or a number.
TEST(ObjectClass, PieceRunsAsTheirPieces) {
    using Piece = ObjectClassText::PieceRun::Piece;
    std::vector<std::vector<Piece>> runs{{}};
    for (std::size_t n = 0; n < 4; ++n)
        for (std::size_t r = runs.size(); r-- > 0;)
            if (runs[r].size() == n)
                for (Piece p : {Piece::number, Piece::yes, Piece::no}) {
                    runs.push_back(runs[r]);
                    runs.back().push_back(p);
                }
    for (const std::vector<Piece>& pieces : runs) {
        const ObjectClassText::PieceRun run(pieces);
        for (const char* before : {"", "sn", "#"}) {
            for (const char* after : {"Ia", "#"}) {
                FedBothWays one_by_one, as_one;
                for (FedBothWays* fed : {&one_by_one, &as_one})
                    if (*before) fed->add(before);
                for (Piece p : pieces)
                    for (ObjectClassText* t : {&one_by_one.matched, &one_by_one.kept})
                        p == Piece::number ? t->add_number() : t->add_bool(p == Piece::yes);
                for (ObjectClassText* t : {&as_one.matched, &as_one.kept}) t->add_run(run);
                for (FedBothWays* fed : {&one_by_one, &as_one}) fed->add(after);
                const std::string where =
                    std::string(before) + " + " + std::to_string(pieces.size()) + " pieces + " + after;
                EXPECT_EQ(as_one.kept.text(), one_by_one.kept.text()) << where;
                expect_as_whole_text(as_one, where);
            }
        }
    }
}

// Long texts (an orbit fit's JSON) seen again answer as they did: texts of one length
// that differ in their last letters, more of them than are remembered, each fed several
// times over in turns, and after a piece with classes of its own.
TEST(ObjectClass, LongTextsSeenAgainAnswerAsBefore) {
    std::string filler;
    while (filler.size() < 600) filler += "{\"cov00\": 0.0000000000000160802, \"x\": null, \"e\": 1e-5}, ";
    std::vector<std::string> texts;
    for (const char* end : {"comet", "comex", "Quasar", "quasax", "tns", "tnx", "SN Ia", "sn ix"})
        texts.push_back(filler + end);
    for (int round = 0; round < 3; ++round)
        for (const std::string& text : texts)
            for (const char* before : {"", "star"}) {
                FedBothWays fed;
                if (*before) fed.add(before);
                fed.add(text);
                expect_as_whole_text(fed, std::string(before) + " + " + text.substr(text.size() - 6));
            }
}

// Fed piece by piece, the matcher answers as a scan of the whole text: each keyword (as it
// is, upper-case, cut by one letter, inside a longer word) split into 2 and 3 pieces at
// every place, short and empty pieces included (a piece after a cut at a blank leaves the
// blank to the joint, so "minor" "planet" is one keyword), with a number between the first
// two pieces or not, after pieces of several lengths.
TEST(ObjectClass, KeywordsSplitOverPiecesAsInTheWholeText) {
    // What comes before the keyword varies from nothing, through a number and a short text, to
    // several pieces ending in "Sn", a possible start of "sn ia".
    const std::vector<std::vector<std::string>> befores{{}, {"#"}, {"ab"}, {"A longer value", "#", "Sn"}};
    for (const auto& [keyword, id] : kKeywords) {
        const std::string kw(keyword);
        for (const std::string& word : {kw, upper_case(kw), kw.substr(0, kw.size() - 1), "xX" + upper_case(kw) + "y"})
            for (const auto& before : befores)
                for (std::size_t i = 0; i <= word.size(); ++i)
                    for (std::size_t j = i; j <= word.size(); ++j)
                        for (bool number : {false, true}) {
                            std::vector<std::string> pieces = before;
                            std::size_t at = 0;
                            // The ends i, j and the word's size give three pieces, some of them
                            // empty when the places coincide; with j at the end of the word the
                            // last piece is empty and the split is really in two.
                            for (std::size_t end : {i, j, word.size()}) {
                                // Cutting "minor planet" at 5 leaves the blank at the start of the
                                // second piece; it is skipped, since the joint puts one back. The
                                // test for end > at matters when i and j are both 5: the middle
                                // piece is then empty, and stepping over the blank would put at
                                // past end, so that end - at would wrap to a huge length.
                                if (at > 0 && at < word.size() && word[at] == ' ' && end > at) ++at;
                                pieces.push_back(word.substr(at, end - at));
                                // The size matches only right after the first piece of the word,
                                // so the number goes in once, between the first two pieces.
                                if (number && pieces.size() == before.size() + 1) pieces.push_back("#");
                                at = end;
                            }
                            FedBothWays fed;
                            for (const std::string& p : pieces) fed.add(p);
                            expect_as_whole_text(fed, joined(pieces));
                        }
    }
    // One piece: the keyword alone is found, its cut form is not.
    for (const auto& [keyword, id] : kKeywords) {
        FedBothWays fed;
        fed.add(upper_case(keyword));
        const KeywordClasses found = fed.matched.keyword_classes();
        EXPECT_EQ(found, classes_in(fed.kept.text())) << keyword;
        // Equality alone would also hold if both sides found nothing, so exactly one class is
        // required as well.
        EXPECT_EQ(std::count(found.begin(), found.end(), true), 1) << keyword;
    }
}

// Two halves appended answer as one text fed whole: every place to cut a row of pieces
// (an empty half, a half of a number, halves shorter and longer than the kept ends) around
// each keyword, the keyword cut at its blank or its middle.
TEST(ObjectClass, HalvesAppendedAsOneText) {
    for (const auto& [keyword, id] : kKeywords) {
        const std::string_view kw(keyword);
        const std::size_t blank = kw.find(' ');
        // "minor planet" is cut at its blank, 5, and gives "minor" and "planet", which the joint
        // makes whole again. "comet" is cut at 2 into "co" and "met", which a joint keeps apart,
        // so it must not be found.
        const std::size_t cut = blank == std::string_view::npos ? kw.size() / 2 : blank;
        const std::string first(kw.substr(0, cut)), second(kw.substr(blank == std::string_view::npos ? cut : cut + 1));
        // The fillers run from empty to two characters past the kept ends, so the keyword is
        // tested both within reach of the ends and pushed beyond them.
        for (std::size_t a = 0; a <= ObjectClassText::seam_chars + 2; ++a)
            for (std::size_t b = 0; b <= ObjectClassText::seam_chars + 2; ++b)
                for (const std::vector<std::string>& pieces :
                     {std::vector<std::string>{std::string(a, 'q'), first, second, std::string(b, 'Z')},
                      std::vector<std::string>{"#", std::string(a, 'q'), "#", "#", first, upper_case(second), "#"},
                      std::vector<std::string>{std::string(a, 'q') + first, second + std::string(b, 'z')}})
                    for (std::size_t m = 0; m <= pieces.size(); ++m) {
                        // The same pieces go once into one text and once into two halves split
                        // after m pieces. With m at 0 or at the end, one half has been fed
                        // nothing.
                        FedBothWays whole, left, right;
                        for (std::size_t k = 0; k < pieces.size(); ++k) {
                            whole.add(pieces[k]);
                            (k < m ? left : right).add(pieces[k]);
                        }
                        // Appending to or from an untouched half must add no blank, since the
                        // joined text is compared with the whole one below.
                        left.append(right);
                        const std::string where = joined(pieces) + " cut after " + std::to_string(m);
                        expect_as_whole_text(left, where);
                        // A run of numbers over the cut stays two digits; nothing else differs.
                        if (m == 0 || m == pieces.size() || pieces[m - 1] != "#" || pieces[m] != "#") {
                            // The first two tests on m also guard the indexes m - 1 and m. Left
                            // out is the cut between two numbers: each half then writes its own
                            // digit, "0 0", where the whole text has a single "0".
                            EXPECT_EQ(left.kept.text(), whole.kept.text()) << where;
                        }
                        // Checked even for that cut, because an extra digit can neither make nor
                        // break a keyword.
                        EXPECT_EQ(left.matched.keyword_classes(), whole.matched.keyword_classes()) << where;
                    }
    }
}

// Where a text says a number is moot, one put there, or none, leaves every class the
// same: of the text, with more pieces after it, and appended to another text. Every row
// of up to four pieces from words that begin or end the halves of the keywords with a
// blank (and others), a number tried at each place.
TEST(ObjectClass, AMootNumberChangesNoClass) {
    const std::vector<std::string> words{"minor", "Planet", "sn", "IA", "x", "", "#", "true", "sn_"};
    const std::vector<std::string> befores{"", "minor", "SN", "#", "x"};
    std::size_t moot = 0, not_moot = 0;
    std::vector<std::string> pieces;
    const auto fed = [](const std::vector<std::string>& ps, std::size_t number_at) {
        ObjectClassText t;
        for (std::size_t k = 0; k <= ps.size(); ++k) {
            if (k == number_at) t.add_number();
            if (k < ps.size()) ps[k] == "#" ? t.add_number() : t.add_text(ps[k]);
        }
        return t;
    };
    const std::function<void()> each_row = [&] {
        for (std::size_t m = 0; m <= pieces.size(); ++m) {
            const std::vector<std::string> before_m(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(m));
            if (!fed(before_m, SIZE_MAX).number_moot()) {
                ++not_moot;
                continue;
            }
            ++moot;
            const ObjectClassText with = fed(pieces, m), without = fed(pieces, SIZE_MAX);
            const std::string where = joined(pieces) + " a number at " + std::to_string(m);
            EXPECT_EQ(with.keyword_classes(), without.keyword_classes()) << where;
            for (const std::string& before : befores) {
                ObjectClassText a = fed({before}, SIZE_MAX), b = a;
                a.append(with);
                b.append(without);
                EXPECT_EQ(a.keyword_classes(), b.keyword_classes()) << "[" << before << "] then " << where;
            }
        }
        if (pieces.size() == 4) return;
        for (const std::string& w : words) {
            pieces.push_back(w);
            each_row();
            pieces.pop_back();
        }
    };
    each_row();
    EXPECT_GT(moot, 0u);
    EXPECT_GT(not_moot, 0u);
    // A number at the start, or after the half of "minor planet" or "sn ia", is never moot.
    EXPECT_FALSE(ObjectClassText().number_moot());
    EXPECT_FALSE(fed({"Minor"}, SIZE_MAX).number_moot());
    EXPECT_FALSE(fed({"x sN"}, SIZE_MAX).number_moot());
    EXPECT_TRUE(fed({"minor", "#"}, SIZE_MAX).number_moot());
}

TEST(ObjectClass, LabelsAreStableWhenClassifiedAgain) {
    // One seed for each class and one that matches nothing.
    const AlertRow seeds[] = {row_of({{"asteroid", "ja"}}), row_of({{"cds", "comet"}}), row_of({{"cds", "Star"}}),
                              row_of({{"cds", "SN Ia"}}), row_of({{"cds", "QSO"}}), row_of({{"topic", "x"}})};
    for (const AlertRow& seed : seeds) {
        const std::string label = _object_class_label(&seed, Value());
        // The label goes back in as a column of its own, so it becomes part of the searched text.
        // "Stars/Variables" contains "star" and gives stellar again, and "Unclassified" must not
        // contain any keyword. A new or renamed label has to keep this property.
        AlertRow again = row_of({{"topic", "x"}, {"objectClass", label}});
        EXPECT_EQ(_object_class_label(&again, Value()), label) << label;
    }
}

TEST(ObjectClass, MagnitudeFromColumn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // No value and NaN are different results: an absent, non-numeric or non-positive input gives
    // nullopt, while a NaN flux or magnitude comes through as NaN.
    struct Case {
        const char* name;
        AlertRow row;
        Value alert;
        const char* column;
        std::optional<double> expected;
    };
    // Used in the flux cases so that a fallback to the row's magnitude would show: where the
    // chosen column gives nothing, the result must be empty and not 18.0.
    const AlertRow with_mag = row_of({{"mag", "18.0"}});
    // A flux of 1000 gives 23.9, which fits 31.4 - 2.5 * log10(1000) = 31.4 - 7.5. Numbers given
    // as text count too, with blanks around them. The "mag" column is read from the row alone, so
    // the alert's 17.0 is not used when the row has none.
    const Case cases[] = {
        {"row mag", with_mag, Value(), "mag", 18.0},
        {"empty row mag", row_of({{"mag", ""}}), Value(), "mag", std::nullopt},
        {"row without mag", row_of({{"topic", "x"}}), make_map({{"mag", F(17.0)}}), "mag", std::nullopt},
        {"flux 1000", with_mag, make_map({{"scienceFlux", I(1000)}}), "scienceFlux", 23.9},
        {"flux text", with_mag, make_map({{"scienceFlux", T(" 1000 ")}}), "scienceFlux", 23.9},
        {"zero flux", with_mag, make_map({{"scienceFlux", I(0)}}), "scienceFlux", std::nullopt},
        {"negative flux", with_mag, make_map({{"scienceFlux", F(-5.0)}}), "scienceFlux", std::nullopt},
        {"non-numeric flux", with_mag, make_map({{"scienceFlux", T("bright")}}), "scienceFlux", std::nullopt},
        {"nan flux", with_mag, make_map({{"scienceFlux", F(nan)}}), "scienceFlux", nan},
        {"psf flux", with_mag, make_map({{"diaSource", make_map({{"psfFlux", F(1000.0)}})}}), "diaSource.psfFlux",
         23.9},
        {"psf mag", with_mag, make_map({{"diaSource", make_map({{"psfMag", T("19.5")}})}}), "diaSource.psfMag", 19.5},
        {"no diaSource", with_mag, make_map({{"ssSource", make_map({{"psfMag", F(19.5)}})}}), "diaSource.psfMag",
         std::nullopt},
        {"absent alert", with_mag, Value(), "ssSource.ephVmag", std::nullopt},
        {"ephVmag", with_mag, make_map({{"ssSource", make_map({{"ephVmag", F(21.25)}})}}), "ssSource.ephVmag", 21.25},
        {"nan magnitude", with_mag, make_map({{"diaSource", make_map({{"mag", F(nan)}})}}), "diaSource.mag", nan},
    };
    for (const Case& c : cases) {
        std::optional<double> got = _mag_value_from_column(c.row, c.alert, c.column);
        // An assertion and not an expectation, because the lines below dereference both optionals
        // and rely on them being filled or empty together.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (!got) continue;
        // NaN is near nothing, itself included, so it needs its own check.
        if (std::isnan(*c.expected))
            EXPECT_TRUE(std::isnan(*got)) << c.name;
        else
            EXPECT_NEAR(*got, *c.expected, 1e-9) << c.name;
    }
}

}  // namespace
}  // namespace pelorn
