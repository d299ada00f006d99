// DQ4410_Trig_*: the crossing found on synthetic streams whose every scan is
// known: channel 0 counts the scans, channel 1 carries the signal.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "dq4410.h"
#include "dq4410_capture.h"

namespace {

constexpr unsigned kRange10 = 1;  // ±10 V

uint32_t Code(double volts) {
    const double c = std::round((volts + 10.0) * 8191.0 / 20.0);
    return uint32_t(std::clamp(c, 0.0, 8191.0));
}

// Two channels: the scan's index (mod 8192), then f(scan) in volts.
std::vector<uint32_t> Stream(uint64_t scans, const std::function<double(uint64_t)>& f) {
    std::vector<uint32_t> codes(scans * 2);
    for (uint64_t s = 0; s < scans; ++s) {
        codes[2 * s] = uint32_t(s & 0x1FFF);
        codes[2 * s + 1] = Code(f(s));
    }
    return codes;
}

DQ4410_TRIG_CONFIG Config(uint32_t slope, double level, uint32_t pre, uint32_t post,
                          uint32_t captures = 1) {
    DQ4410_TRIG_CONFIG c{};
    c.nChannels = 2;
    c.nChannel = 1;
    c.nRange = kRange10;
    c.nSlope = slope;
    c.dLevel = level;
    c.nPreScans = pre;
    c.nPostScans = post;
    c.nCaptures = captures;
    c.dRate = 1000.0;
    return c;
}

struct Got {
    DQ4410_TRIG_CAPTURE info;
    std::vector<uint32_t> codes;
};

// Feeds the stream in blocks of `block` scans and collects every capture.
std::vector<Got> FeedAll(const DQ4410_TRIG_CONFIG& cfg, const std::vector<uint32_t>& codes,
                         uint32_t block) {
    DQ4410_TRIG* t = nullptr;
    EXPECT_EQ(DQ4410_Trig_Create(&cfg, &t), DQ4410_OK);
    std::vector<Got> out;
    if (!t) return out;
    const uint64_t scans = codes.size() / cfg.nChannels;
    for (uint64_t s = 0; s < scans; s += block) {
        const uint32_t k = uint32_t(std::min<uint64_t>(block, scans - s));
        EXPECT_EQ(DQ4410_Trig_Feed(t, codes.data() + s * cfg.nChannels, k), DQ4410_OK);
        for (;;) {
            Got g{};
            g.codes.resize((size_t(cfg.nPreScans) + cfg.nPostScans) * cfg.nChannels);
            const int32_t rc = DQ4410_Trig_Next(t, g.codes.data(), uint32_t(g.codes.size()), &g.info);
            EXPECT_GE(rc, 0);
            if (rc != 1) break;
            out.push_back(std::move(g));
        }
    }
    DQ4410_Trig_Destroy(t);
    return out;
}

// Every scan of the capture is the stream's scan firstScan + i, none lost.
void ExpectContiguous(const Got& g) {
    const uint32_t n = g.info.nPreScans + g.info.nPostScans;
    for (uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(g.codes[2 * i], uint32_t((g.info.nFirstScan + i) & 0x1FFF))
            << "scan " << i << " of the capture";
}

// A 10 Hz sine of 5 V at 1000 scans/s: it rises through 2.5 V at scan
// 100 k + 100/12 (sin = 0.5), i.e. first at or above it at 100 k + 9.
double Sine(uint64_t s) { return 5.0 * std::sin(2 * M_PI * 10.0 * double(s) / 1000.0); }

TEST(Trigger, RisingOnASineFiresAtTheCrossingWithExactPreAndPost) {
    const auto codes = Stream(1000, Sine);
    // Pre 50 scans: the crossing at scan 9 has too few before it, the one at 109 is the first.
    for (uint32_t block : {1u, 7u, 256u, 1000u}) {
        SCOPED_TRACE(block);
        const auto got = FeedAll(Config(DQ4410_TRIG_RISING, 2.5, 50, 200), codes, block);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].info.nTriggerScan, 109u);
        EXPECT_EQ(got[0].info.nFirstScan, 59u);
        EXPECT_EQ(got[0].info.nNumber, 1u);
        EXPECT_DOUBLE_EQ(got[0].info.dTriggerTime, 0.109);
        EXPECT_GE(got[0].info.dTriggerVolts, 2.5);
        EXPECT_LT(Sine(108), 2.5);
        ExpectContiguous(got[0]);
    }
}

