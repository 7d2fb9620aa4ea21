// Data Transfer benchmark: from a folder of Parquet files to table rows.
//
// Folders are generated once (kept under bench-data/ beside this program) with Arrow, in
// the broker's real Data Transfer schema, from the broker's real LSST samples with fresh
// identifiers:
//   light: 1 000 000 records of diaSourceId, diaSource, ssSource, mpc_orbits, pred and xm
//          (what a user following asteroids asks the portal for);
//   full:  5 000 records with all 29 columns (cutouts, history lists).
// Files are laid out as the broker's transfer tool writes them: one file per batch of at
// most 1000 records (its -batchsize), fewer when records are large; no dictionary
// encoding, so that the repeated sample values decode like real, varied ones.
// Each is measured in a fresh process of this program, so every peak is its own:
//   arrow  - Arrow C++ reading the folder into tables and nothing else (the floor);
//   ours   - read_data_transfer_folder: records kept, rows built (what the window loads);
//   python - pyarrow read_table(...).to_pylist(), as the broker's documentation shows (the peer).
// Each figure is the best of a few runs (three; two for the slow peer). The last two lines give the ratios: rows per second against pyarrow, time against Arrow,
// peak memory above the process's start against Arrow's.
// With --data it only makes sure the folders exist and prints "<kind> <folder>" lines.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/util/byte_size.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include "transfer/child_process.h"
#include "transfer/data_transfer_folder.h"

namespace fs = std::filesystem;
using namespace pelorn;
using Clock = std::chrono::steady_clock;

namespace {

struct Kind {
    std::string name;
    std::size_t records;
    int files;
    std::vector<std::string> columns;  // empty: all
    int peer_slice;                    // rows turned into Python records at a time
};

const std::vector<Kind> kKinds{
    {"light", 1000000, 1000, {"diaSourceId", "diaSource", "ssSource", "mpc_orbits", "pred", "xm"}, 1000},
    {"full", 5000, 50, {}, 50},
};
constexpr const char* kDataVersion = "2";

[[noreturn]] void die(const std::string& what) {
    std::cerr << "transfer_bench: " << what << "\n";
    std::exit(1);
}

template <typename T>
T ok(arrow::Result<T> r) {
    if (!r.ok()) die(r.status().ToString());
    return std::move(r).ValueUnsafe();
}
void ok(const arrow::Status& s) {
    if (!s.ok()) die(s.ToString());
}

std::size_t status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::stoull(line.substr(std::string(key).size()));
    return 0;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }

fs::path cache_dir() {
    if (const char* c = std::getenv("PELORN_CACHE")) return c;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/root") / ".cache" / "pelorn";
}

fs::path peer_python() { return cache_dir() / "venv-fink-client-12.3.0" / "bin" / "python"; }

std::shared_ptr<arrow::Table> read_table(const fs::path& path) {
    auto input = ok(arrow::io::ReadableFile::Open(path.string()));
    auto reader = ok(parquet::arrow::OpenFile(input, arrow::default_memory_pool()));
    return ok(reader->ReadTable());
}

// ---- generation -------------------------------------------------------------

// `ids` replaces the "diaSourceId" field of a struct column, kept null where it was null.
std::shared_ptr<arrow::Array> with_fresh_id(const std::shared_ptr<arrow::Array>& column,
                                            const std::shared_ptr<arrow::Array>& ids) {
    auto s = std::static_pointer_cast<arrow::StructArray>(column);
    int k = s->struct_type()->GetFieldIndex("diaSourceId");
    if (k < 0) return column;
    arrow::ArrayVector children = s->fields();
    const auto& old = children[k];
    arrow::Int64Builder b;
    ok(b.Reserve(old->length()));
    const auto& fresh = static_cast<const arrow::Int64Array&>(*ids);
    for (int64_t i = 0; i < old->length(); ++i) {
        if (old->IsNull(i)) b.UnsafeAppendNull();
        else b.UnsafeAppend(fresh.Value(i));
    }
    children[k] = ok(b.Finish());
    return ok(arrow::StructArray::Make(children, s->struct_type()->fields(), s->null_bitmap(), s->null_count(), s->offset()));
}

