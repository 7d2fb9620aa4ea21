// Speed of the per-alert text helpers and of JSON reading and writing.
// Prints nanoseconds per call (scalars) and MB/s (JSON); no pass/fail.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "model/json.h"
#include "model/value_format.h"

using namespace pelorn;

namespace {

// Each timed result is added here. Because it is volatile, the compiler has to perform every
// addition and cannot drop a call whose result is otherwise unused.
volatile std::size_t g_sink;

// The mean includes the loop, the call through f and the volatile addition, so very small figures
// are partly overhead. f receives the call index and must return something that adds to a size_t;
// n must be above zero.
template <typename F>
double ns_per_call(int n, F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) g_sink = g_sink + f(i);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

// An alert-like record: a wide source record, a history list of 40 records of one
// kind, texts with non-ASCII, a blob.
Value sample_alert() {
    std::vector<std::string> keys;
    for (int i = 0; i < 60; ++i) keys.push_back("field" + std::to_string(i));
    // Every record is built on this one shape and filled by position, so index i in the loop below
    // must stay in step with keys[i].
    ShapeRef shape = Shape::make(keys);
    auto record = [&](int seed) {
        MapBuilder m(shape);
        for (int i = 0; i < 60; ++i) {
            // Sixty fields over five cases give twelve of each kind, nulls included. Of the twelve
            // texts, the six at 2, 12, 22 and so on are non-ASCII.
            switch (i % 5) {
            case 0: m.set(i, Value::real(seed * 0.001 + i * 1.2345678901)); break;
            // Values this large exceed 2^53, so they would lose digits if they passed through a
            // double.
            case 1: m.set(i, Value::integer(2495200000000000001LL + seed + i)); break;
            case 2: m.set(i, Value::text(i % 10 == 2 ? "Comète C/2024 éüß" : "a plain text value")); break;
            case 3: m.set(i, Value()); break;
            default: m.set(i, Value::real(17.46 + seed));
            }
        }
        return m.build();
    };
    ListBuilder history;
    for (int k = 0; k < 40; ++k) history.push(record(k));
    return make_map({{"diaSource", record(99)},
                     {"prvDiaSources", history.build()},
                     {"cutout", Value::bytes(std::string(300, '\x1f'))}});
}

}  // namespace

int main() {
    const int n = 1'000'000;
    // Inputs are built before timing starts. The size is a power of two so that i & 1023 wraps
    // cheaply: call 1024 uses entry 0 again.
    std::vector<Value> numbers;
    for (int i = 0; i < 1024; ++i) numbers.push_back(Value::real(i * 0.3515625 + 0.001 * i));
    std::vector<Value> texts;
    // std::to_string writes six decimals, so entry 1 is "0.013000" with a space on either side.
    for (int i = 0; i < 1024; ++i) texts.push_back(Value::text(" " + std::to_string(i * 0.013) + " "));

    std::printf("float_plain_text        %7.1f ns\n",
                ns_per_call(n, [&](int i) { return float_plain_text(numbers[i & 1023].as_float()).size(); }));
    std::printf("_format_mag (number)    %7.1f ns\n",
                ns_per_call(n, [&](int i) { return _format_mag(numbers[i & 1023]).size(); }));
    std::printf("_format_mag (text)      %7.1f ns\n",
                ns_per_call(n, [&](int i) { return _format_mag(texts[i & 1023]).size(); }));
    std::printf("_format_ra              %7.1f ns\n",
                ns_per_call(n, [&](int i) { return _format_ra(numbers[i & 1023]).size(); }));
    std::printf("_format_dec             %7.1f ns\n",
                ns_per_call(n, [&](int i) { return _format_dec(numbers[i & 1023]).size(); }));
    // Each call moves 1e-4 day (8.64 s), so the million calls cover 100 days from 60000. Building
    // the Value is part of the timed work.
    std::printf("_time_from_mjd (tai)    %7.1f ns\n", ns_per_call(n, [&](int i) {
                    return static_cast<std::size_t>(_time_from_mjd(Value::real(60000.0 + i * 1e-4))->micros);
                }));
    // The clock is read once, outside the timing; each call then formats a time one microsecond
    // later.
    DateTime t = now_utc();
    std::printf("format_utc_display      %7.1f ns\n",
                ns_per_call(n, [&](int i) { return format_utc_display({t.micros + i, true, 0}).size(); }));

    Value alert = sample_alert();
    std::string compact = to_cell_json(alert);
    std::string file = to_result_file_json(alert);
    const int reps = 200;
    // bytes is the size of one text and a MB is 1e6 bytes: 50,000 bytes 200 times in 0.1 s gives
    // 100 MB/s.
    auto mbps = [&](std::size_t bytes, auto&& f) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) g_sink = g_sink + f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return bytes * reps / s / 1e6;
    };
    std::printf("to_cell_json            %7.1f MB/s (%zu bytes)\n", mbps(compact.size(), [&] {
                    return to_cell_json(alert).size();
                }), compact.size());
    std::printf("to_result_file_json     %7.1f MB/s (%zu bytes)\n", mbps(file.size(), [&] {
                    return to_result_file_json(alert).size();
                }), file.size());
    // Parsing is fed the compact text, so its rate is per byte of that form.
    std::printf("parse_json              %7.1f MB/s\n", mbps(compact.size(), [&] {
                    return parse_json(compact).size();
                }));
    return 0;
}
