// The output side seen through the input side of the same card, on every
// card backend:
// AO voltages read back on AI channels wired to them, and the trigger line
// following a digital output.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ao_test_util.h"

using namespace dq4410::test;

namespace {

class AOLoop : public CardFixture {};
// Reads back through single-shot AI reads (DQ4410_AI_Read without Start):
// three reads in a row, each a run of its own that starts and stops the card.
class AOLoopSingleShot : public CardFixture {};

TEST_P(AOLoopSingleShot, AVoltageWrittenOnAOReadsBackOnAnAIChannelWiredToIt) {
    // AI channels 4..7 carry AO channels 0..3.
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(sim->simctlResult("set", "0", "ai" + std::to_string(4 + k) + "=ao" + std::to_string(k))
                      .exitCode,
                  0);
        ASSERT_EQ(DQ4410_AO_InitChan(h, unsigned(k), -10, 10), 0);
    }
    ASSERT_EQ(DQ4410_AI_InitChan(h, 4, 7, 1 /* -10..+10 V */, 0), 0);
    const double aiStep = 20.0 / 8192;
    const double aoStep = 20.0 / 4095;
    const double sets[][4] = {{-7.5, -1.234, 0.0, 3.3}, {9.9, 5.0, -9.9, 0.01}, {-7.5, -1.25, 0.0, 6.0}};
    for (const auto& volts : sets) {
        for (int k = 0; k < 4; ++k) ASSERT_EQ(DQ4410_AO_Write(h, k, 1, 1, &volts[k], 0, 30.0), 0);
        const unsigned scans = 8;
        std::vector<unsigned> codes(scans * 4);
        unsigned got = 0;
        ASSERT_EQ(DQ4410_AI_Read(h, scans, &got, codes.data(), unsigned(codes.size()), 1, 30.0), 0);
        ASSERT_EQ(got, scans);
        std::vector<double> read(codes.size());
        unsigned converted = 0;
        ASSERT_EQ(DQ4410_AI_ConvLsbToVolt(1, codes.data(), unsigned(codes.size()), read.data(),
                                          unsigned(read.size()), &converted),
                  0);
        ASSERT_EQ(converted, codes.size());
        const std::string ao = sim->stateValue(0, "ao");
        for (int k = 0; k < 4; ++k) {
            // What the DAC puts out, as the card reports it.
            size_t at = 0;
            for (int i = 0; i <= k; ++i) at = ao.find("\"volts\":", at) + 8;
            const double out = std::stod(ao.substr(at));
            EXPECT_NEAR(out, volts[k], aoStep) << "AO " << k;
            for (unsigned s = 0; s < scans; ++s) {
                EXPECT_NEAR(read[s * 4 + k], out, aiStep) << "AO " << k << " scan " << s;
                // One DAC step plus one ADC step from what was asked.
                EXPECT_NEAR(read[s * 4 + k], volts[k], aoStep + aiStep) << "AO " << k << " scan " << s;
            }
        }
    }
}

TEST_P(AOLoop, TheTriggerLineFollowsADigitalOutput) {
    ASSERT_EQ(sim->simctlResult("set", "0", "trigger=do2").exitCode, 0);
    std::vector<uint8_t> lines(16, 0);
    ASSERT_EQ(DQ4410_DIO_Write(h, 1, lines.data(), 16), 0);
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 2000.0, 1, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgDigAreaTrig(h, 0, 1), 0);  // stream while the line is high
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    std::vector<unsigned> buf(256);
    unsigned got = 99;
    EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf.data(), 256, 1, 0.5), DQ4410_ERR_TIMEOUT);
    EXPECT_EQ(got, 0u);
    lines[2] = 1;
    ASSERT_EQ(DQ4410_DIO_Write(h, 1, lines.data(), 16), 0);
    EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf.data(), 256, 1, 30.0), 0);
    EXPECT_EQ(got, 256u);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

DQ4410_CARD_TESTS(AOLoop, kAnyBackend);
DQ4410_CARD_TESTS(AOLoopSingleShot, kAnyBackend);

}  // namespace
