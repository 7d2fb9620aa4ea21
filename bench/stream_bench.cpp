// Stream benchmark: fills topics of a Kafka broker with real-size ZTF and LSST alerts
// (the broker's samples with fresh identifiers, framed as the broker frames them) and
// measures alerts per second and peak memory of
//   - query_stream (asteroid filter off, no limit),
//   - a bare librdkafka consumer that reads the same messages without decoding (the floor),
//   - the broker's own Python client (its AlertConsumer poll loop),
// each in a process of its own. Run it through bench/stream, which starts the broker.
//
//   stream_bench --bootstrap HOST:PORT [--ztf N] [--lsst N] [--python PY] [--python-ztf N] [--python-lsst N]
#include <librdkafka/rdkafka.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stream/stream_worker.h"
#include "tests/tools/kafka_testkit.h"

using namespace pelorn;
using Clock = std::chrono::steady_clock;

namespace {

// PELORN_FIXTURES wins when it is set; otherwise the path comes from the source tree whose
// location was compiled in.
std::filesystem::path samples_dir() {
    if (const char* env = std::getenv("PELORN_FIXTURES")) return env;
    return std::filesystem::path(PELORN_SOURCE_DIR) / "tests/fixtures";
}

// ru_maxrss is a high-water mark over the life of the process and never goes down, so a reader
// measured after another one in the same process would inherit its peak.
double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// What the parent reads back from a child. The zeros stay when a child prints no RESULT line, and
// main then prints a ratio of 0.00x instead of dividing by a zero rate.
struct Figures {
    double rate = 0;      // alerts per second, first to last message
    double peak_mb = 0;
    long count = 0;
};

// Prints "RESULT <count> <rate> <peak MB>": the parent reads it.
void report(long count, Clock::time_point first, Clock::time_point last) {
    // N messages span N - 1 gaps, so 20 000 messages whose first and last are 4 s apart give 19
    // 999 / 4 = 4999.75 alerts per second. With one message or none there is no gap to measure and
    // the rate is 0.
    double secs = std::chrono::duration<double>(last - first).count();
    double rate = count > 1 && secs > 0 ? static_cast<double>(count - 1) / secs : 0;
    std::printf("RESULT %ld %.3f %.1f\n", count, rate, peak_rss_mb());
}

// A group name of its own means no committed offsets to resume from, so a reader that starts at
// the earliest offset gets the whole topic even after another reader has been through it.
std::string group() { return testkit::unique_topic("bench-group"); }

// ---- measured readers (each runs in its own process) ---------------------------------

int measure_ours(const std::string& bootstrap, const std::string& survey, const std::string& topic, long n) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, and the path
    // is built from it only afterwards.
    char tmpl[] = "/tmp/pelorn-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    std::filesystem::path home(tmpl);
    std::filesystem::create_directories(home / ".finkclient");
    // The query below carries only the survey and the topic; the broker's address goes into this
    // file. The temporary stream closes at the end of the statement, so the text is on disk before
    // the worker starts.
    std::ofstream(home / ".finkclient" / (survey + "_credentials.yml"))
        << "group_id: " << group() << "\nmaxtimeout: 1\npassword: null\nservers: " << bootstrap << "\n";
    // Set before the thread exists, because changing the environment while another thread reads it
    // is a data race.
    setenv("HOME", home.c_str(), 1);

    StreamQuery q;
    q.survey = survey;
    q.topics = {topic};
    auto queue = std::make_shared<MessageQueue>();
    auto stop = std::make_shared<Event>();
    // The lambda holds references to the locals above, so the join further down has to come before
    // they go out of scope.
    std::thread worker([&] { query_stream(q, queue, stop); });
    long rows = 0;
    Clock::time_point first, last;
    std::string error;
    while (true) {
        // An empty result only means that half a second passed without a message; the loop ends at
        // the done message and nowhere else.
        auto m = queue->get(std::chrono::milliseconds(500));
        if (!m) continue;
        if (m->kind == MessageKind::row) {
            last = Clock::now();
            if (++rows == 1) first = last;
            // Setting the event only asks the worker to stop. Rows that still arrive before done
            // are counted and move the last time along, so the count may pass n while the rate
            // stays consistent with it.
            if (rows == n) stop->set();
        } else if (m->kind == MessageKind::error) {
            error = m->text;
        } else if (m->kind == MessageKind::done) {
            break;
        }
    }
    worker.join();
    // Removed after the join, so the worker never runs without its home folder.
    std::filesystem::remove_all(home);
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    report(rows, first, last);
    return 0;
}

