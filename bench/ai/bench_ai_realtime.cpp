// A real-time run: 16 channels at 250 000 samples/s in all with the counter
// signal on every channel, through the exports against a paced dq4410-simd.
// Reports samples lost or repeated (goal 0), overflows reported (goal 0), the
// simulator's dropped count (goal 0), and the CPU time of the reading process
// as a share of wall time (goal under 2 %), with the simulator's own beside it,
// and the process's resident memory and open descriptors after warm-up and at
// the end (goal: flat).
//
//   bench_ai_realtime [seconds, default 60]
//
// Longer than 60 s is a soak: the run is stopped and started again every 60 s
// (the start and stop paths are where threads, descriptors and memory could
// leak), with memory and descriptors printed at each restart.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "dq4410.h"
#include "sim_fixture.h"

using dq4410::bench::Now;
using dq4410::bench::OpenDescriptors;
using dq4410::bench::ProcessCpu;
using dq4410::bench::ResidentKiB;
using dq4410::bench::SelfCpu;

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    constexpr unsigned kChannels = 16;
    dq4410::test::SimProcess sim(1, false);
    {
        std::vector<std::string> args = {dq4410::test::simctlPath(), "--dir", sim.dir(), "set", "0"};
        for (unsigned c = 0; c < kChannels; ++c) args.push_back("ai" + std::to_string(c) + "=counter");
        dq4410::test::runCommand(args);
    }
    HANDLE h = DQ4410_INVALID_HANDLE;
    if (DQ4410_DeviceOpen(0, &h) != 0 || DQ4410_AI_InitChan(h, 0, kChannels - 1, 0, 0) != 0 ||
        DQ4410_AI_CfgTiming(h, 0, 250000.0 / kChannels, 1, 0) != 0) {
        std::printf("could not set up the card\n");
        return 1;
    }
    std::printf("Real-time run: %u channels x 15 625 samples/s (250 000 in all), counter signal, %.0f s\n",
                kChannels, seconds);
    const unsigned w = 2048;  // scans per read: about 131 ms
    const bool soak = seconds > 60.0;
    constexpr double kWarmUp = 5.0, kSoakPeriod = 60.0;
    long rss0 = -1, fds0 = -1;
    double nextRestart = kSoakPeriod;
    unsigned restarts = 0;
    std::vector<unsigned> buf(size_t(w) * kChannels);
    uint64_t scans = 0, lost = 0, repeated = 0, wrong = 0, overflows = 0, timeouts = 0;
    uint64_t expect = 0;  // the next scan's counter, unwrapped
    const double t0 = Now(), c0 = SelfCpu(), s0 = ProcessCpu(sim.pid());
    DQ4410_AI_Start(h);
    double t = t0;
    while (t - t0 < seconds) {
        unsigned got = 0;
        const int32_t rc = DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 5.0);
        if (rc == -20045) ++overflows;
        else if (rc == -20019) ++timeouts;
        else if (rc != 0) {
            std::printf("read failed: %d\n", rc);
            break;
        }
        for (unsigned s = 0; s < got; ++s) {
            const unsigned v0 = buf[size_t(s) * kChannels];
            const unsigned want = unsigned(expect & 0x1FFF);
            if (v0 != want) {
                // Forward jump: scans lost; backward (within half the cycle): repeated.
                const unsigned ahead = (v0 - want) & 0x1FFF;
                if (ahead < 4096) lost += ahead;
                else repeated += 8192 - ahead;
                expect += ahead < 4096 ? ahead : 0;
                if (ahead >= 4096) expect -= 8192 - ahead;
            }
            for (unsigned c = 1; c < kChannels; ++c)
                if (buf[size_t(s) * kChannels + c] != ((v0 + c * 512u) & 0x1FFF)) ++wrong;
            ++expect;
            ++scans;
        }
        t = Now();
        if (rss0 < 0 && t - t0 >= kWarmUp) {
            rss0 = ResidentKiB();
            fds0 = OpenDescriptors();
            std::printf("  after %.0f s: resident %ld KiB, %ld descriptors open\n", kWarmUp, rss0, fds0);
        }
        if (soak && t - t0 >= nextRestart && t - t0 < seconds) {
            // The card restarts its counter with the run.
            if (DQ4410_AI_Stop(h) != 0 || DQ4410_AI_Start(h) != 0) {
                std::printf("restart failed\n");
                break;
            }
            expect = 0;
            ++restarts;
            nextRestart += kSoakPeriod;
            std::printf("  %5.0f s: restart %u, resident %ld KiB, %ld descriptors open; so far "
                        "scans lost %llu, overflows %llu, simulator dropped %s\n",
                        t - t0, restarts, ResidentKiB(), OpenDescriptors(), (unsigned long long)lost,
                        (unsigned long long)overflows, sim.stateValue(0, "samples_dropped").c_str());
            std::fflush(stdout);
        }
    }
    const long rss1 = ResidentKiB(), fds1 = OpenDescriptors();
    const double wall = Now() - t0;
    const double cpu = SelfCpu() - c0;
    const double simCpu = ProcessCpu(sim.pid()) - s0;
    const std::string cardState = sim.state(0);
    DQ4410_AI_Stop(h);
    DQ4410_DeviceClose(h);
    const std::string dropped = sim.stateValue(0, "samples_dropped");

    const double rate = double(scans) * kChannels / wall;
    std::printf("  delivered %llu scans, %.0f samples/s (clock 250 000); the card sent %s samples, "
                "%s wait in its FIFO\n",
                (unsigned long long)scans, rate, dq4410::test::jsonValue(cardState, "samples_sent").c_str(),
                dq4410::test::jsonValue(cardState, "fifo").c_str());
    std::printf("  scans lost %llu, repeated %llu, misplaced samples %llu   (goal 0)\n",
                (unsigned long long)lost, (unsigned long long)repeated, (unsigned long long)wrong);
    std::printf("  overflows reported %llu   (goal 0); read time-outs %llu\n",
                (unsigned long long)overflows, (unsigned long long)timeouts);
    std::printf("  simulator dropped %s samples   (goal 0)\n", dropped.c_str());
    std::printf("  reading process CPU %.2f %% of wall time   (goal < 2 %%); simulator CPU %.2f %%\n",
                cpu / wall * 100, simCpu / wall * 100);
    std::printf("  resident memory %ld KiB after warm-up, %ld KiB at the end; descriptors %ld, %ld   "
                "(goal: flat, under 4 MiB growth and no descriptor more)\n",
                rss0, rss1, fds0, fds1);
    const bool flat = rss0 < 0 || (rss1 - rss0 < 4096 && fds1 <= fds0);
    const bool met = lost == 0 && repeated == 0 && wrong == 0 && overflows == 0 && dropped == "0" &&
                     cpu / wall < 0.02 && flat;
    std::printf("RESULT real-time run -> %s\n", met ? "met" : "NOT met");
    return 0;
}
