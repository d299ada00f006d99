// The path of the running benchmark program, for benchmarks that start
// themselves again in another role (under the emulated USB bus, as the
// reader beside a peer). Empty when it cannot be read.
#pragma once

#include <unistd.h>

#include <string>

namespace dq4410::bench {

inline std::string OwnProgramPath() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, size_t(n)) : std::string();
}

}  // namespace dq4410::bench
