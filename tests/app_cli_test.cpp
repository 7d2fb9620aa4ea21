/*
 * Turns argument lists into options and compares the resulting fields, then checks how the
 * program's folders follow from where its binary lies. parse hands a braced list straight to
 * parse_cli_args, which either returns the options or throws: CliUsageError for a malformed line,
 * CliHelpRequested when help is asked for. The folder test builds small trees in a temporary
 * directory and passes their paths to compute_app_paths, so the location of the test binary plays
 * no part.
 */
#include <gtest/gtest.h>

#include "app/app_paths.h"
#include "app/cli_options.h"
#include "tests/support/test_support.h"

namespace pelorn {
namespace {

CliOptions parse(std::vector<std::string> args) { return parse_cli_args(args); }

TEST(CliOptions, DefaultsMatchTheOptionTable) {
    CliOptions o = parse({});
    // save and transfer_folder are optional, so "not given" differs from an empty value;
    // html_report makes no such difference and is simply empty by default.
    EXPECT_FALSE(o.save.has_value());
    EXPECT_EQ(o.survey, "both");
    EXPECT_EQ(o.limit, 20);
    EXPECT_EQ(o.days_back, 0);
    EXPECT_EQ(o.ztf_topic, "fink_sso_ztf_candidates_ztf");
    EXPECT_EQ(o.lsst_topic, "fink_uniform_sample_lsst");
    EXPECT_EQ(o.ztf_server, "kafka-ztf.fink-broker.org:24499");
    EXPECT_EQ(o.lsst_server, "kafka-lsst.fink-broker.org:24499");
    EXPECT_EQ(o.html_report, "");
    EXPECT_TRUE(o.asteroid_only);
    EXPECT_FALSE(o.transfer_folder.has_value());
}

TEST(CliOptions, LongFormsJoinedValuesAndAbbreviations) {
    // An option may be cut to an unambiguous prefix: "--lim" is --limit, "--ztf-t" is --ztf-topic.
    // The limit is first -3, then " 1_000 ", read as 1000 with blanks and underscore dropped.
    CliOptions o = parse({"--save=", "--surv", "lsst", "--lim=-3", "--days", "7", "--no-ast", "--html", "r.html",
                          "--ztf-t", "a,b", "--lsst-s=h:1", "--limit", " 1_000 "});
    ASSERT_TRUE(o.save.has_value());
    EXPECT_EQ(*o.save, "");
    EXPECT_EQ(o.survey, "lsst");
    EXPECT_EQ(o.limit, 1000);  // the last occurrence wins
    EXPECT_EQ(o.days_back, 7);
    EXPECT_FALSE(o.asteroid_only);
    EXPECT_EQ(o.html_report, "r.html");
    EXPECT_EQ(o.ztf_topic, "a,b");
    EXPECT_EQ(o.lsst_server, "h:1");
    EXPECT_EQ(parse({"--limit", "-5"}).limit, -5);  // a negative number is a value, not an option
    EXPECT_EQ(*parse({"--transfer-folder", "x"}).transfer_folder, "x");
}

TEST(CliOptions, RejectedCommandLines) {
    const std::vector<std::vector<std::string>> bad = {
        {"--limit", "x"},
        {"--limit", "3.0"},
        {"--limit", "99999999999999999999"},  // more than 64 bits
        {"--days-back", ""},
        {"--survey", "moon"},
        {"--survey"},
        {"--save", "--limit", "3"},  // a missing value
        {"--s", "x"},                // ambiguous: --save, --survey
        {"--unknown"},
        {"positional"},
        {"--no-asteroid-only=1"},
        {"-x"},
    };
    for (const auto& args : bad) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_THROW(parse(args), CliUsageError) << joined;
    }
}

TEST(CliOptions, HelpWinsWhenReachedBeforeAnError) {
    EXPECT_THROW(parse({"--days", "3", "--help"}), CliHelpRequested);
    EXPECT_THROW(parse({"-h"}), CliHelpRequested);
    EXPECT_THROW(parse({"--he"}), CliHelpRequested);
    // Arguments are taken from left to right: "x" is rejected before --help is reached, while the
    // valid "--days 3" above lets it through.
    EXPECT_THROW(parse({"--limit", "x", "--help"}), CliUsageError);
    std::string help = cli_help_text("pelorn");
    for (const char* text : {"--save", "--survey", "--limit", "--days-back", "--ztf-topic", "--lsst-topic",
                             "--ztf-server", "--lsst-server", "--html-report", "--no-asteroid-only",
                             "--transfer-folder", "Pelorn stream viewer/exporter"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
}

TEST(AppPaths, DistRuleAndDevelopmentRun) {
    test::TempDir tmp;
    // The mixed case shows that "dist" is matched without regard to case. For a binary in
    // dist/pelorn the project root is the folder that holds dist; settings and logs go there,
    // while resources stay beside the binary.
    const auto exe_dir = tmp / "DiSt" / "pelorn";
    std::filesystem::create_directories(exe_dir);
    AppPaths packaged = compute_app_paths(exe_dir, tmp / "no-source");
    EXPECT_FALSE(packaged.development_run);
    EXPECT_EQ(packaged.PROJECT_ROOT, tmp.path());
    EXPECT_EQ(packaged.RESOURCE_ROOT, exe_dir);
    EXPECT_EQ(packaged.SETTINGS_FILE, tmp / "settings" / "pelorn_settings.json");
    EXPECT_EQ(packaged.APP_LOG_FILE, tmp / "logs" / "pelorn.log");
    EXPECT_EQ(packaged.APP_ICON_PNG, exe_dir / "assets" / "fink-logo.png");

    // The binary directly in "dist", or anywhere else: its own folder.
    for (const auto& own : {tmp / "DiSt", tmp.path(), tmp / "distribution" / "pelorn"})
        EXPECT_EQ(compute_app_paths(own, tmp / "no-source").PROJECT_ROOT, own) << own;

    // A CMakeCache.txt beside the binary, together with an existing source folder, gives a
    // development run; project and resources then both come from the source folder.
    test::write_file(tmp / "build" / "CMakeCache.txt", "");
    std::filesystem::create_directories(tmp / "src");
    AppPaths dev = compute_app_paths(tmp / "build", tmp / "src");
    EXPECT_TRUE(dev.development_run);
    EXPECT_EQ(dev.PROJECT_ROOT, tmp / "src");
    EXPECT_EQ(dev.RESOURCE_ROOT, tmp / "src");
}

}  // namespace
}  // namespace pelorn
