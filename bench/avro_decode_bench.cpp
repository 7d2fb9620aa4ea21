// Decoding speed of the broker's alerts: the real samples as schemaless datums (what the
// live stream sends), decoded again and again by the fast and the generic decoder, with
// the schema looked up in the cache per message as the stream does. Rates are per second
// of this thread's CPU time, so that other work on a shared machine does not skew them;
// the wall-clock rate is printed beside them.
//
//   avro_decode_bench [broker-samples folder] [seconds per figure]

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "model/avro_decoder.h"
#include "tests/support/avro_datums.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Figures {
    double records_per_s;
    double mb_per_s;
    double wall_records_per_s;
};

Figures run(const std::string& schema_json, const std::vector<std::string>& datums, pelorn::AvroDecoder decoder,
            double seconds) {
    std::size_t records = 0, bytes = 0;
    auto wall_start = Clock::now();
    double start = cpu_seconds(), elapsed = 0;
    while (elapsed < seconds) {
        for (const auto& d : datums) {
            pelorn::Value v = pelorn::AvroSchemaCache::shared().get(schema_json)->decode(d, decoder);
            if (!v.is_map()) std::abort();
            ++records;
            bytes += d.size();
        }
        elapsed = cpu_seconds() - start;
    }
    double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    return {records / elapsed, bytes / elapsed / 1e6, records / wall};
}

void survey(const char* name, const std::filesystem::path& container, double seconds) {
    auto t0 = Clock::now();
    pelorn::AvroContainer file = pelorn::read_avro_file(container);
    double file_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::vector<std::string> datums = pelorn::test::avro_c_datums(container);
    const std::string& json = file.schema->json();

    t0 = Clock::now();
    int parses = 0;
    while (std::chrono::duration<double>(Clock::now() - t0).count() < 0.5 && ++parses) pelorn::AvroSchema::parse(json);
    double parse_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / parses;

    std::size_t datum_bytes = 0, value_bytes = 0;
    for (std::size_t i = 0; i < datums.size(); ++i) {
        datum_bytes += datums[i].size();
        value_bytes += file.records[i].deep_size_bytes();
    }
    std::printf("%s: %zu alerts, %.0f bytes of Avro each, schema %zu bytes parsed in %.2f ms\n", name, datums.size(),
                double(datum_bytes) / datums.size(), json.size(), parse_ms);
    std::printf("  decoded value: %.0f bytes per alert (Value::deep_size_bytes)\n", double(value_bytes) / datums.size());
    std::printf("  container file (first read, fast decoder, schema parse included): %.1f ms\n", file_ms);
    for (auto [label, decoder] : {std::pair{"fast   ", pelorn::AvroDecoder::Fast},
                                  std::pair{"generic", pelorn::AvroDecoder::Generic}}) {
        Figures f = run(json, datums, decoder, seconds);
        std::printf("  %s decoder: %8.0f records/s  %7.1f MB/s  (wall clock: %.0f records/s)\n", label, f.records_per_s,
                    f.mb_per_s, f.wall_records_per_s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path dir = argc > 1 ? argv[1] : PELORN_SOURCE_DIR "/tests/fixtures";
    double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    try {
        survey("ZTF", dir / "ztf-transfer-avro/part-3-305711.avro", seconds);
        survey("LSST", dir / "lsst-transfer-avro/part-2-918301.avro", seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "avro_decode_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
