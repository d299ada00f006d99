// AO and DIO over a slow link: the card's connections pass through a proxy
// that delays every byte (DelayProxy), as a card on another machine does.
// A run of samples goes out ahead of the card's answers, so it costs about
// one round trip, not one per few samples; every sample still arrives in
// order, a refused one is reported by the write it belongs to, paced output
// keeps its deadlines, and no call waits for ever on a stalled link.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ao_test_util.h"
#include "delay_proxy.h"

namespace dq4410::test {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Card 0 of a private simulator, opened through a DelayProxy of half the
// round trip each way.
class AODelayed : public SimFixture, public ::testing::WithParamInterface<unsigned> {
protected:
    unsigned simCards() const override { return 1; }
    double roundTrip() const { return GetParam() / 1000.0; }
    void SetUp() override {
        SimFixture::SetUp();
        link = std::make_unique<DelayProxy>(sim->dir(), GetParam() / 2);
        setTestVariable("DQ4410_DEVICE_DIR", link->dir());
        ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    }
    void TearDown() override {
        if (h != DQ4410_INVALID_HANDLE) DQ4410_DeviceClose(h);
        h = DQ4410_INVALID_HANDLE;
        link.reset();
        SimFixture::TearDown();
    }
    std::vector<Packet> outPackets() { return decodePackets(sim->packets(0), DQ4410_PIPE_OUT); }
    void clearLog() { sim->simctl("clear", "0"); }
    // The data codes of channel ch in the log, in order.
    std::vector<uint32_t> codesOn(unsigned ch) {
        std::vector<uint32_t> out;
        for (const Packet& p : outPackets()) {
            const auto f = wire::SplitDacWord(p.word());
            if (p.bytes[0] == DQ4410_OUT_DAC_WORD && f.select == DQ4410_DAC_SELECT_DATA && f.channel == ch)
                out.push_back(wire::DacCodeOf(f.data));
        }
        return out;
    }

    std::unique_ptr<DelayProxy> link;
    HANDLE h = DQ4410_INVALID_HANDLE;
};

// 0..10 V (range 1): code = v * 409.5, cut toward zero.
std::vector<double> Ramp(unsigned n, unsigned offset = 0) {
    std::vector<double> v(n);
    for (unsigned i = 0; i < n; ++i) v[i] = ((i + offset) % 4096) / 409.5 + 1e-9;
    return v;
}

// Before, the output thread waited for the answers of every 16 samples: a
// round trip per 16. Now the runs go out ahead: far fewer than one round
// trip per 64 samples, at any load.
TEST_P(AODelayed, ARunOfWritesCostsAboutOneRoundTrip) {
    constexpr unsigned n = 512;
    ASSERT_EQ(DQ4410_AO_InitChan(h, 1, 0, 10), 0);
    const std::vector<double> volts = Ramp(n);
    clearLog();
    const auto t0 = Clock::now();
    ASSERT_EQ(DQ4410_AO_Write(h, 1, n, 1, volts.data(), 0, 60.0), 0);
    const double took = SecondsSince(t0);
    std::printf("[ link ] %u ms round trip: %u samples in %.3f s (%.1f round trips)\n", GetParam(), n, took,
                took / roundTrip());
    EXPECT_LT(took, n / 64 * roundTrip()) << "a round trip per few samples";
    const std::vector<uint32_t> codes = codesOn(1);
    ASSERT_EQ(codes.size(), n);
    for (unsigned i = 0; i < n; ++i) ASSERT_EQ(codes[i], i % 4096) << i;
}

// One data packet refused in the middle of the second of three writes:
// that write says so, the others answer 0, and every other sample reaches
// the card in order.
TEST_P(AODelayed, ARefusedSampleIsReportedByTheWriteItBelongsTo) {
    constexpr unsigned n = 256, refused = 100;
    ASSERT_EQ(DQ4410_AO_InitChan(h, 1, 0, 10), 0);
    const std::vector<double> a = Ramp(n), b = Ramp(n, n);
    clearLog();
    // Transfers 0..2n-1 are the first write's; 2n + 2 * refused + 1 is the
    // data packet of sample `refused` of the second.
    sim->simctl("fault", "0", "1", "fail-once-after:" + std::to_string(2 * n + 2 * refused + 1));
    EXPECT_EQ(DQ4410_AO_Write(h, 1, n, 1, a.data(), 0, 30.0), 0);
    EXPECT_EQ(DQ4410_AO_Write(h, 1, n, 1, b.data(), 0, 30.0), DQ4410_ERR_DEVICE);
    EXPECT_EQ(DQ4410_AO_Write(h, 1, n, 1, a.data(), 0, 30.0), 0);
    std::vector<uint32_t> expected;
    for (unsigned i = 0; i < n; ++i) expected.push_back(i);
    for (unsigned i = 0; i < n; ++i)
        if (i != refused) expected.push_back(n + i);
    for (unsigned i = 0; i < n; ++i) expected.push_back(i);
    EXPECT_EQ(codesOn(1), expected);
}

// Two channels writing at once share the link: the one refused sample is
// reported by its own channel's write alone, and each channel's samples
// arrive in order.
TEST_P(AODelayed, TwoChannelsAtOnceEachGetTheirOwnFailures) {
    constexpr unsigned n = 512;
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 10), 0);
    ASSERT_EQ(DQ4410_AO_InitChan(h, 2, 0, 10), 0);
    const std::vector<double> volts = Ramp(n);
    clearLog();
    // Runs keep their packets in pairs, so an odd transfer is a data packet.
    sim->simctl("fault", "0", "1", "fail-once-after:" + std::to_string(2 * 300 + 1));
    int32_t rc[2] = {1, 1};
    std::thread t0([&] { rc[0] = DQ4410_AO_Write(h, 0, n, 1, volts.data(), 0, 30.0); });
    std::thread t2([&] { rc[1] = DQ4410_AO_Write(h, 2, n, 1, volts.data(), 0, 30.0); });
    t0.join();
    t2.join();
    const std::vector<uint32_t> got[2] = {codesOn(0), codesOn(2)};
    unsigned failedWrites = 0;
    for (unsigned k = 0; k < 2; ++k) {
        ASSERT_TRUE(rc[k] == 0 || rc[k] == DQ4410_ERR_DEVICE) << rc[k];
        const bool failed = rc[k] == DQ4410_ERR_DEVICE;
        failedWrites += failed ? 1 : 0;
        // The refused sample is missing from the failed write's channel alone.
        ASSERT_EQ(got[k].size(), failed ? n - 1 : n) << "channel " << 2 * k;
        unsigned skipped = 0;
        for (unsigned i = 0; i < got[k].size(); ++i) {
            if (got[k][i] != i + skipped) ++skipped;
            ASSERT_EQ(got[k][i], i + skipped) << "channel " << 2 * k << " out of order at " << i;
        }
    }
    EXPECT_EQ(failedWrites, 1u);
}

