// A JSON or JSONL file in the project folder, scanned for raw column names. The first
// byte chooses the kind; the rest is the file.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/fuzz/fuzz_support.h"
#include "ui/json_side_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelorn;
    if (size == 0) return 0;
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("pelorn-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    const std::filesystem::path file = dir / ((data[0] & 1) ? "side.jsonl" : "side.json");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    auto paths = _discover_json_scalar_paths(file);
    if (paths.size() > JSON_SIDE_PATH_LIMIT) __builtin_trap();
    return 0;
}
