// A reading program for the test of a process that is stopped while the card
// streams. Acquires the counter signal of channel 0 of card 0 (in
// $DQ4410_DEVICE_DIR) continuously at RATE scans/s for SECONDS, reading as
// fast as it can, prints "started" once the run is going, and at the end one
// line: "gaps G overflow O scans N" (G: places where the counter skipped;
// O: 1 when any read answered DQ4410_ERR_AI_OVERFLOW).
//
//   ai_stream_helper RATE SECONDS
//
// With "single SCANS": one single-shot read (no time-out) of SCANS scans of
// the counter signal on channels 0..15 at the default clock, after
// "started"; then "rc R scans N gaps G" (G: places in channel 0 where the
// counter skipped).
//
//   ai_stream_helper single SCANS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dq4410.h"

namespace {

int SingleRead(unsigned scans) {
    constexpr unsigned n = 16;
    HANDLE h = DQ4410_INVALID_HANDLE;
    if (DQ4410_DeviceOpen(0, &h) != 0 || DQ4410_AI_InitChan(h, 0, n - 1, 0, 0) != 0) {
        std::printf("cannot start\n");
        return 1;
    }
    std::vector<unsigned> buf(size_t{n} * scans);
    std::printf("started\n");
    std::fflush(stdout);
    unsigned got = 0;
    const int32_t rc = DQ4410_AI_Read(h, scans, &got, buf.data(), unsigned(buf.size()), 1, 0.0);
    unsigned long long gaps = 0;
    for (unsigned s = 1; s < got; ++s)
        gaps += buf[size_t{s} * n] != ((buf[size_t{s - 1} * n] + 1) & 0x1FFF);
    DQ4410_DeviceClose(h);
    std::printf("rc %d scans %u gaps %llu\n", int(rc), got, gaps);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "single") return SingleRead(unsigned(std::atoi(argv[2])));
    if (argc != 3) return 2;
    const double rate = std::atof(argv[1]);
    const double seconds = std::atof(argv[2]);
    HANDLE h = DQ4410_INVALID_HANDLE;
    if (DQ4410_DeviceOpen(0, &h) != 0 || DQ4410_AI_InitChan(h, 0, 0, 0, 0) != 0 ||
        DQ4410_AI_CfgTiming(h, 0, rate, 1, 0) != 0 || DQ4410_AI_Start(h) != 0) {
        std::printf("cannot start\n");
        return 1;
    }
    std::printf("started\n");
    std::fflush(stdout);
    std::vector<unsigned> buf(4096);
    unsigned long long scans = 0, gaps = 0;
    int overflow = 0;
    unsigned expected = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) {
        unsigned got = 0;
        const int32_t rc = DQ4410_AI_Read(h, 4096, &got, buf.data(), 4096, 1, 5.0);
        if (rc == DQ4410_ERR_AI_OVERFLOW) overflow = 1;
        else if (rc != 0 && rc != DQ4410_ERR_TIMEOUT) {
            std::printf("read failed %d\n", int(rc));
            return 1;
        }
        for (unsigned i = 0; i < got; ++i) {
            // The counter signal: channel 0 rises by one each scan, mod 8192.
            if (scans != 0 && buf[i] != expected) ++gaps;
            expected = (buf[i] + 1) & 0x1FFF;
            ++scans;
        }
    }
    DQ4410_AI_Stop(h);
    DQ4410_DeviceClose(h);
    std::printf("gaps %llu overflow %d scans %llu\n", gaps, overflow, scans);
    return 0;
}