void generate(const Kind& kind, const fs::path& seed_file, const fs::path& folder) {
    auto seed = read_table(seed_file);
    if (!kind.columns.empty()) {
        std::vector<int> idx;
        for (const auto& c : kind.columns) idx.push_back(seed->schema()->GetFieldIndex(c));
        seed = ok(seed->SelectColumns(idx));
    }
    auto batch = ok(seed->CombineChunksToBatch());
    const int64_t n_seed = batch->num_rows();
    fs::create_directories(folder);
    const std::size_t per_file = kind.records / kind.files;
    auto props =
        parquet::WriterProperties::Builder().compression(parquet::Compression::SNAPPY)->disable_dictionary()->build();
    auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    int64_t next_id = 170000000000000000LL;
    for (int f = 0; f < kind.files; ++f) {
        const int64_t rows = static_cast<int64_t>(per_file);
        arrow::Int64Builder ids;
        ok(ids.Reserve(rows));
        for (int64_t i = 0; i < rows; ++i) ids.UnsafeAppend(next_id++);
        auto id_array = ok(ids.Finish());
        arrow::ArrayVector columns;
        for (int c = 0; c < batch->num_columns(); ++c) {
            const auto& name = batch->schema()->field(c)->name();
            if (name == "diaSourceId") {
                columns.push_back(id_array);
                continue;
            }
            std::unique_ptr<arrow::ArrayBuilder> b;
            ok(arrow::MakeBuilder(arrow::default_memory_pool(), batch->column(c)->type(), &b));
            arrow::ArraySpan span(*batch->column(c)->data());
            // The seed records in turn, the first file starting where the last one stopped.
            int64_t start = (static_cast<int64_t>(f) * rows) % n_seed;
            for (int64_t done = 0; done < rows;) {
                int64_t take = std::min(n_seed - start, rows - done);
                ok(b->AppendArraySlice(span, start, take));
                done += take;
                start = 0;
            }
            auto column = ok(b->Finish());
            if (name == "diaSource" || name == "ssSource") column = with_fresh_id(column, id_array);
            columns.push_back(column);
        }
        auto table = arrow::Table::Make(batch->schema(), columns);
        char file_name[64];
        std::snprintf(file_name, sizeof file_name, "part-%d-0-%d.parquet", f % 2 + 1, 100000 + f);
        auto out = ok(arrow::io::FileOutputStream::Open((folder / file_name).string()));
        ok(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, rows, props, arrow_props));
        ok(out->Close());
    }
}

fs::path data_root() {
    if (const char* d = std::getenv("PELORN_BENCH_DATA")) return fs::path(d) / "transfer";
    return self_exe().parent_path() / "bench-data" / "transfer";
}

fs::path folder_of(const Kind& kind) { return data_root() / kind.name / ("ftransfer_lsst_bench_" + kind.name); }

void ensure_data(const fs::path& fixtures) {
    for (const auto& kind : kKinds) {
        fs::path marker = data_root() / kind.name / "complete";
        std::ifstream in(marker);
        std::string version;
        if (in >> version && version == kDataVersion) continue;
        fs::path seed = data_root() / "seed.parquet";
        if (!fs::exists(seed)) {
            fs::create_directories(data_root());
            std::cerr << "set-up: writing the seed of real samples ...\n";
            auto r = run_child_process({peer_python().string(), std::string(PELORN_SOURCE_DIR) + "/bench/tools/transfer_seed.py",
                                        fixtures.string(), seed.string()},
                                       {{}, std::chrono::minutes(5)});
            if (r.exit_status != 0) die("writing the seed failed: " + r.stderr_tail);
        }
        std::cerr << "set-up: generating the " << kind.name << " folder (" << kind.records << " records) ...\n";
        fs::remove_all(data_root() / kind.name);
        auto r = run_child_process({self_exe().string(), "--generate", kind.name, seed.string(), folder_of(kind).string()},
                                   {{}, std::chrono::hours(1)});
        if (r.exit_status != 0) die("generating failed: " + r.stderr_tail);
        std::ofstream(marker) << kDataVersion << "\n";
    }
}

