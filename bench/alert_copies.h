#pragma once
// Copies of sample alerts for the benchmarks: the same alert with one member replaced
// (a fresh identifier), every other member shared with the original.

#include <cstddef>
#include <string>
#include <vector>

#include "model/value.h"

namespace pelorn::bench {

// `alert` with the value at `path` (from `depth` on) replaced by `v`.
inline Value with_member(const Value& alert, const std::vector<std::string>& path, std::size_t depth, const Value& v) {
    MapBuilder b(alert.shape());
    for (std::size_t i = 0; i < alert.size(); ++i) {
        if (alert.key_at(i) == path[depth])
            b.set(i, depth + 1 == path.size() ? v : with_member(alert.at(i), path, depth + 1, v));
        else
            b.set(i, alert.at(i));
    }
    return b.build();
}

}  // namespace pelorn::bench
