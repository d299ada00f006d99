// The load a benchmark's figures were taken under: the machine's load averages
// and its CPU count. Figures taken on a shared machine are noisy; printed with
// them, they can be weighed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace dq4410::bench {

inline std::string MachineLoad() {
    double one = -1, five = -1, fifteen = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) != 3) one = five = fifteen = -1;
        std::fclose(f);
    }
    char text[128];
    std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f on %ld CPUs", one, five, fifteen,
                  ::sysconf(_SC_NPROCESSORS_ONLN));
    return text;
}

}  // namespace dq4410::bench