// ---- measuring ----------------------------------------------------------------

struct Figures {
    double seconds = 0;
    std::size_t rows = 0;
    double peak_bytes = 0;
    std::map<std::string, double> extra;
};

// Runs in its own process: prints "key=value" pairs.
int measure(const std::string& mode, const fs::path& folder) {
    const std::size_t start_kb = status_kb("VmRSS:");
    const double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    std::size_t rows = 0;
    std::ostringstream extra;
    if (mode == "arrow") {
        std::vector<std::shared_ptr<arrow::Table>> tables;
        for (const auto& file : list_parquet_files(folder)) {
            tables.push_back(read_table(file));
            rows += tables.back()->num_rows();
        }
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        std::size_t bytes = 0;
        for (const auto& t : tables) bytes += arrow::util::TotalBufferSize(*t);
        std::cout << "seconds=" << seconds << " cpu=" << cpu_seconds() - cpu0 << " rows=" << rows << " arrow_bytes=" << bytes;
    } else {
        DataTransferFolder loaded = read_data_transfer_folder(folder);
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        rows = loaded.rows.size();
        if (!loaded.failures.empty()) die(loaded.failures.front());
        std::cout << "seconds=" << seconds << " cpu=" << cpu_seconds() - cpu0 << " rows=" << rows
                  << " stored_bytes=" << loaded.records.stored_bytes();
        std::size_t peak_kb = status_kb("VmHWM:");
        // After the peak is taken: what the records would take as value trees instead.
        std::size_t tree = 0, sample = std::min<std::size_t>(rows, 2000);
        for (std::size_t i = 0; i < sample; ++i) tree += loaded.records.record(i * (rows / sample)).deep_size_bytes();
        // What the window's pass over the loaded rows costs: every record as the filters read it.
        auto w0 = Clock::now();
        std::size_t members = 0;
        for (std::size_t i = 0; i < rows; ++i) members += loaded.records.record(i, RecordDetail::for_rows).size();
        std::cout << " walk_seconds=" << std::chrono::duration<double>(Clock::now() - w0).count();
        std::cout << " tree_bytes_per_record=" << (sample ? tree / sample : 0)
                  << " peak_bytes=" << (peak_kb - start_kb) * 1024.0 << "\n";
        return 0;
    }
    std::cout << " peak_bytes=" << (status_kb("VmHWM:") - start_kb) * 1024.0 << "\n";
    return 0;
}

Figures parse(const std::string& text) {
    Figures f;
    std::istringstream in(text);
    for (std::string kv; in >> kv;) {
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string key = kv.substr(0, eq);
        double v = std::stod(kv.substr(eq + 1));
        if (key == "seconds") f.seconds = v;
        else if (key == "rows") f.rows = static_cast<std::size_t>(v);
        else if (key == "peak_bytes") f.peak_bytes = v;
        else f.extra[key] = v;
    }
    return f;
}

Figures run_measure(const std::string& mode, const fs::path& folder) {
    auto r = run_child_process({self_exe().string(), "--measure", mode, folder.string()}, {{}, std::chrono::hours(1)});
    if (r.exit_status != 0) die(mode + " failed: " + r.stderr_tail);
    return parse(r.stdout_tail);
}

Figures run_peer(const Kind& kind, const fs::path& folder) {
    if (!fs::exists(peer_python())) die("no pyarrow venv at " + peer_python().string() + " (scripts/setup-python-clients.sh)");
    auto r = run_child_process({peer_python().string(), std::string(PELORN_SOURCE_DIR) + "/bench/tools/transfer_peer.py",
                                folder.string(), std::to_string(kind.peer_slice)},
                               {{}, std::chrono::hours(2)});
    if (r.exit_status != 0) die("python peer failed: " + r.stderr_tail);
    return parse(r.stdout_tail);
}

