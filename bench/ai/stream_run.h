// One continuous 250 kS/s acquisition read as fast as the card delivers,
// every sample checked against the counter signal (shared by the socket and
// USB stream benchmarks). Opens card 0 of whatever the library enumerates.
#pragma once

#include <cstdint>
#include <vector>

#include "bench_util.h"
#include "dq4410.h"

namespace dq4410::bench {

struct StreamResult {
    double samplesPerSecond = 0;
    uint64_t bad = 0;
    uint64_t overruns = 0;  // reads that answered -20045 (samples lost before this process)
    double cpuShare = 0;    // this process's CPU time over the run's time
    double seconds = 0;     // the run's time (short of the time asked: a read failed)
    bool ok = false;
};

inline StreamResult RunStream(unsigned channels, double seconds) {
    StreamResult r;
    HANDLE h = DQ4410_INVALID_HANDLE;
    if (DQ4410_DeviceOpen(0, &h) != 0) return r;
    if (DQ4410_AI_InitChan(h, 0, channels - 1, 0, 0) != 0 ||
        DQ4410_AI_CfgTiming(h, 0, 250000.0 / channels, 1, 0) != 0) {
        DQ4410_DeviceClose(h);
        return r;
    }
    const unsigned w = 65536 / channels;  // scans per read
    std::vector<unsigned> buf(size_t(w) * channels);
    uint64_t scan = 0;
    DQ4410_AI_Start(h);
    const double t0 = Now(), c0 = SelfCpu();
    double t = t0;
    while (t - t0 < seconds) {
        unsigned got = 0;
        const int32_t rc = DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 10.0);
        if (rc == -20045) ++r.overruns;
        if (rc != 0 && rc != -20045) break;
        for (unsigned s = 0; s < got; ++s, ++scan)
            for (unsigned c = 0; c < channels; ++c)
                if (buf[size_t(s) * channels + c] != ((scan + c * 512u) & 0x1FFF)) ++r.bad;
        t = Now();
    }
    const double cpu = SelfCpu() - c0;
    DQ4410_AI_Stop(h);
    DQ4410_DeviceClose(h);
    r.samplesPerSecond = double(scan) * channels / (t - t0);
    r.cpuShare = cpu / (t - t0);
    r.seconds = t - t0;
    r.ok = true;
    return r;
}

}  // namespace dq4410::bench
