#pragma once
// How many cores this process may run on: the affinity mask's count (taskset, a cpuset
// of a container or batch system), not the machine's, which is what
// std::thread::hardware_concurrency() gives. Worker pools size themselves by it.

#include <sched.h>

#include <thread>

namespace pelorn {

inline unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? all : 1;
}

}  // namespace pelorn
