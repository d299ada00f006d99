// The stream of bench_ai_stream through both backends, 16 channels: once
// through the simulator's sockets, once through libusb against the same card
// on an emulated USB bus (dq4410-usbsim, umockdev). First with the card as
// fast as the host reads (`--fast`): samples/s delivered beside the 250 000
// samples/s the card's clock gives at most; then paced at that rate: whether
// the stream keeps up without a gap, and what it costs. Each line gives the
// reader's CPU share; the reader runs in its own process, apart from the
// emulated bus, so that share is the library's and libusb's alone.
//
//   bench_ai_stream_usb [seconds per run, default 3]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dq4410.h"
#include "sim_fixture.h"
#include "machine_load.h"
#include "own_program.h"
#include "stream_run.h"

namespace {

constexpr double kCardRate = 250000.0;

void Report(const char* path, const dq4410::bench::StreamResult& r) {
    if (!r.ok) {
        std::printf("  %-34s could not run\n", path);
        return;
    }
    std::printf("  %-34s %7.2f M samples/s delivered   card clock 0.25 M samples/s   ratio %6.1f   "
                "samples wrong %llu   reader CPU %.2f %%\n",
                path, r.samplesPerSecond / 1e6, r.samplesPerSecond / kCardRate, (unsigned long long)r.bad,
                r.cpuShare * 100);
}

int Reader(const std::string& dir, double seconds, bool fast) {
    std::vector<std::string> args = {dq4410::test::simctlPath(), "--dir", dir, "set", "0"};
    for (int c = 0; c < 16; ++c) args.push_back("ai" + std::to_string(c) + "=counter");
    dq4410::test::runCommand(args);
    std::printf("16-channel continuous acquisition, %s, %.0f s per run (machine load: %s)\n",
                fast ? "card as fast as the host reads" : "card paced at 250 000 samples/s", seconds,
                dq4410::bench::MachineLoad().c_str());
    ::setenv("DQ4410_DEVICE_DIR", dir.c_str(), 1);
    ::setenv("DQ4410_BACKEND", "sim", 1);
    const dq4410::bench::StreamResult viaSocket = dq4410::bench::RunStream(16, seconds);
    Report("socket path (dq4410-simd):", viaSocket);
    ::setenv("DQ4410_BACKEND", "usb", 1);
    const dq4410::bench::StreamResult viaUsb = dq4410::bench::RunStream(16, seconds);
    Report("USB path (libusb, emulated card):", viaUsb);
    if (!fast) {
        const std::string dropped = dq4410::test::jsonValue(
            dq4410::test::runCommand({dq4410::test::simctlPath(), "--dir", dir, "state", "0"}).output,
            "samples_dropped");
        std::printf("RESULT paced: samples the card dropped for want of a read: %s (goal 0)\n",
                    dropped.c_str());
        return 0;
    }
    const double ratio = viaUsb.samplesPerSecond / kCardRate;
    std::printf(
        "RESULT USB path keeps %.1f x the card's 250 000 samples/s (goal >= 1.0, no sample wrong) -> %s\n",
        ratio, viaUsb.ok && ratio >= 1.0 && viaUsb.bad == 0 ? "met" : "NOT met");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--reader")
        return Reader(argv[2], std::atof(argv[3]), std::string(argv[4]) == "fast");
    const std::string seconds = argc > 1 ? argv[1] : "3";
    char tmpl[] = "/tmp/dq4410-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string self = dq4410::bench::OwnProgramPath();
    if (self.empty()) return 1;
    int rc = 0;
    for (const char* pace : {"fast", "paced"}) {
        std::vector<std::string> argv = {DQ4410_USBSIM_PATH, "--dir", dir, "--cards", "1"};
        if (std::string(pace) == "fast") argv.push_back("--fast");
        for (const std::string& a : std::vector<std::string>{"--", self, "--reader", dir, seconds, pace})
            argv.push_back(a);
        const dq4410::test::CommandResult r = dq4410::test::runCommand(argv);
        std::fputs(r.output.c_str(), stdout);
        if (r.exitCode != 0) rc = r.exitCode;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
