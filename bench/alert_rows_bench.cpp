// Builds a million stream rows and Data Transfer rows and prints time and memory per row.
// Usage: alert_rows_bench [rows]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <string>
#include <vector>

#include "model/alert_row.h"
#include "model/data_transfer_row.h"
#include "model/object_class.h"

using namespace pelorn;

namespace {

// Takes the number of KiB after "VmRSS:"; strtol skips the blanks and stops at the unit. Gives 0
// when the file or the line is absent, so a difference of two such readings is 0 as well.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Everything derives from i, so runs are repeatable. For i = 31 the objectId is ZTF24a1000031,
// ssnamenr is 31 and magpsf is 18.1; ssnamenr repeats after 5000 alerts and magpsf after 30.
Value stream_alert(std::size_t i) {
    return make_map({
        {"objectId", Value::text("ZTF24a" + std::to_string(1000000 + i))},
        {"ssnamenr", Value::integer(static_cast<std::int64_t>(i % 5000))},
        {"cdsxmatch", Value::text("Unknown")},
        {"candidate", make_map({{"jd", Value::real(2460000.5 + i * 1e-5)},
                                {"ra", Value::real(i * 0.0003)},
                                {"dec", Value::real(-20.0 + i * 1e-5)},
                                {"magpsf", Value::real(18.0 + (i % 30) * 0.1)}})},
    });
}

// For i = 7001, ssObjectId is 1, scienceFlux 1001 and the designation "2024 AB1": the identifiers
// are unique while objects and designations recur.
Value transfer_record(std::size_t i) {
    return make_map({
        {"diaSourceId", Value::integer(static_cast<std::int64_t>(170000000000000000LL + i))},
        {"ssObjectId", Value::integer(static_cast<std::int64_t>(i % 7000))},
        {"ra", Value::real(i * 0.0003)},
        {"dec", Value::real(-20.0 + i * 1e-5)},
        {"midpointMjdTai", Value::real(61000.25 + i * 1e-5)},
        {"scienceFlux", Value::real(1000.0 + i % 100)},
        {"trailLength", Value::real(2.0)},
        {"ssSource", make_map({{"designation", Value::text("2024 AB" + std::to_string(i % 100))}})},
    });
}

template <typename Build>
void measure(const char* name, std::size_t n, Build build) {
    malloc_trim(0);  // freed rows of the previous run must not be reused unseen
    std::vector<AlertRow> rows;
    // Reserved before the first memory reading and the clock, so no regrowth copies rows inside
    // the timed loop.
    rows.reserve(n);
    long before = resident_kib();
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) rows.push_back(build(i));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read while the rows are still alive; they are freed only when this function returns.
    long after = resident_kib();
    std::size_t deep = 0;
    for (const AlertRow& r : rows) deep += r.value().deep_size_bytes();
    // Resident growth is in KiB, hence the 1024: 976563 KiB over a million rows prints as 1000.0
    // bytes per row.
    std::printf("%-36s %8zu rows %7.2f us/row %7.1f bytes/row resident, %7.1f bytes/row deep (shared texts counted per row)\n", name, n,
                seconds * 1e6 / n, (after - before) * 1024.0 / n, static_cast<double>(deep) / n);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    // Inputs are made per row inside the timed loop only where the row builder needs them; the
    // alerts themselves are built beforehand so their memory does not count.
    std::vector<Value> alerts;
    alerts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) alerts.push_back(stream_alert(i));
    measure("stream rows", n, [&](std::size_t i) { return extract_alert_row(alerts[i], "fink_sso_ztf", "ztf"); });
    // Adds the asteroid check and two set() calls to the work of the run before, so the difference
    // between the two figures is their cost.
    measure("stream rows + asteroid, reason", n, [&](std::size_t i) {
        AlertRow row = extract_alert_row(alerts[i], "fink_sso_ztf", "ztf");
        auto [match, reason] = is_asteroid_like(alerts[i], "fink_sso_ztf");
        row.set("asteroid", match ? "yes" : "no");
        row.set("reason", reason);
        return row;
    });
    // Sets fixed asteroid and reason texts instead of running the check, so the label's cost is
    // not mixed with it. The label is handed the row with both already set.
    measure("  + objectClass (table preparation)", n, [&](std::size_t i) {
        AlertRow row = extract_alert_row(alerts[i], "fink_sso_ztf", "ztf");
        row.set("asteroid", "yes");
        row.set("reason", "SSO-Topic");
        row.set("objectClass", _object_class_label(&row, alerts[i]));
        return row;
    });
    alerts.clear();
    // clear() alone keeps the vector's capacity. Both go before the records are built, so the two
    // sets of inputs are not held at once.
    alerts.shrink_to_fit();

    std::vector<Value> records;
    records.reserve(n);
    for (std::size_t i = 0; i < n; ++i) records.push_back(transfer_record(i));
    measure("data transfer rows", n,
            [&](std::size_t i) { return extract_data_transfer_row(records[i], "ftransfer_lsst_2026-03-27_750709"); });
    return 0;
}
