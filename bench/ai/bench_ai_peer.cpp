// The library's reader beside a peer, at the card's own rate: 250 000
// samples/s in all at 1, 4 and 16 channels. The reader is a program on the
// library (this one, started again with --reader) reading a paced
// dq4410-simd with the counter signal on every channel; every sample is
// checked and written to a file. The peer is `sigrok-cli -d demo` writing
// the same number of analog channels at the same rate to a WAV file. Both
// run at the same time, so a busy machine weighs on both alike.
//
// Measured: the CPU time each process spends in a window of the run (its
// process CPU-time clock: every thread's run time, those that ended within
// the window too, in nanoseconds), with start-up and shut-down left out on
// both sides. The simulated card is a process of its own and not counted
// (the peer's demo driver makes its samples in the peer's process). Goal:
// reader CPU <= 1.0 x the peer's at every channel count, with no sample lost
// (counter checked, no overflow, nothing dropped by the card).
//
//   bench_ai_peer [seconds measured per channel count, default 10] [channel counts, default 1 4 16]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "own_program.h"
#include "bench_util.h"
#include "dq4410.h"
#include "sim_fixture.h"

extern char** environ;

namespace {

constexpr double kTotalRate = 250000.0;
// Each side gets this long to start and settle before the window opens, and
// runs this long after it closes.
constexpr double kLeadSeconds = 1.5, kTailSeconds = 1.5;
// The reader asks for 100 ms of samples per call: the pace at which the
// peer's demo driver makes its samples and writes them out.
constexpr double kReadSeconds = 0.1;
// Runs the peer spoilt by ending early, per channel count, before it counts
// as not measured.
constexpr int kAttempts = 4;

// CPU time in seconds of a process, all its threads (those that ended
// included), from the kernel's own accounting; -1 when the process is gone.
double ProcessRunTime(pid_t pid) {
    clockid_t clock;
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return -1;
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Checks the codes a reader wrote against the counter signal: scan s holds
// counter + c * 512 on channel c. Adds to lost (scans skipped) and wrong.
void CheckCounterFile(const std::string& path, unsigned channels, uint64_t* lost, uint64_t* wrong) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint16_t> codes(size_t(65536) * channels);
    uint64_t expect = 0;  // the next scan's counter, unwrapped
    for (;;) {
        in.read(reinterpret_cast<char*>(codes.data()), std::streamsize(codes.size() * sizeof(uint16_t)));
        const size_t scans = size_t(in.gcount()) / sizeof(uint16_t) / channels;
        for (size_t s = 0; s < scans; ++s) {
            const unsigned v0 = codes[s * channels];
            const unsigned want = unsigned(expect & 0x1FFF);
            if (v0 != want) {
                // A forward jump is a gap; anything else is wrong data.
                const unsigned ahead = (v0 - want) & 0x1FFF;
                if (ahead < 4096) {
                    *lost += ahead;
                    expect += ahead;
                } else {
                    ++*wrong;
                }
            }
            for (unsigned c = 1; c < channels; ++c)
                if (codes[s * channels + c] != ((v0 + c * 512u) & 0x1FFF)) ++*wrong;
            ++expect;
        }
        if (scans == 0 || !in) break;
    }
}

// The reader: opens card 0, reads `seconds` of samples and writes their
// codes to `path`, as the peer writes its samples to its file; then (after
// the measured window) checks every sample of the file against the counter
// signal. Prints one line: "scans S lost L wrong W overflows O".
int Reader(unsigned channels, double seconds, const std::string& path) {
    HANDLE h = DQ4410_INVALID_HANDLE;
    if (DQ4410_DeviceOpen(0, &h) != 0 || DQ4410_AI_InitChan(h, 0, channels - 1, 0, 0) != 0 ||
        DQ4410_AI_CfgTiming(h, 0, kTotalRate / channels, 1, 0) != 0) {
        std::printf("could not set up the card\n");
        return 1;
    }
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return 1;
    const unsigned w = unsigned(kTotalRate * kReadSeconds / channels);
    std::vector<unsigned> buf(size_t(w) * channels);
    std::vector<uint16_t> codes(buf.size());
    uint64_t scans = 0, lost = 0, wrong = 0, overflows = 0;
    int failed = 0;
    DQ4410_AI_Start(h);
    const double t0 = dq4410::bench::Now();
    while (dq4410::bench::Now() - t0 < seconds) {
        unsigned got = 0;
        const int32_t rc = DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 5.0);
        if (rc == -20045) {
            ++overflows;
        } else if (rc != 0) {
            failed = rc;
            break;
        }
        scans += got;
        for (size_t i = 0; i < size_t(got) * channels; ++i) codes[i] = uint16_t(buf[i]);
        const size_t bytes = size_t(got) * channels * sizeof(uint16_t);
        if (::write(out, codes.data(), bytes) != ssize_t(bytes)) {
            failed = -1;
            break;
        }
    }
    DQ4410_AI_Stop(h);
    DQ4410_DeviceClose(h);
    ::close(out);
    CheckCounterFile(path, channels, &lost, &wrong);
    if (failed) std::printf("read failed: %d\n", failed);
    std::printf("scans %llu lost %llu wrong %llu overflows %llu\n", (unsigned long long)scans,
                (unsigned long long)lost, (unsigned long long)wrong, (unsigned long long)overflows);
    return failed ? 1 : 0;
}