int measure_bare(const std::string& bootstrap, const std::string& topic, long n) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    for (auto [k, v] : std::map<std::string, std::string>{{"bootstrap.servers", bootstrap},
                                                          {"group.id", group()},
                                                          {"auto.offset.reset", "earliest"}})
        rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err);
    // On success the consumer takes ownership of conf, which is why conf is not destroyed here.
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    // Sends the main queue's events to the consumer queue, so that the single poll call below
    // serves both.
    rd_kafka_poll_set_consumer(rk);
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
    // A subscription names topics only; the group's assignment picks the partitions, hence the
    // unassigned marker.
    rd_kafka_topic_partition_list_add(list, topic.c_str(), RD_KAFKA_PARTITION_UA);
    rd_kafka_subscribe(rk, list);
    rd_kafka_topic_partition_list_destroy(list);
    long count = 0;
    std::size_t bytes = 0;
    Clock::time_point first, last;
    // Ends the loop when the topic holds fewer than n messages; the one second poll timeout lets
    // the deadline be checked even when nothing arrives.
    auto give_up = Clock::now() + std::chrono::minutes(10);
    while (count < n && Clock::now() < give_up) {
        rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 1000);
        if (!m) continue;
        // A message can also carry an error or event instead of data. It is not counted, but it
        // still has to be destroyed like the others.
        if (!m->err) {
            bytes += m->len + m->key_len;
            last = Clock::now();
            if (++count == 1) first = last;
        }
        rd_kafka_message_destroy(m);
    }
    // Closing first lets the consumer leave its group in order before the handle is freed.
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
    report(count, first, last);
    return bytes > 0 ? 0 : 1;
}

// ---- the driver ------------------------------------------------------------------------

Figures run_child(const std::string& command) {
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + command);
    Figures f;
    char line[512];
    while (std::fgets(line, sizeof line, p))
        if (std::sscanf(line, "RESULT %ld %lf %lf", &f.count, &f.rate, &f.peak_mb) == 3) break;
    // Reads the child's remaining output to its end; closing the pipe early could kill a child
    // that is still writing with SIGPIPE.
    while (std::fgets(line, sizeof line, p)) {
    }
    pclose(p);
    return f;
}

struct Filled {
    std::string topic;
    double value_kb = 0, key_kb = 0;
};

Filled fill(const std::string& bootstrap, const std::filesystem::path& file, const std::string& prefix, long n) {
    Filled out;
    out.topic = testkit::unique_topic(prefix);
    testkit::create_topics(bootstrap, {out.topic});
    testkit::Publisher pub(bootstrap);
    auto started = Clock::now();
    const long chunk = 500;
    for (long done = 0; done < n; done += chunk) {
        // The last chunk takes what is left: 1200 alerts go out as 500, 500 and 200. The last
        // argument moves on with done (1000000, 1000500, 1001000), so the chunks do not start from
        // the same number.
        auto packets = testkit::renamed_sample_packets(file, std::min(chunk, n - done), 1000000 + done);
        for (const auto& p : packets) {
            out.value_kb += p.value.size() / 1024.0;
            out.key_kb += p.key.size() / 1024.0;
            pub.send(out.topic, p);
        }
        pub.flush(std::chrono::minutes(5));
    }
    // Until here both fields hold sums over all packets; now they become averages per alert.
    out.value_kb /= static_cast<double>(n);
    out.key_kb /= static_cast<double>(n);
    std::printf("%s: %ld alerts in %s (value %.0f KB, key %.0f KB), filled in %.1f s\n", prefix.c_str(), n,
                out.topic.c_str(), out.value_kb, out.key_kb,
                std::chrono::duration<double>(Clock::now() - started).count());
    std::fflush(stdout);
    return out;
}

