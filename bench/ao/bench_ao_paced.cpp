// Host-paced AO output (DQ4410_AO_Play) on the socket path, against a
// private simulator: a sine at 100, 1 000 and 10 000 samples/s, each with
// its achieved rate and its lateness (how long after its deadline the card
// had each sample: worst, p99, mean) beside the goals. The 1 000 samples/s
// run lasts 10 s and its samples are checked against the card's packet log.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "dq4410.h"
#include "machine_load.h"
#include "sim_fixture.h"
#include "wire/protocol.h"

namespace {

// The rate comes within 0.1 % of the one asked for, and 99 % of the samples
// reach the card within a millisecond of their deadline.
constexpr double kRateGoal = 0.001;
constexpr double kP99Goal = 1e-3;

struct Run {
    double rate;
    double seconds;
    bool checkLog;
};

// The data codes the card received on AO channel ch, in order.
std::vector<uint32_t> CodesOn(dq4410::test::SimProcess& sim, unsigned ch) {
    std::vector<uint32_t> out;
    for (const std::string& line : sim.packets(0)) {
        if (line.rfind("1 01", 0) != 0 || line.size() < 12) continue;
        uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[i] = uint8_t(std::stoul(line.substr(4 + 2 * i, 2), nullptr, 16));
        const auto f = dq4410::wire::SplitDacWord(dq4410::wire::get32(b));
        if (f.select == DQ4410_DAC_SELECT_DATA && f.channel == ch)
            out.push_back(dq4410::wire::DacCodeOf(f.data));
    }
    return out;
}

bool Measure(HANDLE h, dq4410::test::SimProcess& sim, const Run& run) {
    // 10 Hz (100 samples a period at 1 000 samples/s), ±4 V in -5..5 V.
    const unsigned perPeriod = unsigned(run.rate / 10);
    std::vector<double> sine(perPeriod);
    for (unsigned i = 0; i < perPeriod; ++i) sine[i] = 4.0 * std::sin(2 * M_PI * i / perPeriod);
    const unsigned total = unsigned(run.rate * run.seconds);
    sim.simctl("clear", "0");
    const std::string loadBefore = dq4410::bench::MachineLoad();
    if (DQ4410_AO_Play(h, 0, perPeriod, sine.data(), run.rate, total) != 0) {
        std::fprintf(stderr, "DQ4410_AO_Play at %.0f samples/s failed\n", run.rate);
        return false;
    }
    if (DQ4410_AO_WaitDoneEvent(h, 0, (run.seconds + 30) * 1000) != 0) {
        std::fprintf(stderr, "the run at %.0f samples/s did not end\n", run.rate);
        return false;
    }
    double r[DQ4410_PLAY_REPORT_SIZE] = {};
    DQ4410_AO_GetPlayReport(h, 0, r, DQ4410_PLAY_REPORT_SIZE);
    const double rateError = std::fabs(r[DQ4410_PLAY_ACHIEVED_RATE] - run.rate) / run.rate;
    const bool rateMet = rateError <= kRateGoal, lateMet = r[DQ4410_PLAY_P99_LATE] <= kP99Goal;
    std::printf(
        "paced AO, socket path, %.0f samples/s for %.0f s (%.0f samples; machine load before: %s)\n",
        run.rate, run.seconds, r[DQ4410_PLAY_WRITTEN], loadBefore.c_str());
    std::printf("  achieved %.3f samples/s: off by %.4f %% (goal <= %.1f %%: %s)\n",
                r[DQ4410_PLAY_ACHIEVED_RATE], rateError * 100, kRateGoal * 100,
                rateMet ? "met" : "NOT met");
    std::printf("  lateness p99 %.3f ms (goal <= %.1f ms: %s), worst %.3f ms, mean %.3f ms; refused %.0f\n",
                r[DQ4410_PLAY_P99_LATE] * 1e3, kP99Goal * 1e3, lateMet ? "met" : "NOT met",
                r[DQ4410_PLAY_WORST_LATE] * 1e3, r[DQ4410_PLAY_MEAN_LATE] * 1e3, r[DQ4410_PLAY_REFUSED]);
    bool ok = r[DQ4410_PLAY_WRITTEN] == total && r[DQ4410_PLAY_REFUSED] == 0;
    if (run.checkLog) {
        // -5..5 V: (v + 5) * 409.5, cut toward zero.
        const std::vector<uint32_t> got = CodesOn(sim, 0);
        unsigned wrong = got.size() == total ? 0 : total;
        for (unsigned i = 0; i < got.size() && i < total; ++i)
            wrong += got[i] != uint32_t((sine[i % perPeriod] + 5.0) * 409.5);
        std::printf("  packet log: %zu samples on channel 0, %u not the sine's value (%s)\n", got.size(),
                    wrong, wrong == 0 ? "every sample right" : "WRONG");
        ok = ok && wrong == 0;
    }
    return ok;
}

}  // namespace

int main() {
    dq4410::test::SimProcess sim(1);
    HANDLE h = DQ4410_INVALID_HANDLE;
    if (DQ4410_DeviceOpen(0, &h) != 0 || DQ4410_AO_InitChan(h, 0, -5, 5) != 0) {
        std::fprintf(stderr, "cannot open and set up the simulated card\n");
        return 1;
    }
    double limit = 0;
    DQ4410_AO_GetPlayLimit(h, &limit);
    std::printf("paced AO limit of the socket path: %.0f samples/s (all channels together)\n", limit);
    bool ok = true;
    for (const Run& run : {Run{100, 5, false}, Run{1000, 10, true}, Run{10000, 5, false}})
        ok = Measure(h, sim, run) && ok;
    DQ4410_DeviceClose(h);
    return ok ? 0 : 1;
}
