// The Data Transfer rules of the window without widgets: the day range of "Days back",
// the date checks of a job start, the block and fields of the ticked classes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/transfer_dates.h"

namespace pelorn {
namespace {

using namespace std::chrono;

TEST(TransferDates, DayRangeFromDaysBack) {
    // The current day is handed in as a fixed value, so the results do not depend on the clock.
    const sys_days today = sys_days(year(2026) / December / 15);
    struct Case {
        const char* days_back;
        const char* start;
    };
    // Blank, zero, negative and non-numeric entries all count as one day. Blanks around a number
    // are ignored: 30 days before 15 December is 15 November. 366 is not cut to a year: 365 days
    // lead to 2025-12-15, one more to 2025-12-14.
    for (const Case& c : std::vector<Case>{{"", "2026-12-14"},
                                           {"  ", "2026-12-14"},
                                           {"0", "2026-12-14"},
                                           {"-5", "2026-12-14"},
                                           {"abc", "2026-12-14"},
                                           {" 30 ", "2026-11-15"},
                                           {"366", "2025-12-14"}}) {
        SCOPED_TRACE(c.days_back);
        const auto dates = _time_window_dates(c.days_back, today);
        // An empty result must end the test before the dates are read through the optional.
        ASSERT_TRUE(dates);
        EXPECT_EQ(dates->first, c.start);
        // The range ends on the current day itself, however many days back it starts.
        EXPECT_EQ(dates->second, "2026-12-15");
    }
    // Back to the first calendar day, and one day beyond it, and far beyond any calendar.
    const auto to_year_one = _time_window_dates(std::to_string((today - sys_days(year(1) / 1 / 1)).count()), today);
    ASSERT_TRUE(to_year_one);
    EXPECT_EQ(to_year_one->first, "0001-01-01");
    // One day more would fall into year 0, so no range is returned instead of one cut off at the
    // first day.
    EXPECT_FALSE(_time_window_dates(std::to_string((today - sys_days(year(1) / 1 / 1)).count() + 1), today));
    // This is the largest signed 64-bit number. It has to be refused before it can wrap around in
    // the day arithmetic and come out as a plausible date.
    EXPECT_FALSE(_time_window_dates("9223372036854775807", today));
}

TEST(TransferDates, JobDateChecks) {
    struct Case {
        const char* start;
        const char* end;
        // The table holds a short tag, "invalid" or "reversed", which the loop exchanges for the
        // full message constant, so a change of wording needs no change here.
        const char* problem;  // "" when the dates may start a job
    };
    // As std::string both messages share one type, which lets the nested choice below mix them
    // with the empty literal.
    const std::string invalid(INVALID_DATE_TEXT), reversed(END_BEFORE_START_TEXT);
    // Form and calendar are both checked: 29 February passes in 2024 but not in 2025. The year
    // needs four digits, so "26" fails; the month may have one or two, so "006" fails, as does a
    // sign. The order is compared on dates, not texts, so "2026-6-3" and "2026-06-03" count as the
    // same day.
    for (const Case& c : std::vector<Case>{
             {"2026-06-30", "2026-07-01", ""},
             {" 2026-6-3 ", "2026-06-03", ""},  // one-digit month and day; trimmed; same day
             {"2024-02-29", "2024-03-01", ""},
             {"2026-13-01", "2026-12-31", "invalid"},
             {"2025-02-29", "2025-03-01", "invalid"},
             {"2026-06-31", "2026-07-01", "invalid"},
             {"26-06-30", "2026-07-01", "invalid"},
             {"2026-006-30", "2026-07-01", "invalid"},
             {"2026/06/30", "2026-07-01", "invalid"},
             {"2026-06-30x", "2026-07-01", "invalid"},
             {"2026-+6-30", "2026-07-01", "invalid"},
             {"", "2026-07-01", "invalid"},
             {"2026-06-30", "", "invalid"},
             {"2026-07-02", "2026-07-01", "reversed"},
         }) {
        SCOPED_TRACE(std::string(c.start) + " / " + c.end);
        const auto problem = transfer_dates_problem(c.start, c.end);
        const std::string want = std::string(c.problem) == "invalid" ? invalid
                                 : std::string(c.problem) == "reversed" ? reversed
                                                                        : "";
        // No problem is an empty optional, mapped to "" here to match the table.
        EXPECT_EQ(problem.value_or(""), want);
    }
}

// The solar system block is set only if something is ticked and all of it is sso or comet; adding
// galaxy clears it. With the block, the fields always become the SSO packet, even from "Full
// packet". Without it, only the SSO packet is swapped for the static one, so a chosen "Full
// packet" survives.
TEST(TransferDates, BlockAndFieldsFollowTheTickedClasses) {
    struct Case {
        std::vector<std::string> ticked;
        const char* fields_before;
        const char* block;
        const char* fields;
    };
    for (const Case& c : std::vector<Case>{
             {{"sso"}, "Light static packet", "b_is_solar_system", "Light SSO packet"},
             {{"sso", "comet"}, "", "b_is_solar_system", "Light SSO packet"},
             {{"comet"}, "Full packet", "b_is_solar_system", "Light SSO packet"},
             {{}, "Light SSO packet", "", "Light static packet"},
             {{}, " Light SSO packet ", "", "Light static packet"},
             {{"sso", "galaxy"}, "Light SSO packet", "", "Light static packet"},
             {{"stellar"}, "Full packet", "", "Full packet"},
         }) {
        DataTransferParams p;
        p.fields = c.fields_before;
        // The rule changes block and fields in place and depends on the fields chosen before,
        // hence a fresh p for each case.
        apply_transfer_class_rule(p, c.ticked);
        EXPECT_EQ(p.block, c.block) << c.fields_before;
        EXPECT_EQ(p.fields, c.fields) << c.fields_before;
    }
}

TEST(TransferDates, LogLinesAndTheRequest) {
    // The stray blanks show which outputs trim the entries and which repeat them as typed.
    DataTransferParams p;
    p.start_date = " 2026-12-14";
    p.stop_date = "2026-12-15 ";
    p.block = " b_is_solar_system";
    p.fields = "Light SSO packet ";
    p.extra_cond = "  ";
    // Classes are named by their labels in a fixed order, not in the order given: comet comes
    // first in the argument but last in the text. An empty magnitude column is reported as mag.
    EXPECT_EQ(load_time_range_log_line(p, {"comet", "sso"}, " 19.5", ""),
              "Load time range: 2026-12-14 to 2026-12-15; classes: Asteroids/SSO, Comets; magnitude limit: 19.5 "
              "using column mag.");
    // No ticked class means no restriction, so the line says all classes, and an empty limit reads
    // "none".
    EXPECT_EQ(load_time_range_log_line(p, {}, "", "diaSource.psfFlux"),
              "Load time range: 2026-12-14 to 2026-12-15; classes: all object classes; magnitude limit: none using "
              "column diaSource.psfFlux.");
    // Here only the dates are trimmed. Block and fields keep their blanks, which explains the
    // space after "block=" and the one before the full stop.
    EXPECT_EQ(creating_job_log_line(p),
              "Creating Data Transfer job: 2026-12-14 to 2026-12-15, block= b_is_solar_system, fields=Light SSO "
              "packet .");
    // The request trims every text, so its values can differ from the log line above. A condition
    // of blanks alone becomes empty, and the run number is passed through unchanged.
    const DataTransferJobRequest r = transfer_job_request(p, 7);
    EXPECT_EQ(r.start_date, "2026-12-14");
    EXPECT_EQ(r.end_date, "2026-12-15");
    EXPECT_EQ(r.block, "b_is_solar_system");
    EXPECT_EQ(r.fields, "Light SSO packet");
    EXPECT_EQ(r.extra_condition, "");
    EXPECT_EQ(r.run_id, 7u);
}

}  // namespace
}  // namespace pelorn
