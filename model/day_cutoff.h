#pragma once
// The oldest instant a day limit lets through: now minus whole days of 24 hours.

#include <cstdint>
#include <limits>
#include <optional>

namespace pelorn {

inline constexpr std::int64_t MICROS_PER_DAY = 86400LL * 1000000LL;

// `now_micros` minus `days` days, in microseconds since the epoch; nullopt when the result
// leaves the representable range, which means no cutoff at all.
inline std::optional<std::int64_t> day_cutoff_micros(std::int64_t now_micros, std::int64_t days) {
    const __int128 c = static_cast<__int128>(now_micros) - static_cast<__int128>(days) * MICROS_PER_DAY;
    if (c < std::numeric_limits<std::int64_t>::min() || c > std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return static_cast<std::int64_t>(c);
}

}  // namespace pelorn
