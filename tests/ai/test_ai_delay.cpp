// Continuous runs over a slow link: the card's connections pass through a
// proxy that delays every byte (DelayProxy), as a card on another machine
// does. Whatever the round trip, a run delivers every scan or says where it
// lost some (-20045): a jump in the counter after reads that answered 0 is a
// loss nobody was told of.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai_test_util.h"
#include "card_fixture.h"
#include "delay_proxy.h"

namespace dq4410::test {
namespace {

using namespace std::chrono_literals;

// Card 0 of a private simulator, opened through a DelayProxy of
// roundTripMs() / 2 each way; fifoSamples() is the card's FIFO (and what
// the library takes it for).
class DelayedCard : public SimFixture {
protected:
    virtual unsigned roundTripMs() const = 0;
    virtual unsigned fifoSamples() const { return 65536; }
    unsigned simCards() const override { return 1; }
    std::vector<std::string> simExtraArgs() const override {
        return {"--fifo", std::to_string(fifoSamples())};
    }
    void SetUp() override {
        SimFixture::SetUp();
        link = std::make_unique<DelayProxy>(sim->dir(), roundTripMs() / 2);
        setTestVariable("DQ4410_DEVICE_DIR", link->dir());
        setTestVariable("DQ4410_FIFO_SAMPLES", std::to_string(fifoSamples()));
        ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    }
    void TearDown() override {
        if (h != DQ4410_INVALID_HANDLE) DQ4410_DeviceClose(h);
        h = DQ4410_INVALID_HANDLE;
        link.reset();
        setTestVariable("DQ4410_FIFO_SAMPLES", nullptr);
        SimFixture::TearDown();
    }
    std::unique_ptr<DelayProxy> link;
    HANDLE h = DQ4410_INVALID_HANDLE;
};

// What a run of 16 counting channels delivered.
struct Delivered {
    uint64_t scans = 0;          // scans handed out
    int64_t firstOverflow = -1;  // the scans handed out before the first -20045 read's end
    int64_t jumpAt = -1;         // the first scan whose counter jumped
};

// Reads 100 ms of scans at a time from a started run of 16 x 15 625 Hz for
// `seconds`, checking every scan: a counter that jumps inside a read that
// answered 0, after reads that did too, is a loss nobody was told of.
void ReadCounting(HANDLE h, double seconds, Delivered* d) {
    constexpr unsigned n = 16, w = 1562;
    std::vector<unsigned> buf(size_t{n} * w);
    int64_t expected = -1;  // the counter of channel 0 in the next scan
    const auto t0 = std::chrono::steady_clock::now();
    while (SecondsSince(t0) < seconds) {
        unsigned got = 0;
        const int32_t rc = DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 5.0);
        ASSERT_TRUE(rc == 0 || rc == DQ4410_ERR_AI_OVERFLOW) << rc;
        for (unsigned i = 0; i < got; ++i) {
            const unsigned v = buf[size_t{i} * n];
            ASSERT_EQ(buf[size_t{i} * n + n - 1], Counter(n - 1, v)) << "scan " << d->scans + i;
            if (expected >= 0 && v != unsigned(expected)) {
                // A gap may lie inside the read that tells of it (the card's
                // FIFO may have overflowed a little sooner than it must have).
                ASSERT_TRUE(rc == DQ4410_ERR_AI_OVERFLOW || d->firstOverflow >= 0)
                    << "a gap at scan " << d->scans + i
                    << " in a read that answered 0, after reads that did too";
                if (d->jumpAt < 0) d->jumpAt = int64_t(d->scans + i);
            }
            expected = (v + 1) & 0x1FFF;
        }
        d->scans += got;
        if (rc == DQ4410_ERR_AI_OVERFLOW && d->firstOverflow < 0) d->firstOverflow = int64_t(d->scans);
    }
}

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
    ASSERT_TRUE(CounterRun(15, 15625, 1, 0));
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    Delivered d;
    ReadCounting(h, 3.0, &d);
    if (HasFatalFailure()) return;
    const uint64_t dropped = StateNumber("samples_dropped");
    std::printf("[ link ] %u ms round trip: %llu scans, %llu samples dropped by the card, first -20045 "
                "at scan %lld, first jump at %lld\n",
                GetParam().roundTripMs, static_cast<unsigned long long>(d.scans),
                static_cast<unsigned long long>(dropped), static_cast<long long>(d.firstOverflow),
                static_cast<long long>(d.jumpAt));
    if (GetParam().everyScan) {
        EXPECT_EQ(dropped, 0u);
        EXPECT_EQ(d.firstOverflow, -1) << "a run that lost nothing answered -20045";
        EXPECT_GT(d.scans, 2u * 15625) << "the link carried the stream";
    }
    if (dropped != 0) {
        EXPECT_GE(d.firstOverflow, 0) << "the card dropped samples and no read said so";
    }
    ASSERT_EQ(DQ4410_AI_Stop(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Link, AIDelayed,
                         ::testing::Values(Link{100, true}, Link{200, true}, Link{400, false}),
                         [](const ::testing::TestParamInfo<Link>& i) {
                             return "RoundTrip" + std::to_string(i.param.roundTripMs) + "ms";
                         });

// A rising edge starts the run, over a 200 ms round trip, with a FIFO of
// 16 384 samples (1 024 scans, 65 ms at 16 x 15 625 Hz: less than the
// round trip). An edge right after the card took the start packet comes
// long before the first reads reach the card: its FIFO overflows, and the
// loss must be told though the watch only starts at the first block. An
// edge once the reads wait at the card loses nothing, and nothing is told.
struct Edge {
    const char* name;
    unsigned afterRunningMs;  // from the card's start to the edge
    bool lost;
};

class AIDelayedEdge : public AICardOn<DelayedCard>, public ::testing::WithParamInterface<Edge> {
protected:
    unsigned roundTripMs() const override { return 200; }
    unsigned fifoSamples() const override { return 16384; }
};

TEST_P(AIDelayedEdge, EveryScanOrTheOverflow) {
    ASSERT_TRUE(CounterRun(15, 15625, 1, 0));
    sim->simctl("set", "0", "trigger=0");
    ASSERT_EQ(DQ4410_AI_CfgDigEdgeTrig(h, 0, 1, 0), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    ASSERT_TRUE(eventually([&] { return sim->stateValue(0, "trigger_waiting") == "true"; }, 10s))
        << "the card never took the start packet";
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().afterRunningMs));
    sim->simctl("set", "0", "trigger=1");
    Delivered d;
    ReadCounting(h, 2.0, &d);
    if (HasFatalFailure()) return;
    const uint64_t dropped = StateNumber("samples_dropped");
    std::printf("[ edge ] %s: %llu scans, %llu samples dropped by the card, first -20045 at scan %lld, "
                "first jump at %lld\n",
                GetParam().name, static_cast<unsigned long long>(d.scans),
                static_cast<unsigned long long>(dropped), static_cast<long long>(d.firstOverflow),
                static_cast<long long>(d.jumpAt));
    EXPECT_GT(d.scans, 15625u) << "the link carried the stream";
    if (GetParam().lost) {
        EXPECT_NE(dropped, 0u) << "the FIFO was to overflow before the first reads came";
        EXPECT_GE(d.firstOverflow, 0) << "the card dropped samples and no read said so";
    } else {
        EXPECT_EQ(dropped, 0u);
        EXPECT_EQ(d.firstOverflow, -1) << "a run that lost nothing answered -20045";
    }
    ASSERT_EQ(DQ4410_AI_Stop(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Link, AIDelayedEdge,
                         ::testing::Values(Edge{"EdgeBeforeTheFirstReads", 0, true},
                                           Edge{"EdgeOnceTheReadsWait", 1000, false}),
                         [](const ::testing::TestParamInfo<Edge>& i) { return i.param.name; });

}  // namespace
}  // namespace dq4410::test