// 1 000 samples/s for 1.5 s: every deadline is kept (before, each sample
// waited a round trip for the one before it), every sample reaches the card
// in order, and the report counts the link's round trip in the lateness it
// gives but not against the rate.
TEST_P(AODelayed, PacedOutputKeepsItsRate) {
    constexpr double rate = 1000.0;
    constexpr unsigned total = 1500, period = 100;
    ASSERT_EQ(DQ4410_AO_InitChan(h, 1, 0, 10), 0);
    const std::vector<double> wave = Ramp(period);
    clearLog();
    const auto t0 = Clock::now();
    ASSERT_EQ(DQ4410_AO_Play(h, 1, period, wave.data(), rate, total), 0);
    ASSERT_EQ(DQ4410_AO_WaitDoneEvent(h, 1, 15000.0), 0) << "the run did not end";
    const double took = SecondsSince(t0);
    std::vector<double> r(DQ4410_PLAY_REPORT_SIZE);
    ASSERT_EQ(DQ4410_AO_GetPlayReport(h, 1, r.data(), unsigned(r.size())), 0);
    std::printf(
        "[ link ] %u ms round trip: %u samples at %.0f/s in %.3f s: achieved %.2f/s, late by %.1f ms "
        "at worst, %.1f at p99, %.1f on average\n",
        GetParam(), total, rate, took, r[DQ4410_PLAY_ACHIEVED_RATE], r[DQ4410_PLAY_WORST_LATE] * 1e3,
        r[DQ4410_PLAY_P99_LATE] * 1e3, r[DQ4410_PLAY_MEAN_LATE] * 1e3);
    EXPECT_EQ(r[DQ4410_PLAY_WRITTEN], total);
    EXPECT_EQ(r[DQ4410_PLAY_REFUSED], 0);
    EXPECT_LE(r[DQ4410_PLAY_ACHIEVED_RATE], rate * (1 + 1e-6));
    EXPECT_GE(r[DQ4410_PLAY_ACHIEVED_RATE], rate * 0.95) << "the deadlines slipped";
    // A sample is done when its answer is back: never sooner than the link allows.
    EXPECT_GE(r[DQ4410_PLAY_WORST_LATE], 0.9 * roundTrip());
    EXPECT_LT(r[DQ4410_PLAY_MEAN_LATE], roundTrip() + 0.5);
    const std::vector<uint32_t> codes = codesOn(1);
    ASSERT_EQ(codes.size(), total);
    for (unsigned i = 0; i < total; ++i) ASSERT_EQ(codes[i], i % period) << i;
}

