// Log texts: the legacy German phrases in English, the repairs of damaged characters, and
// the stamped line format.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ui/english_text.h"

namespace pelorn {
namespace {

// Replacement works on substrings, so the order of phrases matters: "l?uft" alone becomes
// "running", but inside the full Data Transfer sentence the longer phrase has to win, or a
// half-German line would be left.
TEST(EnglishText, TranslatesLegacyPhrases) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Dubletten ausgeblendet: 10", "Duplicates hidden: 10"},
        {"Data-Transfer-Ordner: /tmp/x", "Data Transfer folder: /tmp/x"},
        {"LSST-Data-Transfer l?uft bereits; ich warte auf dessen Ergebnis.",
         "LSST Data Transfer is already running; waiting for its result."},
        {"Data-Transfer l?uft bereits.", "Data Transfer is already running."},
        {"l?uft", "running"},
        {"Trefferliste sichtbar gestellt; das Log bleibt darunter verschiebbar.",
         "Result list is visible; the log remains movable below it."},
        {"Treffer: 3", "hits: 3"},
        {"Pferdekeine", "Pferdenone"},    // inside longer words too
        {"bereit", "bereit"},             // case-sensitive
        {"???", "??"},                    // runs of question marks are halved, rounding up
        {"????", "??"},
        {"a??b", "a?b"},
        {"Pr???fung", "Pr?fung"},         // three marks: halved to two, then repaired
        {"f???r alle", "f?r alle"},
        {"Stop-Signal gesendet.", "Stop signal sent."},
        {"Lade Data-Transfer", "Loading Data Transfer"},
        {"Limit erreicht bei ZTF: 20 results. Checking additional results for decision...",
         "Limit reached for ZTF: 20 results. Checking additional results for decision..."},
        {"[LSST] The live stream delivered no new alerts. Lokaler LSST-Data-Transfer vorhanden: ftransfer_lsst_x "
         "(3 Parquet files). Use 'Load Data Transfer' to display these data.",
         "[LSST] The live stream delivered no new alerts. Local LSST Data Transfer available: ftransfer_lsst_x "
         "(3 Parquet files). Use 'Load Data Transfer' to display these data."},
        {"", ""},
        {"nothing German here", "nothing German here"},
    };
    // EXPECT rather than ASSERT lets the remaining phrases run after a mismatch, and the streamed
    // input tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(english_text(c.in), c.out) << c.in;
}

TEST(EnglishText, LogLineIsStampedOnceAtTheStart) {
    using namespace std::chrono;
    // sys_days counts in UTC, so the expected stamps are the same whatever time zone the test
    // machine is set to.
    const system_clock::time_point when = sys_days{year{2026} / 7 / 1} + hours{8} + minutes{15} + seconds{2};
    // The message is translated on its way into the line ("Bereit" gives "Ready"), then set two
    // spaces after the stamp and closed with a line end.
    EXPECT_EQ(log_line("Bereit", when), "2026-07-01 08:15:02  Ready\n");
    // A message with a line break inside stays one entry: the second line carries no stamp of its
    // own.
    EXPECT_EQ(log_line("Unbehandelter GUI-Fehler:\nstd::runtime_error: x", when),
              "2026-07-01 08:15:02  Unhandled GUI error:\nstd::runtime_error: x\n");
    // An empty message still yields a full entry, including both spaces before the line end.
    EXPECT_EQ(log_line("", when), "2026-07-01 08:15:02  \n");
    // Only this form names the zone; the stamp in a log line leaves it out.
    EXPECT_EQ(utc_timestamp_with_zone(when), "2026-07-01 08:15:02 UTC");
}

}  // namespace
}  // namespace pelorn
