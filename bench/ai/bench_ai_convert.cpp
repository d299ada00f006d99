// DQ4410_AI_ConvLsbToVolt: samples/s against copying the same 12 bytes per
// sample (4-byte word in, 8-byte double out) with memcpy. Goal: at least 0.5
// of memcpy, results bit-exact.
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "dq4410.h"

using dq4410::bench::Now;

namespace {

// Gives the reference value the library's result must equal bit for bit, so the order of
// operations counts: scale, divide by 8191, then shift. Regrouping the terms could change the last
// bit.
double Formula(unsigned range, unsigned word) {
    // Only the low 13 bits count: word 0xFFFF becomes 8191, which in range 0 gives 8191 * 10 /
    // 8191 - 5 = 5 V.
    const double code = double(word & 0x1FFF);
    switch (range) {
    case 0:
        return code * 10.0 / 8191.0 - 5.0;
    case 1:
        return code * 20.0 / 8191.0 - 10.0;
    case 2:
        return code * 5.0 / 8191.0 - 2.5;
    default:
        // One multiplication by about 10/8191; multiplying and dividing separately can round
        // differently.
        return code * 0.0012208521548040532;
    }
}

// Samples per second of fn over n samples in one timed round.
template <class F>
double Round(size_t n, F& fn) {
    int reps = 0;
    const double t0 = Now();
    double t = t0;
    // The body runs before the clock is tested, so reps is at least 1 and the elapsed time is
    // never zero in the division below.
    do {
        fn();
        ++reps;
        t = Now();
    } while (t - t0 < 0.05);
    return double(n) * reps / (t - t0);
}

// Best of rounds that alternate between the two, so both see the same load.
template <class A, class B>
std::pair<double, double> Rates(size_t n, A a, B b) {
    double bestA = 0, bestB = 0;
    for (int round = 0; round < 15; ++round) {
        // Keeps the fastest round, since interruptions can only slow one down.
        bestA = std::max(bestA, Round(n, a));
        bestB = std::max(bestB, Round(n, b));
    }
    return {bestA, bestB};
}

}  // namespace

int main() {
    std::printf("AI code-to-volt conversion vs memcpy of 12 bytes per sample\n");
    bool allExact = true;
    double worst = 1e9;
    // At 12 bytes per sample the two sizes move 192 KiB and 48 MiB a pass.
    for (size_t n : {size_t(16384), size_t(4) << 20}) {
        std::vector<unsigned> codes(n), codesCopy(n);
        std::vector<double> volts(n), voltsSrc(n, 1.0), voltsCopy(n);
        std::mt19937 rng(42);
        // Fills 16 bits, so the three above the code are often set and the masking is tested too.
        for (auto& c : codes) c = rng() & 0xFFFF;
        for (unsigned range = 0; range < 4; ++range) {
            unsigned done = 0;
            const auto [conv, copy] = Rates(
                n,
                [&] {
                    DQ4410_AI_ConvLsbToVolt(range, codes.data(), unsigned(n), volts.data(), unsigned(n),
                                            &done);
                },
                [&] {
                    std::memcpy(codesCopy.data(), codes.data(), n * sizeof(unsigned));
                    std::memcpy(voltsCopy.data(), voltsSrc.data(), n * sizeof(double));
                });
            DQ4410_AI_ConvLsbToVolt(range, codes.data(), unsigned(n), volts.data(), unsigned(n), &done);
            // A short count fails the check before any value is compared.
            bool exact = done == n;
            for (size_t i = 0; i < n && exact; ++i) {
                const double want = Formula(range, codes[i]);
                // Compares bytes because == would accept -0.0 for 0.0.
                exact = std::memcmp(&want, &volts[i], sizeof want) == 0;
            }
            const double ratio = conv / copy;
            worst = std::min(worst, ratio);
            allExact = allExact && exact;
            std::printf("  %8zu samples, range %u: %8.1f M samples/s   memcpy %8.1f M samples/s   "
                        "ratio %.2f (goal >= 0.5)   bit-exact: %s\n",
                        n, range, conv / 1e6, copy / 1e6, ratio, exact ? "yes" : "NO");
        }
    }
    std::printf("RESULT conversion/memcpy worst ratio %.2f (goal >= 0.50), bit-exact %s -> %s\n", worst,
                allExact ? "yes" : "NO", worst >= 0.5 && allExact ? "met" : "NOT met");
    // A missed speed goal is only printed; inexact results alone make the exit status 1.
    return allExact ? 0 : 1;
}
