// 16 channels at 15 625 Hz each (the card's 250 000 samples/s) through the
// card service: an emulated USB card (dq4410-usbsim, umockdev) with dq4410d in
// front of it on a directory of its own, and a reader that reaches the card
// through the service's node only, as programs beside the system service do.
//
// Paced at the card's clock: the reader through the service and the same
// reader on a simulated card's sockets (dq4410-simd) run side by side, so
// both see the same load on the machine. Every sample is checked against the
// counter signal. Printed: samples lost, the two readers' CPU and their
// ratio, the service's own CPU in % of one core. Then with the card as fast
// as the host reads (`--fast`): samples/s delivered through the service
// beside the card's 250 000.
//
//   bench_ai_stream_service [--seconds N | N]   seconds of the paced run,
//                                               default $DQ4410_BENCH_SECONDS, else 60
//
// The service runs under umockdev's preload library, which passes every
// USB request to the emulated bus over a socket: its CPU figure holds that
// emulation's cost too, more than a real card's usbfs requests take.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dq4410.h"
#include "machine_load.h"
#include "own_program.h"
#include "sim_fixture.h"
#include "stream_run.h"

extern char** environ;

namespace {

constexpr double kCardRate = 250000.0;
constexpr unsigned kChannels = 16;
// The unpaced run: long enough for a steady rate, short beside the paced one.
constexpr double kFastSecondsMax = 5.0;

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

void SetCounter(const std::string& dir) {
    std::vector<std::string> set = {dq4410::test::simctlPath(), "--dir", dir, "set", "0"};
    for (unsigned c = 0; c < kChannels; ++c) set.push_back("ai" + std::to_string(c) + "=counter");
    dq4410::test::runCommand(set);
}

std::string CardState(const std::string& dir, const char* key) {
    return dq4410::test::jsonValue(
        dq4410::test::runCommand({dq4410::test::simctlPath(), "--dir", dir, "state", "0"}).output, key);
}

// ---- the reader (a process of its own) -------------------------------------

// The unpaced stream: the card as fast as the host reads, the service
// draining it into its buffer at that pace too. A reader that falls behind
// for longer than that buffer lasts (some 50 ms at such rates, on a busy
// machine) loses samples, and is told: -20045, for the rest of the run. The
// reader then starts a fresh run, so every sample it counts stays checked;
// the restarts' time counts against the rate.
dq4410::bench::StreamResult RunUnpaced(double seconds) {
    using dq4410::bench::Now;
    dq4410::bench::StreamResult r;
    HANDLE h = DQ4410_INVALID_HANDLE;
    if (DQ4410_DeviceOpen(0, &h) != 0) return r;
    if (DQ4410_AI_InitChan(h, 0, kChannels - 1, 0, 0) != 0 ||
        DQ4410_AI_CfgTiming(h, 0, kCardRate / kChannels, 1, 0) != 0) {
        DQ4410_DeviceClose(h);
        return r;
    }
    const unsigned w = 65536 / kChannels;  // scans per read
    std::vector<unsigned> buf(size_t(w) * kChannels);
    uint64_t samples = 0;
    bool failed = false;
    const double t0 = Now(), c0 = dq4410::bench::SelfCpu();
    double t = t0;
    while (!failed && t - t0 < seconds) {
        if (DQ4410_AI_Start(h) != 0) {
            failed = true;
            break;
        }
        for (uint64_t scan = 0; t - t0 < seconds;) {
            unsigned got = 0;
            const int32_t rc = DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 10.0);
            t = Now();
            if (rc == -20045) {
                ++r.overruns;  // the run restarts
                break;
            }
            if (rc != 0) {
                failed = true;
                break;
            }
            for (unsigned s = 0; s < got; ++s, ++scan)
                for (unsigned c = 0; c < kChannels; ++c)
                    if (buf[size_t(s) * kChannels + c] != ((scan + c * 512u) & 0x1FFF)) ++r.bad;
            samples += uint64_t(got) * kChannels;
        }
        DQ4410_AI_Stop(h);
        t = Now();
    }
    const double cpu = dq4410::bench::SelfCpu() - c0;
    DQ4410_DeviceClose(h);
    r.samplesPerSecond = double(samples) / (t - t0);
    r.cpuShare = cpu / (t - t0);
    r.seconds = t - t0;
    r.ok = !failed;
    return r;
}

