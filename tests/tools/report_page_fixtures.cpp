// Writes the reports the browser tests load (tests/browser/), with the real writer.
//   report_page_fixtures <folder>
// Every small report comes in both page forms: <name>.html holds its rows as markup,
// <name>-data.html as data. The sample reports are the broker's sample alerts, cycled,
// around the row count at which the writer changes form. The tests know these rows:
// keep both sides in step.

#include <cstdlib>
#include <iostream>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "model/value.h"
#include "report/html_report.h"

namespace pelorn {
namespace {

Value T(std::string_view s) { return Value::text(s); }

ReportEntry entry(std::initializer_list<std::pair<std::string_view, Value>> row, Value raw = Value()) {
    ReportEntry e;
    e.row = AlertRow(make_map(row));
    e.raw_alert = std::move(raw);
    return e;
}

Value lsst(std::int64_t dia_object_id, double flux) {
    return make_map({{"diaSource", make_map({{"diaObjectId", Value::integer(dia_object_id)},
                                             {"psfFlux", Value::real(flux)}})}});
}

// Sorting, dragging, search and downloads. Identifiers beyond 2^53 that one double
// cannot tell apart; two rows with equal magnitudes for stability; texts of mixed case;
// a time written with an offset, so time order differs from text order.
std::vector<ReportEntry> sort_rows() {
    return {
        entry({{"nr", T("1")}, {"observed_utc", T("2024-03-01 10:00:00 UTC")}, {"objectId", T("r1")},
               {"sso", T("beta")}, {"mag", T("9")}, {"dec", T("-02:30:00")}, {"reason", T("say \"hi\"")}},
              lsst(313853297459150849, 1.5)),
        entry({{"nr", T("2")}, {"observed_utc", T("2024-02-28 23:59:59 UTC")}, {"objectId", T("r2")},
               {"sso", T("Alpha")}, {"mag", T("10")}, {"dec", T("+01:00:00")}, {"reason", T("=1+1")}},
              lsst(313853297459150850, -2.25)),
        entry({{"nr", T("3")}, {"observed_utc", T("2024-03-01 10:00:00+02:00")}, {"objectId", T("r3")},
               {"sso", T("Gamma")}, {"mag", T("2.5")}, {"dec", T("12:00:00")}, {"reason", T("@SUM(A1)")}},
              lsst(313853297459150848, 1e-5)),
        entry({{"nr", T("4")}, {"observed_utc", T("2024-03-01 09:59:59 UTC")}, {"objectId", T("r4")},
               {"sso", T("alpha")}, {"mag", T("9")}, {"dec", T("-5")}, {"reason", T("-x")}},
              lsst(999999999999999999, 3)),
    };
}

// Values and keys holding markup: the page must show them as text and run nothing.
std::vector<ReportEntry> markup_rows() {
    return {
        entry({{"objectId", T("<script>window.__pwned = 'script'</script>")},
               {"sso", T("\"><img src=x onerror=\"window.__pwned = 'img'\">")},
               {"cds", T("</td><td>extra</td></tr><tr><td>row")}},
              make_map({{"candidate", make_map({{"<b onmouseover=alert(1)>", T("<svg onload=alert(2)>")},
                                                {"note", T("'single' & \"double\"")}})}})),
    };
}

// One row per text the CSV download must guard against running in a spreadsheet, or
// must leave alone, in the "reason" column (tests/browser knows the list).
std::vector<ReportEntry> csv_guard_rows() {
    const char* texts[] = {"-02:30:00", "+01:00:00", "-12 30 45.5", "-1,5", "-1.5e-3", "+2E+5", "-",
                           "=1+1",      "@SUM(A1)",  "-x",          "+A1",  "-2+3",    "-e5",  "-1e5+A1",
                           "-cmd|' /C calc'!A0", "12:00", "a=b"};
    std::vector<ReportEntry> rows;
    int nr = 0;
    for (const char* text : texts)
        rows.push_back(entry({{"nr", T(std::to_string(++nr))}, {"reason", T(text)}}));
    return rows;
}

// The broker's sample alerts as the command-line mode reports them, numbered, led by
// two rows whose texts the browser reads differently from how they are written (line
// ends, NUL, entities, non-ASCII, signed values), cycled to `count` rows.
std::vector<ReportEntry> sample_rows(std::size_t count) {
    const std::filesystem::path samples = PELORN_FIXTURES_DIR;
    std::vector<ReportEntry> alerts = {
        entry({{"objectId", T("crlf")}, {"reason", T(std::string_view("a\r\nb\rc\0d\te", 10))},
               {"sso", T("\xce\xa3\xce\xbf\xcf\x83 & <b>")}, {"dec", T("-00:00:01.5")}}),
        entry({{"objectId", T("signs")}, {"reason", T("-1.5e-3")}, {"sso", T("+x")}, {"dec", T("+12 30 00")}}),
    };
    for (const auto& [file, survey, topic] :
         {std::tuple{"ztf-transfer-avro/part-3-305711.avro", "ztf", "fink_sso_ztf_candidates_ztf"},
          std::tuple{"lsst-transfer-avro/part-2-918301.avro", "lsst", "fink_sso_lsst"}}) {
        for (const Value& alert : read_avro_file(samples / file).records) {
            ReportEntry e;
            e.row = extract_alert_row(alert, topic, survey);
            auto [asteroid, reason] = is_asteroid_like(alert, topic);
            e.row.set("asteroid", asteroid ? "yes" : "no");
            e.row.set("reason", reason);
            e.raw_alert = alert;
            alerts.push_back(std::move(e));
        }
    }
    std::vector<ReportEntry> rows;
    for (std::size_t i = 0; i < count; ++i) {
        rows.push_back(alerts[i % alerts.size()]);
        rows.back().row.set("nr", std::to_string(i + 1));
    }
    return rows;
}

void both_forms(const std::vector<ReportEntry>& rows, const std::filesystem::path& folder, std::string_view name) {
    export_alerts_to_html(rows, folder / (std::string(name) + ".html"), standard_column_keys(),
                          ReportPageForm::markup);
    export_alerts_to_html(rows, folder / (std::string(name) + "-data.html"), standard_column_keys(),
                          ReportPageForm::data);
}

int run(const std::filesystem::path& folder) {
    both_forms(sort_rows(), folder, "sort");
    both_forms(markup_rows(), folder, "markup");
    both_forms({}, folder, "empty");
    both_forms(csv_guard_rows(), folder, "csv-guard");
    // Just below the change of form, at it (as written by default), and the same rows as markup.
    const std::size_t at = REPORT_DATA_FORM_MIN_ROWS;
    export_alerts_to_html(sample_rows(at - 1), folder / "below-threshold.html");
    std::vector<ReportEntry> rows = sample_rows(at);
    export_alerts_to_html(rows, folder / "threshold.html");
    export_alerts_to_html(rows, folder / "threshold-markup.html", standard_column_keys(), ReportPageForm::markup);
    return 0;
}

}  // namespace
}  // namespace pelorn

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: report_page_fixtures <folder>\n";
        return 2;
    }
    try {
        return pelorn::run(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "report_page_fixtures: " << e.what() << "\n";
        return 1;
    }
}
