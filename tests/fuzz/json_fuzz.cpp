// The JSON reader and writer: what is read is written, and the written text reads back
// to the same text.
#include "model/json.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelorn;
    Value v;
    try {
        v = parse_json(fuzz::input(data, size));
    } catch (const JsonError&) {
        return 0;
    }
    std::string once = to_json(v, {-1, false});
    std::string twice = to_json(parse_json(once), {-1, false});
    if (once != twice) __builtin_trap();
    to_result_file_json(v);
    return 0;
}
