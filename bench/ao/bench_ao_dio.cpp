// AO samples per second through one synchronous DQ4410_AO_Write of 100 000
// samples (10 000 on the emulated bus), and DQ4410_DIO_Read calls per second, against a private simulator:
// once through its sockets, once (where the library has its USB backend)
// through libusb against the same card on an emulated USB bus
// (dq4410-usbsim, umockdev), each beside the goal. Then the same card over a
// link that delays every byte (a proxy, 20, 100 and 200 ms round trip): a
// synchronous write and 2 s of paced output at 1 000 samples/s.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "delay_proxy.h"
#include "dq4410.h"
#include "machine_load.h"
#include "own_program.h"
#include "sim_fixture.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kSamples = 100000;
// The emulated USB bus costs a few hundred microseconds per transfer of its
// own (every usbfs request goes through umockdev), so its path writes less.
constexpr unsigned kUsbSamples = 10000;
// Two 512-byte packets per sample at the USB 2.0 high-speed bulk limit.
constexpr double kReferenceSamplesPerSecond = 26000.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The best of three synchronous writes of `samples` on channel 0 of h, and
// beside it what one packet per round trip would reach on the same path.
// False when a call failed. judged: the path the goal is held to; the
// emulated bus is not, as umockdev's own cost per transfer bounds it far
// below what a real bus carries.
bool MeasureAO(HANDLE h, const char* path, unsigned samples, bool judged) {
    if (DQ4410_AO_InitChan(h, 0, -10, 10) != 0) {
        std::fprintf(stderr, "%s: AO_InitChan failed\n", path);
        return false;
    }
    std::vector<double> volts(samples);
    for (unsigned i = 0; i < samples; ++i) volts[i] = -10.0 + 20.0 * (i % 4096) / 4095.0;

    std::printf("AO synchronous write of %u samples on one channel, %s (machine load: %s)\n", samples, path,
                dq4410::bench::MachineLoad().c_str());
    double best = 0.0;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = Clock::now();
        const int rc = DQ4410_AO_Write(h, 0, samples, 1, volts.data(), 0, 600.0);
        const double s = seconds(Clock::now() - t0);
        if (rc != 0) {
            std::fprintf(stderr, "%s: DQ4410_AO_Write returned %d\n", path, rc);
            return false;
        }
        const double rate = samples / s;
        std::printf("  run %d: %u samples in %.3f s = %.0f samples/s\n", run + 1, samples, s, rate);
        if (rate > best) best = rate;
    }
    const double ratio = best / kReferenceSamplesPerSecond;
    std::printf("AO synchronous write, %s: %.0f samples/s (best of 3), ratio %.2f to %.0f samples/s "
                "(%s; machine load after: %s)\n",
                path, best, ratio, kReferenceSamplesPerSecond,
                !judged        ? "no goal: the emulated bus's own cost per transfer bounds it"
                : ratio >= 1.0 ? "goal >= 1.0: met"
                               : "goal >= 1.0: NOT met",
                dq4410::bench::MachineLoad().c_str());

    // Bare 512-byte transfers on the output pipe one after the other, each
    // waiting for the card's answer before the next goes (a range word, which
    // changes nothing), two per sample: what the write would reach if every
    // packet were a round trip of its own.
    unsigned char packet[512] = {0x01, 0x04, 0x00, 0x08, 0x00};
    const unsigned kRaw = samples / 5;
    const auto r0 = Clock::now();
    for (unsigned i = 0; i < kRaw; ++i) {
        unsigned moved = 0;
        if (BulkWrite(h, DQ4410_PIPE_OUT, packet, sizeof packet, &moved) != 1) {
            std::fprintf(stderr, "%s: BulkWrite failed\n", path);
            return false;
        }
    }
    const double ceiling = kRaw / seconds(Clock::now() - r0) / 2.0;
    std::printf("one packet per round trip, %s: %.0f samples/s (bare transfers / 2); the AO write, whose "
                "packets go out ahead of the answers, reaches %.1f x that\n",
                path, ceiling, best / ceiling);
    return true;
}

// The USB path, in a process of its own under the emulated bus.
int UsbWriter() {
    HANDLE h = DQ4410_INVALID_HANDLE;
    if (DQ4410_DeviceOpen(0, &h) != 0) {
        std::fprintf(stderr, "cannot open the emulated USB card\n");
        return 1;
    }
    const bool ok = MeasureAO(h, "USB path (libusb, emulated card)", kUsbSamples, false);
    DQ4410_DeviceClose(h);
    return ok ? 0 : 1;
}