// True while the process runs (it has not ended; it is not reaped here).
bool StillRunning(pid_t pid) {
    siginfo_t info{};
    return pid > 0 && ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// The program's path on PATH, or empty.
std::string OnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(pos, end - pos) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = end + 1;
    }
    return {};
}

// Starts argv with its standard output going to outFd (or nowhere when -1)
// and its standard error to the file errPath; the child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, int outFd, const std::string& errPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int WaitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string FileText(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Side {
    double cpu = -1;  // seconds in the window
    int exit = -1;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--reader")
        return Reader(unsigned(std::atoi(argv[2])), std::atof(argv[3]), argv[4]);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::string sigrok = OnPath("sigrok-cli");
    if (sigrok.empty()) {
        std::printf("sigrok-cli is not installed (./dev bench installs it)\n");
        std::printf("RESULT reader CPU against sigrok-cli -> NOT met (no peer)\n");
        return 0;
    }
    const std::string self = dq4410::bench::OwnProgramPath();
    if (self.empty()) return 1;
    char tmpl[] = "/tmp/dq4410-peer-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string out = tmpl;

    dq4410::test::SimProcess sim(1, false);
    {
        std::vector<std::string> args = {dq4410::test::simctlPath(), "--dir", sim.dir(), "set", "0"};
        for (unsigned c = 0; c < 16; ++c) args.push_back("ai" + std::to_string(c) + "=counter");
        dq4410::test::runCommand(args);
    }
    std::printf("Reader CPU beside sigrok-cli's demo driver writing WAV, 250 000 samples/s in all, "
                "%.0f s measured per channel count (both running at once)\n",
                seconds);
    bool met = true;
    std::vector<unsigned> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(unsigned(std::atoi(argv[i])));
    if (counts.empty()) counts = {1, 4, 16};
    // One side by side run; false when it could not be measured.
    auto measure = [&](unsigned channels, bool lastAttempt) -> bool {
        const double runSeconds = kLeadSeconds + seconds + kTailSeconds;
        const long perChannel = long(kTotalRate / channels);
        const std::string dropped0 = sim.stateValue(0, "samples_dropped");
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            std::printf("  %2u channels: no pipe for the reader's answer\n", channels);
            met = false;
            return true;
        }
        const pid_t reader = Spawn({self, "--reader", std::to_string(channels), std::to_string(runSeconds),
                                    out + "/reader.raw"},
                                   pipeFds[1], out + "/reader.err");
        ::close(pipeFds[1]);
        const pid_t peer = Spawn({sigrok, "-d",
                                  "demo:analog_channels=" + std::to_string(channels) + ":logic_channels=0",
                                  "--config", "samplerate=" + std::to_string(perChannel), "--samples",
                                  std::to_string(long(runSeconds * perChannel)), "-O", "wav", "-o",
                                  out + "/peer.wav"},
                                 -1, out + "/peer.err");
        Side r, p;
        const double simStart = ProcessRunTime(sim.pid());
        std::this_thread::sleep_for(std::chrono::duration<double>(kLeadSeconds));
        const double r0 = ProcessRunTime(reader), p0 = ProcessRunTime(peer);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double r1 = ProcessRunTime(reader), p1 = ProcessRunTime(peer);
        // Both must have run through the whole window.
        const bool bothRan = StillRunning(reader) && StillRunning(peer);
        const double simCpu = ProcessRunTime(sim.pid()) - simStart;
        if (r0 >= 0 && r1 >= 0) r.cpu = r1 - r0;
        if (p0 >= 0 && p1 >= 0) p.cpu = p1 - p0;
        std::string said;
        char text[256];
        ssize_t k;
        while ((k = ::read(pipeFds[0], text, sizeof text)) > 0 || (k < 0 && errno == EINTR)) {
            if (k > 0) said.append(text, size_t(k));
        }
        ::close(pipeFds[0]);
        if (reader > 0) r.exit = WaitExit(reader);
        if (peer > 0) p.exit = WaitExit(peer);
        const std::string dropped1 = sim.stateValue(0, "samples_dropped");
        const long droppedNow = std::atol(dropped1.c_str()) - std::atol(dropped0.c_str());

        unsigned long long scans = 0, lost = 0, wrong = 0, overflows = 0;
        const bool parsed = std::sscanf(said.c_str(), "scans %llu lost %llu wrong %llu overflows %llu",
                                        &scans, &lost, &wrong, &overflows) == 4;
        const bool clean = parsed && r.exit == 0 && lost == 0 && wrong == 0 && overflows == 0 &&
                           droppedNow == 0;
        // sigrok-cli 0.7.2 now and then aborts as it shuts down ("double free
        // or corruption"), after its file is written and after the window: its
        // figure stands, and the exit is shown.
        if (!bothRan || r.cpu < 0 || p.cpu <= 0) {
            std::printf("  %2u channels: could not measure (%sreader exit %d, peer exit %d) %s%s%s%s\n",
                        channels, bothRan ? "" : "a side ended before the window closed; ", r.exit, p.exit,
                        said.c_str(), FileText(out + "/reader.err").c_str(),
                        FileText(out + "/peer.err").c_str(), lastAttempt ? "" : "; once more");
            if (lastAttempt) met = false;
            return false;
        }
        const double ratio = r.cpu / p.cpu;
        std::printf("  %2u channels x %6ld samples/s: reader CPU %.3f %%, sigrok-cli %.3f %%, ratio %.2f "
                    "(goal <= 1.0); %llu scans, lost %llu, wrong %llu, overflows %llu, card dropped %ld; "
                    "simulator CPU %.2f %%%s\n",
                    channels, perChannel, r.cpu / seconds * 100, p.cpu / seconds * 100, ratio, scans, lost,
                    wrong, overflows, droppedNow, simCpu / seconds * 100,
                    p.exit != 0 ? ("; sigrok-cli exit " + std::to_string(p.exit) + " at its end").c_str()
                                : "");
        std::printf("RESULT %2u-channel reader CPU ratio %.2f (goal <= 1.00, 0 samples lost) -> %s\n",
                    channels, ratio, ratio <= 1.0 && clean ? "met" : "NOT met");
        met = met && ratio <= 1.0 && clean;
        return true;
    };
    for (unsigned channels : counts) {
        if (channels < 1 || channels > 16) continue;
        // sigrok-cli now and then ends before its time (it aborts with "double
        // free or corruption", in some runs twice in a row): such a run is made
        // again, up to kAttempts in all.
        for (int attempt = 1; attempt <= kAttempts && !measure(channels, attempt == kAttempts); ++attempt) {
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    std::printf("RESULT reader CPU against sigrok-cli at 1, 4 and 16 channels -> %s\n",
                met ? "met" : "NOT met");
    return 0;
}
