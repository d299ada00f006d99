// Continuous runs over a slow link: the card's connections pass through a
// proxy that delays every byte (DelayProxy), as a card on another machine
// does. Whatever the round trip, a run delivers every scan or says where it
// lost some (-20045): a jump in the counter after reads that answered 0 is a
// loss nobody was told of.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ai_test_util.h"
#include "card_fixture.h"
#include "delay_proxy.h"

namespace dq4410::test {
namespace {

// Card 0 of a private simulator, opened through a DelayProxy of
// roundTripMs() / 2 each way.
class DelayedCard : public SimFixture {
protected:
    virtual unsigned roundTripMs() const = 0;
    unsigned simCards() const override { return 1; }
    void SetUp() override {
        SimFixture::SetUp();
        link = std::make_unique<DelayProxy>(sim->dir(), roundTripMs() / 2);
        setTestVariable("DQ4410_DEVICE_DIR", link->dir());
        ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    }
    void TearDown() override {
        if (h != DQ4410_INVALID_HANDLE) DQ4410_DeviceClose(h);
        h = DQ4410_INVALID_HANDLE;
        link.reset();
        SimFixture::TearDown();
    }
    std::unique_ptr<DelayProxy> link;
    HANDLE h = DQ4410_INVALID_HANDLE;
};

struct Link {
    unsigned roundTripMs;
    // The first reads reach the card one round trip after it started, and
    // those asked ahead carry the stream: nothing is lost. Else the card
    // drops samples (at 400 ms its FIFO, 0.26 s at this rate, fills before
    // the first reads reach it), and a read says so.
    bool everyScan;
};

class AIDelayed : public AICardOn<DelayedCard>, public ::testing::WithParamInterface<Link> {
protected:
    unsigned roundTripMs() const override { return GetParam().roundTripMs; }
};

// 16 x 15 625 Hz (0.5 MB/s), reads of 100 ms of scans, for 3 s.
TEST_P(AIDelayed, EveryScanOrTheOverflowAtSixteenChannels) {
    constexpr unsigned n = 16, w = 1562;
    ASSERT_TRUE(CounterRun(n - 1, 15625, 1, 0));
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    std::vector<unsigned> buf(size_t{n} * w);
    uint64_t scan = 0;           // scans handed out so far
    int64_t expected = -1;       // the counter of channel 0 in the next scan
    int64_t firstOverflow = -1;  // the scans handed out before the first -20045 read's end
    int64_t jumpAt = -1;         // the first scan whose counter jumped
    const auto t0 = std::chrono::steady_clock::now();
    while (SecondsSince(t0) < 3.0) {
        unsigned got = 0;
        const int32_t rc = DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 5.0);
        ASSERT_TRUE(rc == 0 || rc == DQ4410_ERR_AI_OVERFLOW) << rc;
        for (unsigned i = 0; i < got; ++i) {
            const unsigned v = buf[size_t{i} * n];
            ASSERT_EQ(buf[size_t{i} * n + n - 1], Counter(n - 1, v)) << "scan " << scan + i;
            if (expected >= 0 && v != unsigned(expected)) {
                // A gap may lie inside the read that tells of it (the card's
                // FIFO may have overflowed a little sooner than it must have).
                ASSERT_TRUE(rc == DQ4410_ERR_AI_OVERFLOW || firstOverflow >= 0)
                    << "a gap at scan " << scan + i
                    << " in a read that answered 0, after reads that did too";
                if (jumpAt < 0) jumpAt = int64_t(scan + i);
            }
            expected = (v + 1) & 0x1FFF;
        }
        scan += got;
        if (rc == DQ4410_ERR_AI_OVERFLOW && firstOverflow < 0) firstOverflow = int64_t(scan);
    }
    const uint64_t dropped = StateNumber("samples_dropped");
    std::printf("[ link ] %u ms round trip: %llu scans, %llu samples dropped by the card, first -20045 "
                "at scan %lld, first jump at %lld\n",
                GetParam().roundTripMs, static_cast<unsigned long long>(scan),
                static_cast<unsigned long long>(dropped), static_cast<long long>(firstOverflow),
                static_cast<long long>(jumpAt));
    if (GetParam().everyScan) {
        EXPECT_EQ(dropped, 0u);
        EXPECT_EQ(firstOverflow, -1) << "a run that lost nothing answered -20045";
        EXPECT_GT(scan, 2u * 15625) << "the link carried the stream";
    }
    if (dropped != 0) {
        EXPECT_GE(firstOverflow, 0) << "the card dropped samples and no read said so";
    }
    ASSERT_EQ(DQ4410_AI_Stop(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Link, AIDelayed,
                         ::testing::Values(Link{100, true}, Link{200, true}, Link{400, false}),
                         [](const ::testing::TestParamInfo<Link>& i) {
                             return "RoundTrip" + std::to_string(i.param.roundTripMs) + "ms";
                         });

}  // namespace
}  // namespace dq4410::test