// One link: these wait out their time-outs.
class AODelayedStalls : public AODelayed {
protected:
    // An endless paced run on channel 0, with samples on their way.
    void StartEndless() {
        static const double few[4] = {1, 2, 3, 4};
        ASSERT_EQ(DQ4410_AO_Play(h, 0, 4, few, 500.0, 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + GetParam()));
    }
    // At most what the call's own bound allows, with room for a loaded machine.
    static void ExpectWithin(Clock::time_point t0, double atLeast, double bound, const char* what) {
        const double took = SecondsSince(t0);
        std::printf("[ link ] %s: %.3f s\n", what, took);
        EXPECT_GE(took, atLeast) << what;
        EXPECT_LT(took, bound + 0.6) << what;
    }
};

// A stalled output pipe: each call ends within its own bound (the time-out
// asked for, the engine's stop, or the transfers' 2 s), and the channel
// writes again once the stall is lifted.
TEST_P(AODelayedStalls, NoCallWaitsForEverOnAStalledPipe) {
    const std::vector<double> many = Ramp(512);
    unsigned char lines[16] = {};
    struct Case {
        const char* what;
        bool running;  // an endless paced run goes on meanwhile
        std::function<int()> call;
        double atLeast, bound;  // seconds
        int expected;
    };
    const Case cases[] = {
        {"synchronous write", false,
         [&] { return DQ4410_AO_Write(h, 0, unsigned(many.size()), 1, many.data(), 0, 1.0); }, 1.0, 1.0,
         DQ4410_ERR_TIMEOUT},
        {"stop of a paced run", true, [&] { return DQ4410_AO_Stop(h, 0, 0); }, 0.0, 1.0, 0},
        {"digital write", false, [&] { return DQ4410_DIO_Write(h, 1, lines, 16); }, 1.9, 2.0,
         DQ4410_ERR_DEVICE},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0) << c.what;
        if (c.running) StartEndless();
        sim->simctl("fault", "0", "1", "stall");
        const auto t0 = Clock::now();
        EXPECT_EQ(c.call(), c.expected) << c.what;
        ExpectWithin(t0, c.atLeast, c.bound, c.what);
        DQ4410_AO_Stop(h, 0, 0);
        sim->simctl("fault", "0", "1", "none");
        // What was on its way when the call gave up may still reach the
        // card: a link does not take back what it carries.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 2 * GetParam()));
        clearLog();
        const double v = 2.5;
        EXPECT_EQ(DQ4410_AO_Write(h, 0, 1, 1, &v, 0, 30.0), 0) << c.what;
        EXPECT_EQ(codesOn(0), std::vector<uint32_t>{2047}) << c.what;
    }
}

// The link dies under a paced run: the run's stop, a write and a digital
// read all end at once.
TEST_P(AODelayedStalls, NoCallWaitsOnADeadLink) {
    const std::vector<double> many = Ramp(512);
    unsigned char lines[16] = {};
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0);
    ASSERT_EQ(DQ4410_AO_InitChan(h, 1, 0, 5), 0);
    StartEndless();
    link.reset();  // every connection of the card closes
    auto t0 = Clock::now();
    EXPECT_EQ(DQ4410_AO_Write(h, 1, unsigned(many.size()), 1, many.data(), 0, 30.0), DQ4410_ERR_DEVICE);
    ExpectWithin(t0, 0.0, 0.0, "synchronous write");
    t0 = Clock::now();
    EXPECT_EQ(DQ4410_DIO_Read(h, 0, lines, 16), DQ4410_ERR_DEVICE);
    ExpectWithin(t0, 0.0, 0.0, "digital read");
    t0 = Clock::now();
    EXPECT_EQ(DQ4410_AO_Stop(h, 0, 0), 0);
    ExpectWithin(t0, 0.0, 0.0, "stop of a paced run");
}

INSTANTIATE_TEST_SUITE_P(Link, AODelayed, ::testing::Values(100u, 200u),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                             return "RoundTrip" + std::to_string(i.param) + "ms";
                         });

INSTANTIATE_TEST_SUITE_P(Link, AODelayedStalls, ::testing::Values(100u),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                             return "RoundTrip" + std::to_string(i.param) + "ms";
                         });

}  // namespace
}  // namespace dq4410::test
