// Writes the reports the browser tests load (tests/browser/), with the real writer.
//   report_page_fixtures <folder>
// The tests know these rows: keep both sides in step.

#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "model/alert_row.h"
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

int run(const std::filesystem::path& folder) {
    export_alerts_to_html(sort_rows(), folder / "sort.html");
    export_alerts_to_html(markup_rows(), folder / "markup.html");
    export_alerts_to_html({}, folder / "empty.html");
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
