#pragma once
// Shared pieces of the fuzz harnesses (libFuzzer entry points under tests/fuzz).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/json.h"
#include "model/value.h"

namespace pelorn::fuzz {

inline std::string_view input(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Reads every part of a value the way the program's readers do: writing it out walks
// every member and forces every deferred list.
inline void touch(const Value& v) {
    std::string out;
    write_json(out, v, {-1, false});
    if (out.empty()) __builtin_trap();
}

}  // namespace pelorn::fuzz
