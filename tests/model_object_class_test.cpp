#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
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
    EXPECT_EQ(ids, (Ids{"sso", "comet", "stellar", "supernova", "galaxy", "unknown"}));
    EXPECT_EQ(OBJECT_FILTER_LABELS.size(), 6u);
    EXPECT_EQ(OBJECT_FILTER_LABELS.at("stellar"), "Stars/Variables");
    EXPECT_EQ(OBJECT_FILTER_LABELS.at("galaxy"), "Galaxies/AGN");
    EXPECT_EQ(MAG_LIMIT_COLUMNS, (Ids{"mag", "scienceFlux", "diaSource.psfFlux", "diaSource.mag", "diaSource.psfMag",
                                      "ssSource.ephVmag"}));
}

TEST(ObjectClass, TextBlobTakesValuesNotKeys) {
    const AlertRow row = row_of({{"topic", "Fink_X"}, {"empty", ""}, {"reason", "Matched 'NEO'"}});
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

TEST(ObjectClass, Classification) {
    struct Case {
        const char* name;
        AlertRow row;
        Value alert;
        Ids ids;
        const char* label;
    };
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
        const AlertRow* row = c.row.value().is_absent() ? nullptr : &c.row;
        EXPECT_EQ(_object_class_ids(row, c.alert), c.ids) << c.name;
        EXPECT_EQ(_object_class_label(row, c.alert), c.label) << c.name;
    }
}

// Every keyword is found wherever it stands in the blob (the first value, between others,
// the very end), and not when its last letter is missing; a run of numbers is one digit.
TEST(ObjectClass, EveryKeywordAnywhereInTheBlob) {
    const std::pair<const char*, const char*> keywords[] = {
        {"asteroid", "sso"},     {"solar_system", "sso"}, {"ssobject", "sso"},    {"minor planet", "sso"},
        {"mpc", "sso"},          {"comet", "comet"},      {"star", "stellar"},    {"stellar", "stellar"},
        {"rrlyr", "stellar"},    {"cepheid", "stellar"},  {"variable", "stellar"}, {"microlens", "stellar"},
        {"supernova", "supernova"}, {"snia", "supernova"}, {"sn ia", "supernova"}, {"sn_", "supernova"},
        {"tns", "supernova"},    {"galaxy", "galaxy"},    {"agn", "galaxy"},      {"qso", "galaxy"},
        {"quasar", "galaxy"},    {"extragalactic", "galaxy"}};
    for (const auto& [keyword, id] : keywords) {
        const std::string upper = [&] {
            std::string u(keyword);
            for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return u;
        }();
        const std::string cut(keyword, std::string_view(keyword).size() - 1);
        for (const Value& alert : {make_map({{"a", T(upper)}}), make_map({{"n", I(1)}, {"a", T("x" + upper)}}),
                                   make_map({{"a", T("s")}, {"b", T("xx" + std::string(keyword) + "y")}, {"n", F(2)}}),
                                   make_map({{"s", make_map({{"n", I(3)}, {"a", T(std::string("ss") + keyword)}})}})})
            EXPECT_EQ(_object_class_ids(nullptr, alert), Ids{id})
                << keyword << " in " << _alert_text_blob(nullptr, alert);
        EXPECT_EQ(_object_class_ids(nullptr, make_map({{"a", T(cut)}, {"n", I(1)}})), Ids{"unknown"}) << cut;
    }
    ObjectClassText text;
    for (const Value& v : {I(1), F(2), T("SN"), I(3), F(4), I(5), Value::boolean(true), I(6), T("Ia")})
        text.add_member(v);
    text.add_member(make_map({{"a", I(7)}, {"b", I(8)}, {"c", T("")}, {"d", I(9)}}));
    EXPECT_EQ(text.text(), "0 sn 0 true 0 ia 0  0");
}

TEST(ObjectClass, LabelsAreStableWhenClassifiedAgain) {
    const AlertRow seeds[] = {row_of({{"asteroid", "ja"}}), row_of({{"cds", "comet"}}), row_of({{"cds", "Star"}}),
                              row_of({{"cds", "SN Ia"}}), row_of({{"cds", "QSO"}}), row_of({{"topic", "x"}})};
    for (const AlertRow& seed : seeds) {
        const std::string label = _object_class_label(&seed, Value());
        AlertRow again = row_of({{"topic", "x"}, {"objectClass", label}});
        EXPECT_EQ(_object_class_label(&again, Value()), label) << label;
    }
}

TEST(ObjectClass, MagnitudeFromColumn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        AlertRow row;
        Value alert;
        const char* column;
        std::optional<double> expected;
    };
    const AlertRow with_mag = row_of({{"mag", "18.0"}});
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
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (!got) continue;
        if (std::isnan(*c.expected))
            EXPECT_TRUE(std::isnan(*got)) << c.name;
        else
            EXPECT_NEAR(*got, *c.expected, 1e-9) << c.name;
    }
}

}  // namespace
}  // namespace pelorn