std::string arg_value(std::map<std::string, std::string>& args, const std::string& key, const std::string& fallback) {
    auto it = args.find(key);
    return it == args.end() ? fallback : it->second;
}

void print_figures(const char* who, const Figures& f) {
    std::printf("  %-28s %9.1f alerts/s   peak RSS %7.1f MB   (%ld alerts)\n", who, f.rate, f.peak_mb, f.count);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    // Arguments are taken as name and value pairs; a last name without a value is ignored, and a
    // repeated name keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    std::string bootstrap = arg_value(args, "--bootstrap", testkit::test_broker_bootstrap());
    if (bootstrap.empty()) {
        std::fprintf(stderr, "usage: %s --bootstrap HOST:PORT [--ztf N] [--lsst N] [--python PY]\n", argv[0]);
        return 2;
    }
    try {
        // Child modes: one measured reader per process, so peak memory is its own.
        std::string mode = arg_value(args, "--measure", "");
        long n = std::stol(arg_value(args, "--count", "0"));
        // The child modes must return before the driver part below, or each child would fill
        // topics and start children of its own.
        if (mode == "ours") return measure_ours(bootstrap, args["--survey"], args["--topic"], n);
        if (mode == "bare") return measure_bare(bootstrap, args["--topic"], n);

        long ztf_n = std::stol(arg_value(args, "--ztf", "20000"));
        long lsst_n = std::stol(arg_value(args, "--lsst", "5000"));
        std::string python = arg_value(args, "--python", "");
        std::string py_script = std::string(PELORN_SOURCE_DIR) + "/bench/python_client_rate.py";
        // The Python client is two orders of magnitude slower: its steady rate shows on a prefix.
        long py_ztf = std::min(ztf_n, std::stol(arg_value(args, "--python-ztf", "3000")));
        long py_lsst = std::min(lsst_n, std::stol(arg_value(args, "--python-lsst", "500")));

        struct Survey {
            std::string name;
            std::filesystem::path file;
            long n, py_n;
        };
        std::vector<Survey> surveys{{"ztf", samples_dir() / "ztf-transfer-avro/part-3-305711.avro", ztf_n, py_ztf},
                                    {"lsst", samples_dir() / "lsst-transfer-avro/part-2-918301.avro", lsst_n, py_lsst}};
        std::vector<std::string> last_lines;
        // The driver starts this same program again through the shell, so argv[0] must be a name
        // the shell can run from the current folder.
        std::string self = argv[0];
        for (const auto& s : surveys) {
            // One topic serves all the readers of a survey. They run one after another, since
            // run_child waits for its child to end, and so do not compete for the processor or the
            // broker.
            Filled filled = fill(bootstrap, s.file, "bench_" + s.name, s.n);
            std::string common = " --bootstrap " + bootstrap + " --topic " + filled.topic;
            Figures ours = run_child(self + common + " --measure ours --survey " + s.name + " --count " +
                                     std::to_string(s.n));
            print_figures("pelorn query_stream", ours);
            Figures bare = run_child(self + common + " --measure bare --count " + std::to_string(s.n));
            print_figures("bare librdkafka (no decoding)", bare);
            // Stays at zero without --python, which shows as 0.00x in the summary line.
            Figures py;
            if (!python.empty()) {
                py = run_child(python + " " + py_script + common + " --survey " + s.name + " --count " +
                               std::to_string(s.py_n));
                print_figures("python client (fink-client)", py);
            }
            char line[200];
            std::snprintf(line, sizeof line, "%s: %.2fx bare librdkafka, %.2fx python client", s.name.c_str(),
                          bare.rate > 0 ? ours.rate / bare.rate : 0.0, py.rate > 0 ? ours.rate / py.rate : 0.0);
            // Kept until both surveys are done, so that the summary lines stand together at the
            // end of the output.
            last_lines.push_back(line);
        }
        for (const auto& l : last_lines) std::printf("%s\n", l.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
