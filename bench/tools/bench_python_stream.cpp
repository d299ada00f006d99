// The Python package streaming at full rate beside the library's C reader:
// one simulator with two cards, 16 channels × 15 625 samples/s of the counter
// signal on each; this process reads card 0 through the exports while a
// Python process (/usr/bin/python3, the dq4410 package) streams card 1, both
// for 60 s. Reports what each lost (goal 0) and each process's CPU time as a
// share of one core (goal: Python at most 3 × the C reader).
//
//   bench_python_stream [seconds, default 60]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "counter_check.h"
#include "dq4410.h"
#include "sim_fixture.h"

namespace {

constexpr unsigned kChannels = 16;
// Per channel: 16 x 15625 makes 250000 samples/s over all channels, equal to kMaxAggregateRate in
// aicfg.h.
constexpr double kRate = 15625.0;

// Filled by the reader thread alone and looked at by main only after the join, so it needs no
// lock.
struct CReader {
    dq4410::bench::CounterCheck check{kChannels};
    uint64_t overflows = 0, failures = 0;
    double cpu = 0, wall = 0;
};

// The C reader: the same loop as bench_ai_realtime, on card 0.
void ReadCard0(double seconds, CReader* r) {
    HANDLE h = DQ4410_INVALID_HANDLE;
    // The order matters, and || stops at the first call that fails: channels are set up before
    // timing, and timing before the start. On failure wall stays 0 and failures becomes 1, which
    // rules out a met result.
    if (DQ4410_DeviceOpen(0, &h) != 0 || DQ4410_AI_InitChan(h, 0, kChannels - 1, 1, 0) != 0 ||
        DQ4410_AI_CfgTiming(h, 0, kRate, 1, 0) != 0 || DQ4410_AI_Start(h) != 0) {
        r->failures = 1;
        return;
    }
    const unsigned w = 2048;
    std::vector<unsigned> buf(size_t(w) * kChannels);
    const uint64_t want = uint64_t(seconds * kRate);
    const double t0 = dq4410::bench::Now();
    // The loop ends on scans received, not on the clock, so a slow reader runs longer than
    // `seconds`. The last read may take the count past `want`.
    while (r->check.scans < want) {
        unsigned got = 0;
        const int32_t rc = DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 5.0);
        // Checked before the return code is looked at, so that scans delivered along with an error
        // code still count.
        r->check.Feed(buf.data(), got);
        // An overflow is counted and reading goes on, so the checker also sees the gap that
        // follows. -20019 is tolerated without being counted; any other error ends the loop.
        if (rc == -20045) ++r->overflows;
        else if (rc != 0 && rc != -20019) {
            ++r->failures;
            break;
        }
    }
    // Taken before the stop and close, so the share is measured against streaming time only.
    r->wall = dq4410::bench::Now() - t0;
    DQ4410_AI_Stop(h);
    DQ4410_DeviceClose(h);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    dq4410::test::SimProcess sim(2, false);
    for (const char* card : {"0", "1"}) {
        std::vector<std::string> set = {dq4410::test::simctlPath(), "--dir", sim.dir(), "set", card};
        for (unsigned c = 0; c < kChannels; ++c) set.push_back("ai" + std::to_string(c) + "=counter");
        dq4410::test::runCommand(set);
    }
    std::printf("Python stream beside the C reader: %u channels x 15 625 samples/s each, %.0f s\n",
                kChannels, seconds);
    std::fflush(stdout);

    // The Python reader, its answer on a pipe.
    int fds[2];
    if (pipe(fds) != 0) return 1;
    // Set before the spawn, because the child gets its environment from environ, and before the
    // reader thread exists, because setenv is not safe beside other threads that use the
    // environment.
    setenv("DQ4410_LIBRARY", DQ4410_LIBRARY_PATH, 1);
    setenv("PYTHONPATH", DQ4410_PYTHON_PACKAGE, 1);
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the write end of the pipe, so whatever the Python reader prints
    // arrives here as its answer.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const std::string secondsText = std::to_string(seconds);
    std::vector<std::string> args = {DQ4410_PYTHON, DQ4410_PYTHON_READER, "1", secondsText};
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t pid = -1;
    const double t0 = dq4410::bench::Now();
    const int spawned = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // This process must give up its own copy of the write end. While it is open, the read loop
    // below would never see the end of the pipe.
    close(fds[1]);
    if (spawned != 0) {
        std::printf("cannot start %s\n", argp[0]);
        return 1;
    }