TEST(Trigger, EachSlopeFiresWhereTheSignalDoesIt) {
    // A triangle 0 -> 8 V -> 0 over 200 scans, repeated: 0.08 V per scan.
    auto tri = [](uint64_t s) {
        const double p = double(s % 200);
        return p < 100 ? p * 0.08 : (200 - p) * 0.08;
    };
    const auto codes = Stream(600, tri);
    struct Case {
        uint32_t slope;
        double low, high;
        uint64_t expected;
    } cases[] = {
        // 4.04 V rising at scan 51 (too few scans before it), then at 251.
        {DQ4410_TRIG_RISING, 4.04, 0, 251},
        // Falling through 4.04 V: 4.0 V at scan 150.
        {DQ4410_TRIG_FALLING, 4.04, 0, 150},
        // Into 3..5 V from below at 38 (too early), from above at 138 (4.96 V).
        {DQ4410_TRIG_ENTERING, 3.0, 5.0, 138},
        // Out of 3..5 V above at 63 (too early), below at 163 (2.96 V).
        {DQ4410_TRIG_LEAVING, 3.0, 5.0, 163},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slope);
        auto cfg = Config(c.slope, c.low, 100, 20);
        cfg.dLevelHigh = c.high;
        const auto got = FeedAll(cfg, codes, 64);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].info.nTriggerScan, c.expected);
        ExpectContiguous(got[0]);
    }
}

TEST(Trigger, HysteresisIgnoresNoiseAroundTheLevel) {
    // A slow ramp 0 -> 4 V over 400 scans with ±0.1 V of alternating noise:
    // without hysteresis it fires on every wiggle around 2 V, with 0.3 V once.
    auto noisy = [](uint64_t s) { return double(s % 400) * 0.01 + ((s & 1) ? 0.1 : -0.1); };
    const auto codes = Stream(1200, noisy);
    auto cfg = Config(DQ4410_TRIG_RISING, 2.0, 0, 1, 0);
    EXPECT_GT(FeedAll(cfg, codes, 100).size(), 6u);
    cfg.dHysteresis = 0.3;
    const auto got = FeedAll(cfg, codes, 100);
    ASSERT_EQ(got.size(), 3u);
    for (size_t k = 0; k < got.size(); ++k) {
        const uint64_t s = got[k].info.nTriggerScan;
        EXPECT_EQ(s / 400, k);
        EXPECT_GE(noisy(s), 2.0);
        EXPECT_LT(noisy(s) - 0.1, 2.0 + 1e-9) << "the first scan at the level, not later";
    }
}

TEST(Trigger, ReArmedCapturesLoseNoScanAndFollowEveryPeriod) {
    // 10 Hz at 1000 scans/s: crossings every 100 scans at 109, 209, ... With
    // pre 30 and post 80 each capture ends before the next crossing; with
    // post 150 every second crossing falls inside a capture and is skipped.
    const auto codes = Stream(3000, Sine);
    for (uint32_t post : {80u, 150u}) {
        SCOPED_TRACE(post);
        const auto got = FeedAll(Config(DQ4410_TRIG_RISING, 2.5, 30, post, 0), codes, 333);
        const uint64_t step = post < 100 ? 100 : 200;
        ASSERT_EQ(got.size(), (2999 - 109 - post + 1) / step + 1);
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].info.nTriggerScan, 109 + k * step);
            EXPECT_EQ(got[k].info.nNumber, k + 1);
            ExpectContiguous(got[k]);
        }
    }
}

