/*
 * Finds the fixtures folder, makes and deletes temporary folders, and reads or writes whole files
 * in binary mode for the tests.
 */
#include "tests/support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace pelorn::test {

std::filesystem::path fixtures_dir() {
    if (const char* env = std::getenv("PELORN_FIXTURES")) return env;
    // weakly_canonical accepts a path that does not exist, so have_fixtures() can answer false.
    return std::filesystem::weakly_canonical(PELORN_FIXTURES_DIR);
}

bool have_fixtures() { return std::filesystem::is_directory(fixtures_dir()); }

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("pelorn-test-" + std::to_string(rd()));
        // False means the name is already taken, which costs one of the 100 attempts; other errors
        // throw.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without a filesystem_error, which must not
    // leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing parent folders first and replaces earlier content.
void write_file(const std::filesystem::path& p, const std::string& content) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

}  // namespace pelorn::test