// One stream as a line the host reads back.
int Reader(const std::string& dir, const std::string& backend, double seconds) {
    ::setenv("DQ4410_DEVICE_DIR", dir.c_str(), 1);
    // The service's cards are USB cards to the library: "any" and "unpaced"
    // leave the choice open.
    if (backend == "any" || backend == "unpaced") ::unsetenv("DQ4410_BACKEND");
    else ::setenv("DQ4410_BACKEND", backend.c_str(), 1);
    const dq4410::bench::StreamResult r = backend == "unpaced"
                                              ? RunUnpaced(seconds)
                                              : dq4410::bench::RunStream(kChannels, seconds);
    std::printf("%d %.1f %llu %llu %.6f %.3f\n", r.ok ? 1 : 0, r.samplesPerSecond,
                (unsigned long long)r.bad, (unsigned long long)r.overruns, r.cpuShare, r.seconds);
    return r.ok ? 0 : 1;
}

struct Run {
    bool ok = false;
    double rate = 0;
    unsigned long long bad = 0, overruns = 0;
    double cpu = 0, seconds = 0;
    std::string output;
};

Run ReadRun(const std::string& self, const std::string& dir, const std::string& backend, double seconds) {
    Run run;
    const auto r = dq4410::test::runCommand({self, "--reader", dir, backend, std::to_string(seconds)});
    run.output = r.output;
    std::istringstream in(r.output);
    int ok = 0;
    if (in >> ok >> run.rate >> run.bad >> run.overruns >> run.cpu >> run.seconds)
        run.ok = ok == 1 && r.exitCode == 0;
    return run;
}

// Every sample there and right: the whole time, none wrong (a scan missing
// shifts every one after it), no overrun told.
bool Complete(const Run& r, double seconds) {
    return r.ok && r.bad == 0 && r.overruns == 0 && r.seconds >= seconds;
}

void PrintRun(const char* path, const Run& r) {
    if (!r.ok) {
        std::printf("  %-30s could not run: %s\n", path, r.output.c_str());
        return;
    }
    std::printf(
        "  %-30s %9.0f samples/s for %.1f s, %llu wrong, %llu overruns, reader CPU %.2f %% of a core\n",
        path, r.rate, r.seconds, r.bad, r.overruns, r.cpu * 100);
}

// ---- the host, on the emulated bus ---------------------------------------------

