// Continuous acquisition through the exports against `dq4410-simd --fast`
// (the card as fast as the host reads): samples/s delivered to the caller at
// 1 and 16 channels, beside 26.6 million samples/s, the payload limit of a
// USB 2.0 high-speed bulk pipe. Goals: at least 1.0 of it with 16 channels,
// 0.5 with one.
// Every sample is checked against the counter signal.
//
//   bench_ai_stream [seconds per run, default 3]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dq4410.h"
#include "sim_fixture.h"
#include "stream_run.h"

using dq4410::bench::RunStream;
using dq4410::bench::StreamResult;

namespace {

constexpr double kUsbPayload = 26.6e6;

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    dq4410::test::SimProcess sim(1, true);
    {
        std::vector<std::string> args = {dq4410::test::simctlPath(), "--dir", sim.dir(), "set", "0"};
        for (int c = 0; c < 16; ++c) args.push_back("ai" + std::to_string(c) + "=counter");
        dq4410::test::runCommand(args);
    }
    std::printf("Continuous acquisition against dq4410-simd --fast, %.0f s per run\n", seconds);
    bool met = true;
    for (unsigned channels : {1u, 16u}) {
        const StreamResult r = RunStream(channels, seconds);
        if (!r.ok) {
            std::printf("  %2u channels: could not run\n", channels);
            met = false;
            continue;
        }
        const double ratio = r.samplesPerSecond / kUsbPayload;
        // 16 channels: the whole payload; one channel: half of it.
        const double goal = channels == 16 ? 1.0 : 0.5;
        std::printf("  %2u channels: %6.2f M samples/s delivered   USB 2.0 bulk payload %.1f M samples/s   "
                    "ratio %.2f (goal >= %.1f)   samples wrong %llu   reader CPU %.0f %%\n",
                    channels, r.samplesPerSecond / 1e6, kUsbPayload / 1e6, ratio, goal,
                    (unsigned long long)r.bad, r.cpuShare * 100);
        std::printf("RESULT %2u-channel ratio %.2f (goal >= %.2f) -> %s\n", channels, ratio, goal,
                    ratio >= goal && r.bad == 0 ? "met" : "NOT met");
        met = met && ratio >= goal && r.bad == 0;
    }
    return 0;
}
