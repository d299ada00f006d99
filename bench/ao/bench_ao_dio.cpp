// AO samples per second through one synchronous DQ4410_AO_Write of 100 000
// samples, and DQ4410_DIO_Read calls per second, against a private simulator.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "dq4410.h"
#include "machine_load.h"
#include "sim_fixture.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kSamples = 100000;
// Two 512-byte packets per sample at the USB 2.0 high-speed bulk limit.
constexpr double kReferenceSamplesPerSecond = 26000.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
    dq4410::test::SimProcess sim(1);
    HANDLE h = DQ4410_INVALID_HANDLE;
    if (DQ4410_DeviceOpen(0, &h) != 0 || DQ4410_AO_InitChan(h, 0, -10, 10) != 0) {
        std::fprintf(stderr, "cannot open the simulated card\n");
        return 1;
    }
    std::vector<double> volts(kSamples);
    for (unsigned i = 0; i < kSamples; ++i) volts[i] = -10.0 + 20.0 * (i % 4096) / 4095.0;

    std::printf("AO synchronous write of %u samples on one channel, against a private simulator "
                "(machine load: %s)\n",
                kSamples, dq4410::bench::MachineLoad().c_str());
    double best = 0.0;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = Clock::now();
        const int rc = DQ4410_AO_Write(h, 0, kSamples, 1, volts.data(), 0, 600.0);
        const double s = seconds(Clock::now() - t0);
        if (rc != 0) {
            std::fprintf(stderr, "DQ4410_AO_Write returned %d\n", rc);
            return 1;
        }
        const double rate = kSamples / s;
        std::printf("  run %d: %u samples in %.3f s = %.0f samples/s\n", run + 1, kSamples, s, rate);
        if (rate > best) best = rate;
    }
    const double ratio = best / kReferenceSamplesPerSecond;
    std::printf("AO synchronous write: %.0f samples/s (best of 3), ratio %.2f to %.0f samples/s "
                "(goal >= 1.0: %s; machine load after: %s)\n",
                best, ratio, kReferenceSamplesPerSecond, ratio >= 1.0 ? "met" : "NOT met",
                dq4410::bench::MachineLoad().c_str());

    // Bare 512-byte transfers on the output pipe one after the other, each
    // waiting for the card's answer before the next goes (a range word, which
    // changes nothing), two per sample: what the write would reach if every
    // packet were a round trip of its own.
    unsigned char packet[512] = {0x01, 0x04, 0x00, 0x08, 0x00};
    constexpr unsigned kRaw = 20000;
    const auto r0 = Clock::now();
    for (unsigned i = 0; i < kRaw; ++i) {
        unsigned moved = 0;
        if (BulkWrite(h, DQ4410_PIPE_OUT, packet, sizeof packet, &moved) != 1) {
            std::fprintf(stderr, "BulkWrite failed\n");
            return 1;
        }
    }
    const double ceiling = kRaw / seconds(Clock::now() - r0) / 2.0;
    std::printf("one packet per round trip: %.0f samples/s (bare transfers / 2); the AO write, whose "
                "packets go out ahead of the answers, reaches %.1f x that\n",
                ceiling, best / ceiling);

    unsigned char lines[16];
    unsigned calls = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(2)) {
        if (DQ4410_DIO_Read(h, 0, lines, 16) != 0) {
            std::fprintf(stderr, "DQ4410_DIO_Read failed\n");
            return 1;
        }
        ++calls;
    }
    const double perSecond = calls / seconds(Clock::now() - t0);
    // Morvik's DIO panel polls twice a second.
    std::printf("DIO read: %.0f calls/s (3 status packets each), reference 2 calls/s (panel poll): "
                "%.0fx\n",
                perSecond, perSecond / 2.0);
    DQ4410_DeviceClose(h);
    return 0;
}