pid_t StartService(const std::string& serviceDir) {
    std::vector<std::string> argv = {DQ4410_SERVICE_PATH, "--dir", serviceDir};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t service = -1;
    if (::posix_spawn(&service, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    const bool served = dq4410::test::eventually(
        [&] {
            struct stat st {};
            return ::stat((serviceDir + "/card0.usb").c_str(), &st) == 0;
        },
        std::chrono::seconds(30));
    if (!served) {
        ::kill(service, SIGTERM);
        ::waitpid(service, nullptr, 0);
        return -1;
    }
    return service;
}

// The service ends on SIGTERM; one that does not within 20 s is reported and killed.
bool StopService(pid_t service) {
    ::kill(service, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        const pid_t done = ::waitpid(service, &status, WNOHANG);
        if (done == service) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("  dq4410d did not end within 20 s of SIGTERM\n");
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    return false;
}

// Starts dq4410d on the emulated card with the counter set; from here this
// process and the readers it starts see the service's cards only (any other
// card is a simulator of its own, off the emulated bus). -1 when the service
// did not serve the card.
pid_t ServeTheCard(const std::string& usbSimDir, const std::string& serviceDir) {
    SetCounter(usbSimDir);
    const pid_t service = StartService(serviceDir);
    for (const char* var : {"LD_PRELOAD", "UMOCKDEV_DIR", "DQ4410_USB_IDS", "DQ4410_SERVICE_DIR"})
        ::unsetenv(var);
    if (service < 0) std::printf("  dq4410d did not serve the card\n");
    return service;
}

int PacedHost(const std::string& self, const std::string& usbSimDir, const std::string& serviceDir,
              double seconds) {
    const pid_t service = ServeTheCard(usbSimDir, serviceDir);
    if (service < 0) return 1;
    std::unique_ptr<dq4410::test::SimProcess> socketSim;
    try {
        socketSim = std::make_unique<dq4410::test::SimProcess>(1, false);
    } catch (const std::exception& e) {
        std::printf("  dq4410-simd did not start: %s\n", e.what());
        StopService(service);
        return 1;
    }
    SetCounter(socketSim->dir());

    std::printf("  before: %s\n", dq4410::bench::MachineLoad().c_str());
    std::fflush(stdout);
    const double c0 = dq4410::bench::ProcessCpu(service), t0 = dq4410::bench::Now();
    Run viaService, viaSocket;
    std::thread socketReader([&] { viaSocket = ReadRun(self, socketSim->dir(), "sim", seconds); });
    viaService = ReadRun(self, serviceDir, "any", seconds);
    const double serviceShare = (dq4410::bench::ProcessCpu(service) - c0) / (dq4410::bench::Now() - t0);
    socketReader.join();
    std::printf("  after:  %s\n", dq4410::bench::MachineLoad().c_str());
    const std::string dropped = CardState(usbSimDir, "samples_dropped");
    const bool stopped = StopService(service);

    PrintRun("socket path (dq4410-simd):", viaSocket);
    PrintRun("through the service:", viaService);
    const bool kept = Complete(viaService, seconds) && dropped == "0";
    std::printf(
        "RESULT samples lost through the service: %llu wrong, %llu overruns, %s dropped by the card, "
        "%.0f samples/s for %.1f s (goal 0 lost at 250 000 samples/s for %.0f s) -> %s\n",
        viaService.bad, viaService.overruns, dropped.empty() ? "?" : dropped.c_str(), viaService.rate,
        viaService.seconds, seconds, Verdict(kept));
    const double ratio = viaSocket.cpu > 0 ? viaService.cpu / viaSocket.cpu : 0;
    std::printf(
        "RESULT reader CPU through the service / on the sockets: %.2f %% / %.2f %% = %.2f (goal <= 1.5) "
        "-> %s\n",
        viaService.cpu * 100, viaSocket.cpu * 100, ratio,
        Verdict(viaSocket.ok && viaService.ok && ratio > 0 && ratio <= 1.5));
    std::printf("RESULT service CPU: %.2f %% of a core (goal < 3 %%) -> %s\n", serviceShare * 100,
                Verdict(viaService.ok && serviceShare >= 0 && serviceShare < 0.03));
    if (!Complete(viaSocket, seconds))
        std::printf("  the socket path itself lost samples or fell behind: the machine was too busy\n");
    return viaService.ok && viaSocket.ok && stopped ? 0 : 1;
}

int FastHost(const std::string& self, const std::string& usbSimDir, const std::string& serviceDir,
             double seconds) {
    const pid_t service = ServeTheCard(usbSimDir, serviceDir);
    if (service < 0) return 1;
    std::printf("  before: %s\n", dq4410::bench::MachineLoad().c_str());
    std::fflush(stdout);
    const Run viaService = ReadRun(self, serviceDir, "unpaced", seconds);
    std::printf("  after:  %s\n", dq4410::bench::MachineLoad().c_str());
    const bool stopped = StopService(service);
    if (!viaService.ok) {
        std::printf("  the reader could not run: %s\n", viaService.output.c_str());
        return 1;
    }
    const double ratio = viaService.rate / kCardRate;
    std::printf(
        "  through the service, unpaced: %.2f M samples/s checked for %.1f s, %llu wrong, reader CPU "
        "%.0f %% of a core\n",
        viaService.rate / 1e6, viaService.seconds, viaService.bad, viaService.cpu * 100);
    std::printf(
        "  runs restarted after -20045 (the reader fell behind the unpaced card for longer than the "
        "service's buffer lasts): %llu\n",
        viaService.overruns);
    std::printf(
        "RESULT unpaced through the service: %.2f M samples/s = %.1f x the card's 250 000 samples/s "
        "(goal >= 5.0, no sample wrong) -> %s\n",
        viaService.rate / 1e6, ratio,
        Verdict(ratio >= 5.0 && viaService.bad == 0 && viaService.seconds >= seconds));
    return stopped ? 0 : 1;
}

double SecondsFrom(int argc, char** argv) {
    std::string text;
    if (const char* env = std::getenv("DQ4410_BENCH_SECONDS")) text = env;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) text = argv[++i];
        else if (a.rfind("--seconds=", 0) == 0) text = a.substr(10);
        else text = a;
    }
    if (text.empty()) return 60.0;
    char* end = nullptr;
    const double s = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && s > 0 && s <= 24 * 3600 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--reader")
        return Reader(argv[2], argv[3], std::atof(argv[4]));
    if (argc >= 6 && std::string(argv[1]) == "--host") {
        const std::string self = argv[2];
        const double seconds = std::atof(argv[5]);
        if (argc >= 7 && std::string(argv[6]) == "fast") return FastHost(self, argv[3], argv[4], seconds);
        return PacedHost(self, argv[3], argv[4], seconds);
    }
    const double seconds = SecondsFrom(argc, argv);
    if (seconds <= 0) {
        std::fprintf(stderr,
                     "usage: bench_ai_stream_service [--seconds N | N] (default $DQ4410_BENCH_SECONDS, "
                     "else 60)\n");
        return 2;
    }
    const std::string self = dq4410::bench::OwnProgramPath();
    if (self.empty()) return 1;
    const double fastSeconds = std::min(seconds, kFastSecondsMax);
    int rc = 0;
    for (const bool fast : {false, true}) {
        if (fast) {
            std::printf(
                "16 channels through the card service (dq4410d), the card as fast as the host reads, "
                "%.0f s\n",
                fastSeconds);
        } else {
            std::printf(
                "16 channels x 15 625 Hz through the card service (dq4410d) beside the socket path, "
                "%.0f s\n",
                seconds);
        }
        std::fflush(stdout);
        char simTmpl[] = "/tmp/dq4410-bench-XXXXXX";
        char serviceTmpl[] = "/tmp/dq4410-bench-svc-XXXXXX";
        if (!::mkdtemp(simTmpl) || !::mkdtemp(serviceTmpl)) return 1;
        std::vector<std::string> args = {DQ4410_USBSIM_PATH, "--dir", simTmpl, "--cards", "1"};
        if (fast) args.push_back("--fast");
        for (const std::string& a :
             {std::string("--"), std::string(self), std::string("--host"), std::string(self),
              std::string(simTmpl), std::string(serviceTmpl), std::to_string(fast ? fastSeconds : seconds),
              std::string(fast ? "fast" : "paced")})
            args.push_back(a);
        const dq4410::test::CommandResult r = dq4410::test::runCommand(args);
        // The emulated bus's own lines ("ready", the service's "serving ...") are left out.
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            if (line == "ready" || line.rfind("dq4410d: serving", 0) == 0) continue;
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
        if (r.exitCode != 0) rc = 1;
        std::error_code ec;
        std::filesystem::remove_all(simTmpl, ec);
        std::filesystem::remove_all(serviceTmpl, ec);
    }
    return rc;
}