int UsbPath() {
#ifdef DQ4410_USBSIM_PATH
    char tmpl[] = "/tmp/dq4410-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string self = dq4410::bench::OwnProgramPath();
    if (self.empty()) return 1;
    const dq4410::test::CommandResult r = dq4410::test::runCommand({DQ4410_USBSIM_PATH, "--dir", dir,
                                                                    "--cards", "1", "--", self,
                                                                    "--usb-writer"});
    std::fputs(r.output.c_str(), stdout);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return r.exitCode;
#else
    std::printf("USB path: not measured (the library is built without its USB backend)\n");
    return 0;
#endif
}

// DQ4410_DIO_Read calls per second on h.
int DioReads(HANDLE h) {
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
    return 0;
}

// Over a link of roundTripMs (DelayProxy, half of it each way) to the card
// of simDir: a synchronous write of 2 000 samples, in round trips beside
// one per 16 samples (what the output thread paid before its runs went out
// ahead of their answers), and paced output at 1 000 samples/s for 2 s.
bool DelayedLink(const std::string& simDir, unsigned roundTripMs) {
    constexpr unsigned kWrite = 2000;
    constexpr double kRate = 1000.0;
    constexpr unsigned kPaced = 2000;
    dq4410::test::DelayProxy link(simDir, roundTripMs / 2);
    dq4410::test::setTestVariable("DQ4410_DEVICE_DIR", link.dir());
    HANDLE h = DQ4410_INVALID_HANDLE;
    const bool opened = DQ4410_DeviceOpen(0, &h) == 0;
    dq4410::test::setTestVariable("DQ4410_DEVICE_DIR", simDir);
    if (!opened || DQ4410_AO_InitChan(h, 0, -10, 10) != 0) {
        std::fprintf(stderr, "%u ms link: cannot open the card\n", roundTripMs);
        return false;
    }
    std::vector<double> volts(kWrite);
    for (unsigned i = 0; i < kWrite; ++i) volts[i] = -10.0 + 20.0 * (i % 4096) / 4095.0;
    const auto t0 = Clock::now();
    const int rc = DQ4410_AO_Write(h, 0, kWrite, 1, volts.data(), 0, 600.0);
    const double s = seconds(Clock::now() - t0);
    const double trip = roundTripMs / 1000.0;
    std::printf("%3u ms round trip: AO write of %u samples in %.3f s = %.0f samples/s, %.1f round trips "
                "(%u at one per 16 samples)%s\n",
                roundTripMs, kWrite, s, kWrite / s, s / trip, kWrite / 16, rc == 0 ? "" : ", FAILED");
    double r[DQ4410_PLAY_REPORT_SIZE] = {};
    const bool played = DQ4410_AO_Play(h, 0, 100, volts.data(), kRate, kPaced) == 0 &&
                        DQ4410_AO_WaitDoneEvent(h, 0, 60000.0) == 0 &&
                        DQ4410_AO_GetPlayReport(h, 0, r, DQ4410_PLAY_REPORT_SIZE) == 0;
    std::printf(
        "%3u ms round trip: paced %.0f samples/s, %u samples: achieved %.3f samples/s (goal: within "
        "0.1 %%: %s), late by %.1f ms at p99, %.1f at worst (the round trip included)%s\n",
        roundTripMs, kRate, kPaced, r[DQ4410_PLAY_ACHIEVED_RATE],
        std::fabs(r[DQ4410_PLAY_ACHIEVED_RATE] / kRate - 1) <= 1e-3 ? "met" : "NOT met",
        r[DQ4410_PLAY_P99_LATE] * 1e3, r[DQ4410_PLAY_WORST_LATE] * 1e3, played ? "" : ", FAILED");
    DQ4410_DeviceClose(h);
    return rc == 0 && played;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--usb-writer") return UsbWriter();
    int rc = 0;
    {
        dq4410::test::SimProcess sim(1);
        HANDLE h = DQ4410_INVALID_HANDLE;
        if (DQ4410_DeviceOpen(0, &h) != 0) {
            std::fprintf(stderr, "cannot open the simulated card\n");
            return 1;
        }
        if (!MeasureAO(h, "socket path (dq4410-simd)", kSamples, true)) return 1;
        rc = DioReads(h);
        DQ4410_DeviceClose(h);
        std::printf("AO over a delaying link (machine load: %s)\n", dq4410::bench::MachineLoad().c_str());
        for (unsigned roundTripMs : {20u, 100u, 200u})
            if (!DelayedLink(sim.dir(), roundTripMs)) rc = 1;
    }
    std::fflush(stdout);
    const int usb = UsbPath();
    return rc != 0 ? rc : usb;
}
