// Command-line benchmark: the program's --save run on a Data Transfer folder against a
// Python peer doing what a user would do instead. Each run is a child process measured
// by the kernel: wall time and peak resident memory (ru_maxrss of wait4).
//   cli_bench PELORN LIGHT_FOLDER FULL_FOLDER OUT_DIR
// The last line reads "cli: <R>x python time, <M> MB peak" for the light folder.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "transfer/data_transfer_folder.h"

// Spawns the benchmarked program and then its Python peer over the same folder, first for the
// light folder and then for the full one, and prints time, peak memory and file sizes for each.
// Children run strictly one after another, so no two compete for the machine. Output files are
// measured and then deleted before the next child starts, while the logs stay. Only the light pair
// is kept for the closing ratio. A child that fails ends the whole benchmark, so the last line
// appears only when every run succeeded.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::cerr << "cli_bench: " << what << "\n";
    std::exit(1);
}

struct Run {
    double seconds = 0;
    double peak_mb = 0;
};

// Takes its arguments by value because argv holds pointers into these strings, which must stay
// alive and unchanged until the spawn. The first one must be a path to the executable, since
// posix_spawn does not search PATH.
Run run(std::vector<std::string> args, const fs::path& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Order matters: descriptor 1 is opened on the log first, then 2 is made a copy of it.
    // Swapped, stderr would still go to the parent's output.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Started before the spawn, so process start-up counts towards the run's time.
    auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    // Waits for this one child and reads its own usage, so earlier runs cannot raise the peak.
    if (wait4(pid, &status, 0, &usage) < 0) die("wait4 failed");
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Linux gives ru_maxrss in kilobytes: 204800 becomes 200 MB.
    r.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // A child killed by a signal fails the first test. The status printed is the raw wait value,
    // so exit code 1 shows as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(args[0] + " failed (status " + std::to_string(status) + "), see " + log.string());
    return r;
}

fs::path peer_python() {
    const char* cache = std::getenv("PELORN_CACHE");
    const char* home = std::getenv("HOME");
    // PELORN_CACHE replaces the whole ~/.cache/pelorn folder, not just its parent.
    fs::path root = cache ? fs::path(cache) : fs::path(home ? home : "/root") / ".cache" / "pelorn";
    return root / "venv-fink-client-12.3.0" / "bin" / "python";
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

double megabytes(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    // On failure file_size returns the largest possible integer, so the error code has to be
    // tested before n is used. A missing file counts as 0 MB.
    return ec ? 0 : static_cast<double>(n) / 1048576.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) die("usage: cli_bench PELORN LIGHT_FOLDER FULL_FOLDER OUT_DIR");
    const std::string pelorn = argv[1];
    const fs::path out = argv[4];
    // Tested before the first run, so a missing peer stops the benchmark before time is spent.
    if (!fs::exists(peer_python())) die("no pyarrow venv at " + peer_python().string());
    Run light_ours, light_peer;
    for (const auto& [name, folder] : {std::pair<std::string, fs::path>{"light", argv[2]}, {"full", argv[3]}}) {
        double disk_mb = 0;
        for (const auto& f : pelorn::list_parquet_files(folder)) disk_mb += megabytes(f);
        fs::path json = out / (name + ".json"), html = out / (name + ".html");
        Run ours = run({pelorn, "--save", json.string(), "--transfer-folder", folder.string()}, out / (name + ".log"));
        // The report's path is never passed to the program; it is looked for beside the result
        // file under the same stem. Both sizes must be read before the files are removed.
        double json_mb = megabytes(json), html_mb = megabytes(html);
        fs::remove(json);
        fs::remove(html);
        fs::path peer_out = out / (name + "-peer.json");
        Run peer = run({peer_python().string(), std::string(PELORN_SOURCE_DIR) + "/bench/tools/cli_peer.py",
                        folder.string(), peer_out.string()},
                       out / (name + "-peer.log"));
        double peer_mb = megabytes(peer_out);
        fs::remove(peer_out);
        std::cout << name << ": " << folder.filename().string() << ", " << fixed(disk_mb, 0) << " MB of Parquet\n"
                  << "  pelorn --save --transfer-folder: " << fixed(ours.seconds, 1) << " s, peak "
                  << fixed(ours.peak_mb, 0) << " MB (result file " << fixed(json_mb, 0) << " MB, report "
                  << fixed(html_mb, 0) << " MB)\n"
                  << "  python to_pylist + json.dump:    " << fixed(peer.seconds, 1) << " s, peak "
                  << fixed(peer.peak_mb, 0) << " MB (JSON " << fixed(peer_mb, 0) << " MB)\n"
                  << std::flush;
        // The full folder is printed but not kept.
        if (name == "light") {
            light_ours = ours;
            light_peer = peer;
        }
    }
    // The light run again with both table exports beside the result file: they stream
    // too, so the peak should stay near the plain run's.
    {
        fs::path json = out / "exports.json", vot = out / "exports.vot", parquet = out / "exports.parquet";
        Run with = run({pelorn, "--save", json.string(), "--transfer-folder", argv[2], "--votable", vot.string(),
                        "--parquet", parquet.string()},
                       out / "exports.log");
        std::cout << "light with --votable and --parquet: " << fixed(with.seconds, 1) << " s, peak "
                  << fixed(with.peak_mb, 0) << " MB (VOTable " << fixed(megabytes(vot), 0) << " MB, Parquet "
                  << fixed(megabytes(parquet), 0) << " MB)\n"
                  << std::flush;
        for (const fs::path& f : {json, vot, parquet, fs::path(json).replace_extension(".html")}) fs::remove(f);
    }
    // Peer time over the program's own: 30 s against 2 s gives 15.00x, so above 1 the program is
    // faster.
    std::cout << "cli: " << fixed(light_peer.seconds / light_ours.seconds, 2) << "x python time, "
              << fixed(light_ours.peak_mb, 0) << " MB peak\n";
    return 0;
}
