// Small helpers of the AI benchmarks: a private simulator, CPU clocks.
#pragma once

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace dq4410::bench {

inline double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds (user + system) of this process, all threads.
inline double SelfCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// CPU seconds (user + system) of another process, from /proc/<pid>/stat;
// with `waitedChildren` also those of the children it has waited for (what a
// shell's commands cost is counted there). -1 when unknown.
inline double ProcessCpu(pid_t pid, bool waitedChildren = false) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    const int last = waitedChildren ? 17 : 15;  // utime, stime[, cutime, cstime]
    unsigned long long ticks = 0;
    for (int i = 3; i <= last && rest >> field; ++i)
        if (i >= 14) ticks += std::stoull(field);
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

// Resident memory of this process in KiB (VmRSS); -1 when unknown.
inline long ResidentKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Open descriptors of this process.
inline long OpenDescriptors() {
    long n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n - 1;  // the directory's own descriptor
}

}  // namespace dq4410::bench