    CReader c;
    std::thread reader(ReadCard0, seconds, &c);
    // Collected up to the end of the pipe before the child is waited for, so the child can't block
    // on a full pipe while this process waits for its exit.
    std::string answer;
    char buf[256];
    ssize_t k;
    while ((k = read(fds[0], buf, sizeof buf)) > 0) answer.append(buf, size_t(k));
    close(fds[0]);
    int status = 0;
    rusage pyUsage{};
    while (wait4(pid, &status, 0, &pyUsage) < 0 && errno == EINTR) {
    }
    const double pyWall = dq4410::bench::Now() - t0;
    // From here on the fields of `c` are final and may be read.
    reader.join();
    // The C reader's process is this one (its thread and the library's worker).
    const double cCpu = dq4410::bench::SelfCpu();
    const double pyCpu = double(pyUsage.ru_utime.tv_sec + pyUsage.ru_stime.tv_sec) +
                         double(pyUsage.ru_utime.tv_usec + pyUsage.ru_stime.tv_usec) * 1e-6;

    // Errors start at 1, so an empty or unreadable answer, which leaves these values untouched,
    // can't count as met.
    unsigned long long pyScans = 0, pyLost = 0, pyRepeated = 0, pyMisplaced = 0, pyErrors = 1;
    double pyStreamCpu = 0, pyStreamWall = 0;
    std::sscanf(answer.c_str(), "%llu %llu %llu %llu %llu %lf %lf", &pyScans, &pyLost, &pyRepeated,
                &pyMisplaced, &pyErrors, &pyStreamCpu, &pyStreamWall);
    const std::string dropped0 = sim.stateValue(0, "samples_dropped");
    const std::string dropped1 = sim.stateValue(1, "samples_dropped");
    // Zero when the C reader never got going, which avoids a division by zero.
    const double cShare = c.wall > 0 ? cCpu / c.wall : 0;
    // Python's own figures for its streaming phase are used here, so that interpreter start-up
    // does not weigh on the comparison. The share from start to end is printed separately.
    const double pyShare = pyStreamWall > 0 ? pyStreamCpu / pyStreamWall : 0;

    std::printf("  C reader:      %llu scans, lost %llu, repeated %llu, misplaced %llu, overflows %llu, "
                "simulator dropped %s   (goal 0)\n",
                (unsigned long long)c.check.scans, (unsigned long long)c.check.lost,
                (unsigned long long)c.check.repeated, (unsigned long long)c.check.misplaced,
                (unsigned long long)c.overflows, dropped0.c_str());
    std::printf("  Python stream: %llu scans, lost %llu, repeated %llu, misplaced %llu, errors %llu, "
                "simulator dropped %s   (goal 0)\n",
                pyScans, pyLost, pyRepeated, pyMisplaced, pyErrors, dropped1.c_str());
    std::printf(
        "  CPU of one core while streaming: C reader %.2f %%, Python %.2f %% (%.1f x; goal at most 3 x)\n",
        cShare * 100, pyShare * 100, cShare > 0 ? pyShare / cShare : 0.0);
    std::printf(
        "  the Python process from start to end, interpreter start-up and imports included: %.2f %%\n",
        pyCpu / pyWall * 100);
    // Both sides must be free of loss, and Python must reach the full count, 937500 scans for 60
    // s; more is accepted. The CPU goal is relative: with the C reader at 1 % of a core, Python
    // may use up to 3 %.
    const bool met = c.check.Clean() && c.failures == 0 && c.overflows == 0 && dropped0 == "0" &&
                     pyScans >= uint64_t(seconds * kRate) && pyLost == 0 && pyRepeated == 0 &&
                     pyMisplaced == 0 && pyErrors == 0 && dropped1 == "0" && pyShare <= 3 * cShare;
    std::printf("RESULT Python stream -> %s\n", met ? "met" : "NOT met");
    return 0;
}