TEST(Trigger, AFiniteCountStopsAndTheNextWaitsForBuffer) {
    const auto codes = Stream(2000, Sine);
    DQ4410_TRIG_CONFIG cfg = Config(DQ4410_TRIG_RISING, 2.5, 10, 20, 3);
    DQ4410_TRIG* t = nullptr;
    ASSERT_EQ(DQ4410_Trig_Create(&cfg, &t), DQ4410_OK);
    ASSERT_EQ(DQ4410_Trig_Feed(t, codes.data(), 2000), DQ4410_OK);
    uint32_t done = 0, waiting = 0, finished = 0;
    ASSERT_EQ(DQ4410_Trig_Status(t, &done, &waiting, &finished), DQ4410_OK);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(waiting, 3u);
    EXPECT_EQ(finished, 1u);
    std::vector<uint32_t> small(30 * 2 - 1);
    DQ4410_TRIG_CAPTURE info{};
    EXPECT_EQ(DQ4410_Trig_Next(t, small.data(), uint32_t(small.size()), &info),
              DQ4410_ERR_BUFFER_TOO_SMALL);
    small.resize(60);
    EXPECT_EQ(DQ4410_Trig_Next(t, small.data(), 60, &info), 1);
    EXPECT_EQ(info.nTriggerScan, 109u);  // the capture stayed for the bigger buffer
    EXPECT_EQ(DQ4410_Trig_Next(t, small.data(), 60, &info), 1);
    EXPECT_EQ(DQ4410_Trig_Next(t, small.data(), 60, &info), 1);
    EXPECT_EQ(info.nNumber, 3u);
    EXPECT_EQ(DQ4410_Trig_Next(t, small.data(), 60, &info), 0);
    DQ4410_Trig_Destroy(t);
}

TEST(Trigger, CreateRefusesWhatCannotFire) {
    struct Case {
        const char* what;
        std::function<void(DQ4410_TRIG_CONFIG&)> change;
        int32_t code;
    } cases[] = {
        {"no channels", [](auto& c) { c.nChannels = 0; }, DQ4410_ERR_CHANNEL},
        {"17 channels", [](auto& c) { c.nChannels = 17; }, DQ4410_ERR_CHANNEL},
        {"channel outside the scan", [](auto& c) { c.nChannel = 2; }, DQ4410_ERR_TRIG_CHANNEL},
        {"range 4", [](auto& c) { c.nRange = 4; }, DQ4410_ERR_RANGE},
        {"slope 4", [](auto& c) { c.nSlope = 4; }, DQ4410_ERR_TRIG_SLOPE},
        {"level above the range", [](auto& c) { c.dLevel = 10.5; }, DQ4410_ERR_TRIG_LEVEL},
        {"level NaN", [](auto& c) { c.dLevel = NAN; }, DQ4410_ERR_TRIG_LEVEL},
        {"rising at the bottom", [](auto& c) { c.dLevel = -10.0; }, DQ4410_ERR_TRIG_LEVEL},
        {"negative hysteresis", [](auto& c) { c.dHysteresis = -0.1; }, DQ4410_ERR_TRIG_LEVEL},
        {"hysteresis below the range",
         [](auto& c) {
             c.dLevel = 1;
             c.dHysteresis = 11.5;
         },
         DQ4410_ERR_TRIG_LEVEL},
        {"window upside down",
         [](auto& c) {
             c.nSlope = DQ4410_TRIG_ENTERING;
             c.dLevel = 2;
             c.dLevelHigh = 1;
         },
         DQ4410_ERR_TRIG_LEVEL},
        {"window closed by hysteresis",
         [](auto& c) {
             c.nSlope = DQ4410_TRIG_LEAVING;
             c.dLevel = 1;
             c.dLevelHigh = 2;
             c.dHysteresis = 0.6;
         },
         DQ4410_ERR_TRIG_LEVEL},
        {"no post scans", [](auto& c) { c.nPostScans = 0; }, DQ4410_ERR_TRIG_POINTS},
        {"a capture too large",
         [](auto& c) {
             c.nPreScans = 1u << 25;
             c.nPostScans = 1u << 25;
         },
         DQ4410_ERR_TRIG_POINTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DQ4410_TRIG_CONFIG cfg = Config(DQ4410_TRIG_RISING, 2.5, 10, 10);
        c.change(cfg);
        DQ4410_TRIG* t = reinterpret_cast<DQ4410_TRIG*>(1);
        EXPECT_EQ(DQ4410_Trig_Create(&cfg, &t), c.code);
        EXPECT_EQ(t, nullptr);
    }
    DQ4410_TRIG_CONFIG ok = Config(DQ4410_TRIG_RISING, 2.5, 10, 10);
    EXPECT_EQ(DQ4410_Trig_Create(nullptr, nullptr), DQ4410_ERR_NULL_POINTER);
    EXPECT_EQ(DQ4410_Trig_Create(&ok, nullptr), DQ4410_ERR_NULL_POINTER);
    EXPECT_EQ(DQ4410_Trig_Feed(nullptr, nullptr, 0), DQ4410_ERR_NULL_POINTER);
}

}  // namespace