std::size_t folder_bytes(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& f : list_parquet_files(folder)) n += fs::file_size(f);
    return n;
}

std::string fixed(double v, int decimals = 2) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--measure") return measure(args[1], args[2]);
    if (args.size() == 4 && args[0] == "--generate") {
        for (const auto& kind : kKinds)
            if (kind.name == args[1]) generate(kind, args[2], args[3]);
        return 0;
    }
    fs::path fixtures = std::getenv("PELORN_FIXTURES") ? fs::path(std::getenv("PELORN_FIXTURES"))
                                                       : fs::path(PELORN_SOURCE_DIR) / "tests" / "fixtures";
    if (!fs::is_directory(fixtures)) die("broker samples not found at " + fixtures.string());
    ensure_data(fixtures);
    if (args.size() == 1 && args[0] == "--data") {  // for other benchmarks that read the same folders
        for (const auto& kind : kKinds) std::cout << kind.name << " " << folder_of(kind).string() << "\n";
        return 0;
    }

    std::vector<std::string> summary;
    for (const auto& kind : kKinds) {
        fs::path folder = folder_of(kind);
        // The machine is shared: each figure is the best of a few runs.
        auto best = [](const std::function<Figures()>& once, int runs) {
            Figures b = once();
            for (int i = 1; i < runs; ++i) {
                Figures f = once();
                if (f.seconds < b.seconds) std::swap(b.seconds, f.seconds);
                b.extra["cpu"] = std::min(b.extra["cpu"], f.extra["cpu"]);
                b.peak_bytes = std::min(b.peak_bytes, f.peak_bytes);
            }
            return b;
        };
        Figures arrow = best([&] { return run_measure("arrow", folder); }, 3);
        Figures ours = best([&] { return run_measure("ours", folder); }, 3);
        Figures peer = best([&] { return run_peer(kind, folder); }, 2);
        if (arrow.rows != kind.records || ours.rows != kind.records || peer.rows != kind.records)
            die(kind.name + ": row counts differ");
        const double n = static_cast<double>(kind.records);
        std::cout << kind.name << ": " << kind.records << " records in " << kind.files << " files, "
                  << fixed(folder_bytes(folder) / n / 1024.0, 2) << " KB per record on disk, Arrow table "
                  << fixed(arrow.extra["arrow_bytes"] / n / 1024.0, 2) << " KB per record, as value trees "
                  << fixed(ours.extra["tree_bytes_per_record"] / 1024.0, 2) << " KB per record\n";
        auto line = [&](const char* who, const Figures& f, bool memory) {
            std::cout << "  " << who << ": " << fixed(f.seconds, 2) << " s (" << fixed(f.extra.at("cpu"), 2) << " s CPU), "
                      << fixed(n / f.seconds, 0) << " rows/s";
            if (memory)
                std::cout << ", peak " << fixed(f.peak_bytes / 1048576.0, 0) << " MB ("
                          << fixed(f.peak_bytes / n / 1024.0, 2) << " KB per record)";
            std::cout << "\n";
        };
        line("arrow C++ tables (floor)", arrow, true);
        line("pelorn rows       (ours) ", ours, true);
        line("pyarrow to_pylist (peer) ", peer, false);
        std::cout << "  by CPU time (the machine is shared; this does not depend on its load): "
                  << fixed(peer.extra["cpu"] / ours.extra["cpu"]) << "x python, "
                  << fixed(ours.extra["cpu"] / arrow.extra["cpu"]) << "x arrow\n";
        std::cout << "  afterwards, every record built again as the table's filters read it: "
                  << fixed(ours.extra["walk_seconds"], 2) << " s\n";
        double r1 = (n / ours.seconds) / (n / peer.seconds);
        double r2 = ours.seconds / arrow.seconds;
        double r3 = ours.peak_bytes / arrow.peak_bytes;
        summary.push_back(kind.name + ": " + fixed(r1) + "x python, " + fixed(r2) + "x arrow time, " + fixed(r3) +
                          "x arrow memory");
    }
    for (const auto& s : summary) std::cout << s << "\n";
    return 0;
}
