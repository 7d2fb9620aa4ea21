// Writing the HTML report of many rows, against the floor of writing as many bytes to
// the same disk in one buffer. The rows are the broker's real samples (31 ZTF and 7 LSST
// alerts, decoded from their Avro files, with their raw alerts), cycled; rows are built
// as the stream worker builds them for the command-line mode. Both sides end with fsync.
//
//   report_bench <broker-samples folder> <output folder> [rows] [--keep]
// --keep leaves the report in the output folder as report_bench.html, and writes the
// reports of REPORT_DATA_FORM_MIN_ROWS and 10 000 rows beside it as
// report_bench_<rows>.html, for the browser's figures.
//
// Peak memory is the resident high-water mark during each run above the resident size
// before it (Linux: /proc/self/clear_refs and VmHWM). The last line is the time ratio.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "report/html_report.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// Starts a fresh high-water mark at the current resident size.
long reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kb("VmRSS:");
}

void fsync_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("fsync failed: " + p.string());
    ::close(fd);
}

struct Run {
    double seconds;
    double peak_mb;
};

// The floor: a buffer of the report's size, filled and written with one write(), fsync.
Run floor_run(const fs::path& target, std::size_t bytes) {
    ::sync();  // no writeback of an earlier run in the way
    long base = reset_peak();
    auto t0 = Clock::now();
    std::string buffer(bytes, 'x');
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + target.string());
    std::size_t done = 0;
    while (done < bytes) {
        ssize_t n = ::write(fd, buffer.data() + done, bytes - done);
        if (n <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("fsync failed");
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return {s, (status_kb("VmHWM:") - base) / 1024.0};
}

// The writer's own work: the document built in memory, nothing written.
double build_seconds(const std::vector<pelorn::ReportEntry>& entries) {
    auto t0 = Clock::now();
    pelorn::ReportBuffer doc;
    pelorn::render_html_report(entries, pelorn::standard_column_keys(), "2026-12-15 00:00:00 UTC", doc);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (doc.size() == 0) std::abort();
    return s;
}

// One write() into the page cache, no fsync.
double cached_write_seconds(const fs::path& target, std::size_t bytes) {
    std::string buffer(bytes, 'x');
    ::sync();
    auto t0 = Clock::now();
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + target.string());
    std::size_t done = 0;
    while (done < bytes) {
        ssize_t n = ::write(fd, buffer.data() + done, bytes - done);
        if (n <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    fs::remove(target);
    return s;
}

Run writer_run(const std::vector<pelorn::ReportEntry>& entries, const fs::path& target) {
    ::sync();
    long base = reset_peak();
    auto t0 = Clock::now();
    pelorn::export_alerts_to_html(entries, target);
    fsync_file(target);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return {s, (status_kb("VmHWM:") - base) / 1024.0};
}

std::vector<pelorn::ReportEntry> sample_entries(const fs::path& samples, std::size_t& ztf, std::size_t& lsst) {
    struct Source {
        const char* file;
        const char* survey;
        const char* topic;
    };
    const Source sources[] = {{"ztf-transfer-avro/part-3-305711.avro", "ztf", "fink_sso_ztf_candidates_ztf"},
                              {"lsst-transfer-avro/part-2-918301.avro", "lsst", "fink_sso_lsst"}};
    std::vector<pelorn::ReportEntry> out;
    for (const Source& s : sources) {
        pelorn::AvroContainer file = pelorn::read_avro_file(samples / s.file);
        for (const pelorn::Value& alert : file.records) {
            pelorn::ReportEntry e;
            e.row = pelorn::extract_alert_row(alert, s.topic, s.survey);
            auto [asteroid, reason] = pelorn::is_asteroid_like(alert, s.topic);
            e.row.set("asteroid", asteroid ? "yes" : "no");
            e.row.set("reason", reason);
            e.raw_alert = alert;
            e.survey = s.survey;
            out.push_back(std::move(e));
        }
        (std::string_view(s.survey) == "ztf" ? ztf : lsst) = file.records.size();
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: report_bench <broker-samples folder> <output folder> [rows] [--keep]\n");
        return 2;
    }
    fs::path samples = argv[1], folder = argv[2];
    std::size_t rows = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
    bool keep = argc > 4 && std::string_view(argv[4]) == "--keep";
    try {
        fs::create_directories(folder);
        std::size_t ztf = 0, lsst = 0;
        std::vector<pelorn::ReportEntry> samples_rows = sample_entries(samples, ztf, lsst);
        std::vector<pelorn::ReportEntry> entries;
        entries.reserve(rows);
        for (std::size_t i = 0; i < rows; ++i) entries.push_back(samples_rows[i % samples_rows.size()]);

        fs::path report = folder / "report_bench.html", plain = folder / "report_bench_floor.bin";
        writer_run(entries, report);  // warm-up: page cache, allocator
        std::uintmax_t bytes = fs::file_size(report);
        std::string doc;
        {
            std::ifstream in(report, std::ios::binary);
            std::string head(4096, '\0');
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            doc = head;
        }
        std::size_t end = doc.find(" non-empty columns");
        std::size_t start = end == std::string::npos ? end : doc.rfind("| ", end);
        std::string columns = start == std::string::npos ? "?" : doc.substr(start + 2, end - start - 2);

        std::vector<Run> ours, floors;
        std::vector<double> builds, cached;
        for (int i = 0; i < 5; ++i) {
            builds.push_back(build_seconds(entries));
            cached.push_back(cached_write_seconds(plain, bytes));
            floors.push_back(floor_run(plain, bytes));
            fs::remove(plain);
            fs::remove(report);
            ours.push_back(writer_run(entries, report));
        }
        auto median = [](std::vector<Run> runs, auto field) {
            std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return a.*field < b.*field; });
            return runs[runs.size() / 2].*field;  // median
        };
        double t_ours = median(ours, &Run::seconds), t_floor = median(floors, &Run::seconds);
        double m_ours = median(ours, &Run::peak_mb), m_floor = median(floors, &Run::peak_mb);
        std::sort(builds.begin(), builds.end());
        std::sort(cached.begin(), cached.end());

        std::printf("rows: %zu (the %zu ZTF and %zu LSST sample alerts, cycled), %s non-empty columns\n", rows, ztf,
                    lsst, columns.c_str());
        std::printf("report size: %.1f MB (%.0f bytes per row)\n", bytes / 1e6, static_cast<double>(bytes) / rows);
        std::printf("writer: %.3f s (%.0f rows/s, %.0f MB/s), peak memory +%.0f MB\n", t_ours, rows / t_ours,
                    bytes / 1e6 / t_ours, m_ours);
        std::printf("floor, one write() of the same bytes + fsync: %.3f s, peak memory +%.0f MB\n", t_floor, m_floor);
        std::printf("of that, the document built in memory: %.3f s; one write() into the page cache alone: %.3f s\n",
                    builds[builds.size() / 2], cached[cached.size() / 2]);
        std::printf("memory: %.2fx raw write\n", m_ours / m_floor);
        if (keep) {
            for (std::size_t n : {pelorn::REPORT_DATA_FORM_MIN_ROWS, std::size_t{10000}}) {
                std::vector<pelorn::ReportEntry> some(entries.begin(),
                                                      entries.begin() + static_cast<std::ptrdiff_t>(std::min(n, rows)));
                while (some.size() < n) some.push_back(samples_rows[some.size() % samples_rows.size()]);
                pelorn::export_alerts_to_html(some, folder / ("report_bench_" + std::to_string(n) + ".html"));
            }
        } else {
            fs::remove(report);
        }
        std::printf("report: %.2fx raw write\n", t_ours / t_floor);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "report_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
