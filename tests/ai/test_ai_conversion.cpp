// DQ4410_AI_ConvLsbToVolt: the fixed linear mapping of 13-bit codes to volts,
// bit-exact for every code of every range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dq4410.h"

namespace {

// The formulas, evaluated in the order that defines the result.
double Reference(unsigned range, unsigned word) {
    // Volatile makes each intermediate a stored 64-bit double, so wider registers or a fused
    // multiply-subtract cannot change the rounding that the bit comparison depends on.
    volatile double code = double(word & 0x1FFF);
    switch (range) {
    case 0: {
        // Multiplying before dividing keeps the top code exact: 8191 * 10 / 8191 is 10, and 10 - 5
        // gives 5.0. Scaling by a rounded 10 / 8191 could differ in the last bit.
        volatile double a = code * 10.0;
        volatile double b = a / 8191.0;
        return b - 5.0;
    }
    case 1: {
        volatile double a = code * 20.0;
        volatile double b = a / 8191.0;
        return b - 10.0;
    }
    case 2: {
        volatile double a = code * 5.0;
        volatile double b = a / 8191.0;
        return b - 2.5;
    }
    default:
        return code * 0.0012208521548040532;
    }
}

// Unlike ==, this tells -0.0 from 0.0, and it accepts no rounding difference.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(AIConversion, EveryCodeOfEveryRangeIsBitExact) {
    std::vector<unsigned> codes(8192);
    for (unsigned c = 0; c < 8192; ++c) codes[c] = c;
    for (unsigned range = 0; range < 4; ++range) {
        // -99 lies outside the span of all four ranges, so an element left unwritten fails the
        // comparison.
        std::vector<double> volts(8192, -99.0);
        unsigned converted = 0;
        ASSERT_EQ(DQ4410_AI_ConvLsbToVolt(range, codes.data(), 8192, volts.data(), 8192, &converted), 0);
        ASSERT_EQ(converted, 8192u);
        for (unsigned c = 0; c < 8192; ++c)
            ASSERT_TRUE(SameBits(volts[c], Reference(range, c))) << "range " << range << " code " << c;
    }
}

struct Case {
    unsigned range;
    unsigned word;
    double volts;
    double tolerance;  // 0: exactly this double
};

TEST(AIConversion, TableOfKnownValues) {
    // With 8191 steps no code of range 0 gives 0 V: 4095 yields 40950 / 8191 - 5 = -0.00061 and
    // 4096 the same distance above zero.
    const Case cases[] = {
        {0, 0, -5.0, 0},
        {0, 8191, 5.0, 0},
        {0, 4095, -0.000610426, 1e-9},
        {0, 4096, 0.000610426, 1e-9},
        {1, 0, -10.0, 0},
        {1, 1, -9.9975583, 1e-7},
        {1, 8191, 10.0, 0},
        {2, 0, -2.5, 0},
        {2, 8191, 2.5, 0},
        {3, 0, 0.0, 0},
        {3, 1, 0.0012208521548040532, 0},
        {3, 8191, 10.0, 0},
        // Only the low 13 bits count.
        {0, 0xFFFF, 5.0, 0},
        {0, 0x2000, -5.0, 0},
        {1, 0xFFFFE001u, -9.9975583, 1e-7},
    };
    for (const Case& c : cases) {
        double v = -123.0;
        unsigned converted = 0;
        ASSERT_EQ(DQ4410_AI_ConvLsbToVolt(c.range, &c.word, 1, &v, 1, &converted), 0);
        EXPECT_EQ(converted, 1u);
        // Rows with a rounded decimal need a tolerance; a zero tolerance selects the bit
        // comparison.
        if (c.tolerance == 0) EXPECT_TRUE(SameBits(v, c.volts)) << c.range << "/" << c.word << ": " << v;
        else EXPECT_NEAR(v, c.volts, c.tolerance) << c.range << "/" << c.word;
    }
}

TEST(AIConversion, CountIsTheSmallerOfBothArrays) {
    unsigned codes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    double volts[10];
    // Range 3 yields 0 to 10 V, so 42 can only survive where nothing was written.
    for (double& v : volts) v = 42.0;
    unsigned converted = 99;
    ASSERT_EQ(DQ4410_AI_ConvLsbToVolt(3, codes, 10, volts, 4, &converted), 0);
    EXPECT_EQ(converted, 4u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(SameBits(volts[i], Reference(3, codes[i])));
    for (int i = 4; i < 10; ++i) EXPECT_EQ(volts[i], 42.0) << "written beyond nVolts";

    ASSERT_EQ(DQ4410_AI_ConvLsbToVolt(3, codes, 3, volts, 10, &converted), 0);
    EXPECT_EQ(converted, 3u);
    // An empty input succeeds and still stores its count, replacing the 3 from the call before.
    ASSERT_EQ(DQ4410_AI_ConvLsbToVolt(3, codes, 0, volts, 10, &converted), 0);
    EXPECT_EQ(converted, 0u);
}

TEST(AIConversion, BadRangeWritesNothing) {
    unsigned code = 100;
    double v = 7.0;
    // 4 is the first value past the valid ranges; 0xFFFFFFFF would pass a signed upper-bound check
    // as -1.
    for (unsigned range : {4u, 5u, 0xFFFFFFFFu}) {
        // Set anew for each range, so 77 afterwards shows the count was left alone, not zeroed.
        unsigned converted = 77;
        EXPECT_EQ(DQ4410_AI_ConvLsbToVolt(range, &code, 1, &v, 1, &converted), DQ4410_ERR_RANGE);
        EXPECT_EQ(converted, 77u);
        EXPECT_EQ(v, 7.0);
    }
}

TEST(AIConversion, ReachableByOrdinal19) {
    EXPECT_EQ(DQ4410_GetProcByOrdinal(19), reinterpret_cast<void*>(&DQ4410_AI_ConvLsbToVolt));
}

}  // namespace
