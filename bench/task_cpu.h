// CPU time of a process's threads from the scheduler's nanosecond counts
// (/proc/PID/task/TID/schedstat): every thread, whatever its state.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Nanoseconds on a CPU of each thread of `pid`, by thread id in increasing order.
inline std::vector<std::pair<long, uint64_t>> thread_cpu_ns(pid_t pid = getpid()) {
    std::vector<std::pair<long, uint64_t>> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *tasks = opendir(dir.c_str())) {
        while (const dirent *e = readdir(tasks)) {
            const long tid = std::atol(e->d_name);
            if (tid <= 0) continue;
            std::ifstream in(dir + "/" + e->d_name + "/schedstat");
            unsigned long long ns = 0;
            if (in >> ns) out.emplace_back(tid, uint64_t(ns));
        }
        closedir(tasks);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// CPU seconds of every thread of `pid`.
inline double process_cpu_seconds(pid_t pid) {
    double total = 0;
    for (const auto &[tid, ns] : thread_cpu_ns(pid)) total += double(ns) / 1e9;
    return total;
}

}  // namespace bench
