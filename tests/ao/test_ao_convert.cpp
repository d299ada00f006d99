// Range choice and volts-to-codes conversion, on the library's own pieces.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ao_ctrl/aochan.h"
#include "ao_ctrl/dac_pipeline.h"
#include "ao_ctrl/paced.h"

using namespace dq4410;

namespace {

// One row of the range table: the limits asked for, the expected status, and the expected range
// code. Error rows carry -1 as a filler that is not compared.
struct RangeCase {
    double lo, hi;
    int32_t rc;
    int32_t code;
};

// Rows sit on both sides of each boundary. For example, -5.1..1 no longer fits -5..5 and moves on
// to code 4, while -10.01..-10 just misses -10..10 and needs code 5. With both limits out of
// bounds, as in -11..11, the minimum is the one reported.
TEST(AOChooseRange, PicksTheFirstRuleThatApplies) {
    const RangeCase cases[] = {
        {0, 5, 0, 0},
        {0, 5.1, 0, 1},
        {0, 10.5, 0, 2},
        {-1, 1, 0, 3},
        {-5, 5, 0, 3},
        {-5.1, 1, 0, 4},
        {-1, 6, 0, 4},
        {-10.5, 0, 0, 5},
        {-1, 10.2, 0, 5},
        {-10.8, 10.8, 0, 5},
        {0, 10, 0, 1},
        {-10, 10, 0, 4},
        {0, 10.8, 0, 2},
        {-10.01, -10, 0, 5},
        {-7, -6, 0, 4},
        {0, 1e-9, 0, 0},
        {-1e-9, 0, 0, 3},
        // wholly below zero inside -5..0: the bipolar 5 V range holds it
        {-3, -1, 0, 3},
        {-5, -4.9, 0, 3},
        {-10.81, 0, DQ4410_ERR_AO_MIN, -1},
        {0, 10.81, DQ4410_ERR_AO_MAX, -1},
        {3, 3, DQ4410_ERR_AO_MIN_MAX, -1},
        {4, 3, DQ4410_ERR_AO_MIN_MAX, -1},
        {-11, 11, DQ4410_ERR_AO_MIN, -1},
    };
    for (const RangeCase& c : cases) {
        int32_t code = -1;
        EXPECT_EQ(ChooseRange(c.lo, c.hi, &code), c.rc) << c.lo << ".." << c.hi;
        if (c.rc == 0) {
            EXPECT_EQ(code, c.code) << c.lo << ".." << c.hi;
        }
    }
}

// Ordered comparisons with NaN are false, so a plain lo >= hi check would let these limits
// through. The output code must also keep its earlier value on refusal.
TEST(AOChooseRange, NaNLimitsAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    int32_t code = -1;
    EXPECT_EQ(ChooseRange(nan, 1.0, &code), DQ4410_ERR_AO_MIN_MAX);
    EXPECT_EQ(ChooseRange(0.0, nan, &code), DQ4410_ERR_AO_MIN_MAX);
    EXPECT_EQ(code, -1);
}

struct CodeCase {
    int32_t range;
    double volts;
    uint32_t code;
};

// The fraction is dropped, not rounded: 2.5 V in 0..5 gives 2.5 / 5 * 4095 = 2047.5, so 2047.
// Bipolar ranges are shifted first, so 0 V in -5..5 also gives 2047.
TEST(AOVoltsToCodes, CutsTowardZeroAndClampsToTheRange) {
    const CodeCase cases[] = {
        {0, 2.5, 2047}, {3, 0.0, 2047},  {0, 3.3, 2702},  {2, 10.8, 4095}, {0, 0.0, 0},   {0, 5.0, 4095},
        {0, 6.0, 4095}, {0, -1.0, 0},    {1, 10.0, 4095}, {1, 5.0, 2047},  {3, -5.0, 0},  {3, 5.0, 4095},
        {4, -10.0, 0},  {4, 10.0, 4095}, {4, 0.0, 2047},  {4, 12.0, 4095}, {5, -10.8, 0}, {5, 10.8, 4095},
        {5, 0.0, 2047}, {5, -20.0, 0},   {2, 0.0, 0},     {2, 11.0, 4095}, {0, 0.001, 0}, {0, 0.0013, 1},
    };
    for (const CodeCase& c : cases) {
        // Both start values are impossible results, so an output left unwritten shows up.
        uint32_t code = 0xDEAD, n = 99;
        ASSERT_EQ(VoltsToCodes(c.range, &c.volts, 1, &code, 1, &n), 0);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(code, c.code) << "range " << c.range << " volts " << c.volts;
    }
}

TEST(AOVoltsToCodes, ConvertsTheSmallerCountAndNothingForAnUnknownRange) {
    const std::vector<double> volts = {0.0, 1.0, 2.0, 3.0, 4.0};
    // 0xFFFF lies above the top code 4095, which marks the slots past the converted count as
    // untouched.
    std::vector<uint32_t> codes(5, 0xFFFF);
    uint32_t n = 0;
    ASSERT_EQ(VoltsToCodes(0, volts.data(), 5, codes.data(), 3, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(codes[2], 1638u);
    EXPECT_EQ(codes[3], 0xFFFFu);
    ASSERT_EQ(VoltsToCodes(0, volts.data(), 2, codes.data(), 5, &n), 0);
    EXPECT_EQ(n, 2u);
    // An unknown range still returns 0; only the count of 0 tells the caller that nothing was
    // converted.
    for (int32_t bad : {-1, 6, 100}) {
        std::vector<uint32_t> untouched(5, 7);
        ASSERT_EQ(VoltsToCodes(bad, volts.data(), 5, untouched.data(), 5, &n), 0);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(untouched[0], 7u);
    }
}

// Converting NaN to an integer is undefined in C++, so the result is pinned to 0 here.
// DQ4410_AO_Write refuses NaN samples itself.
TEST(AOVoltsToCodes, NonFiniteVoltsStayInsideTheCodeRange) {
    const double v[3] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()};
    uint32_t codes[3] = {};
    uint32_t n = 0;
    ASSERT_EQ(VoltsToCodes(4, v, 3, codes, 3, &n), 0);
    EXPECT_EQ(codes[0], 0u);
    EXPECT_EQ(codes[1], 4095u);
    EXPECT_EQ(codes[2], 0u);
}

// Samples kept on their way to the card: none on a near link (each run
// waits for its answers, as on a card of this host), else twice the round
// trip's worth of the rate, bounded.
TEST(AODacPipeline, SamplesAheadFollowTheRoundTrip) {
    struct Row {
        double roundTrip, rate;
        uint32_t samples;
    };
    const Row rows[] = {
        {0.0, 20000, 0},     // no round trip measured (USB)
        {0.0001, 20000, 0},  // a local socket
        {0.0049, 20000, 0},  // still near
        {0.005, 1000, 10},   // from kNearLinkSeconds on
        {0.02, 1000, 40},        {0.1, 1000, 200}, {0.2, 1000, 400}, {0.2, 20000, kMostSamplesAhead},
        {0.1, 0.5, 1},  // at least one
        {0.1, 0.0, 0},  // no rate
        {std::nan(""), 1000, 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(SamplesAhead(r.roundTrip, r.rate), r.samples)
            << r.roundTrip << " s at " << r.rate << "/s";
}

// The achieved rate: samples every 1 ms, each `lag` late. The lag every
// sample had (a link's round trip) does not slow the run; a first sample
// late alone does not make it faster than asked; lateness that grows does
// slow it.
TEST(AOPaceReport, TheLagEverySampleHadIsNoSlowerRate) {
    struct Row {
        const char* what;
        int64_t firstLateNs, lateNs, growNs;  // lateness of sample 0, of the others, added per sample
        double rate;
    };
    constexpr int64_t kMs = 1000000;
    const Row rows[] = {
        {"on time", 0, 0, 0, 1000.0},
        {"200 ms late, every one", 200 * kMs, 200 * kMs, 0, 1000.0},
        {"the first late alone", 50 * kMs, 0, 0, 1000.0},
        {"a round trip more every sample", 200 * kMs, 200 * kMs, 200 * kMs, 1000.0 / 201},
    };
    for (const Row& r : rows) {
        CPaceReport report;
        report.Begin(1000.0);
        for (int64_t i = 0; i < 1001; ++i) {
            const int64_t late = i == 0 ? r.firstLateNs : r.lateNs + r.growNs * i;
            report.Add(late, 5000 * kMs + i * kMs + late, false);
        }
        report.End();
        const PlayFigures f = report.Figures();
        EXPECT_NEAR(f.achievedRate, r.rate, r.rate * 1e-9) << r.what;
        EXPECT_LE(f.achievedRate, 1000.0 * (1 + 1e-12)) << r.what;
    }
}

}  // namespace
