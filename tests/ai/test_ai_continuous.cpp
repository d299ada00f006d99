// The continuous engine against a simulated card: layouts proven with the
// counter signal, finite mode, the N-samples threshold, time-outs, overflow,
// caller events, and Stop of a worker whose transfer never completes.
#include <sys/eventfd.h>

#include <atomic>
#include <thread>

#include "ai_test_util.h"

namespace dq4410::test {
namespace {

class AIContinuous : public AICard {};

class AIContinuousFast : public FastSim<AICard> {};
// Counts the samples the card sent: no host between that takes more.
class AIContinuousDirect : public AICard {};
// Counts the samples the card sent: the library asks for no more than the
// worker's next transfer.
class AIContinuousOnDemand : public AICard {};
class AIContinuousFastOnDemand : public FastSim<AICard> {};
class AIContinuousStalledStop : public AICard {};

// Reads `scans` scans in pieces of `piece`, as the caller gets them.
std::vector<unsigned> ReadScans(HANDLE h, unsigned n, unsigned scans, unsigned piece, unsigned fill,
                                std::vector<unsigned>* counts = nullptr) {
    std::vector<unsigned> all;
    unsigned done = 0;
    while (done < scans) {
        const unsigned w = std::min(piece, scans - done);
        std::vector<unsigned> buf(size_t(w) * n, 0xDEADBEEF);
        unsigned got = 0;
        const int32_t rc = DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), fill, 10.0);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got, w);
        if (rc != 0 || got != w) break;
        if (counts) counts->push_back(got);
        // Back to scan order, whatever the layout.
        for (unsigned s = 0; s < w; ++s)
            for (unsigned c = 0; c < n; ++c)
                all.push_back(fill == 1 ? buf[size_t(s) * n + c] : buf[size_t(c) * w + s]);
        done += w;
    }
    return all;
}

TEST_P(AIContinuous, GroupedAndInterleavedLayoutsLoseAndRepeatNothing) {
    SetAll("counter");
    struct Layout {
        unsigned first, last, fill, piece;
    };
    const Layout layouts[] = {{2, 4, 0, 700}, {2, 4, 1, 333}, {0, 15, 0, 1000}, {7, 7, 1, 4000}};
    for (const Layout& l : layouts) {
        const unsigned n = l.last - l.first + 1;
        ASSERT_EQ(DQ4410_AI_InitChan(h, l.first, l.last, 0, 0), 0);
        ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 240000.0 / 16, 1, 0), 0);
        ASSERT_EQ(DQ4410_AI_Start(h), 0);
        const unsigned scans = 3000;
        const std::vector<unsigned> got = ReadScans(h, n, scans, l.piece, l.fill);
        EXPECT_EQ(DQ4410_AI_Stop(h), 0);
        ASSERT_EQ(got.size(), size_t(scans) * n);
        for (unsigned s = 0; s < scans; ++s)
            for (unsigned c = 0; c < n; ++c)
                ASSERT_EQ(got[size_t(s) * n + c], Counter(l.first + c, s))
                    << "channels " << l.first << ".." << l.last << " fill " << l.fill << " scan " << s;
    }
}

// Sixteen channels at the card's full rate, 250 000 samples/s, for 2.56 s:
// every scan in order, nothing dropped by the card.
TEST_P(AIContinuous, SixteenChannelCounterAtTheFullRateLosesAndRepeatsNothing) {
    ASSERT_TRUE(CounterRun(15, 250000.0 / 16, 1, 0));
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    const unsigned scans = 40000, piece = 1000;
    std::vector<unsigned> buf(16 * piece);
    for (unsigned done = 0; done < scans; done += piece) {
        unsigned got = 0;
        ASSERT_EQ(DQ4410_AI_Read(h, piece, &got, buf.data(), unsigned(buf.size()), 1, 10.0), 0);
        ASSERT_EQ(got, piece);
        for (unsigned s = 0; s < piece; ++s)
            for (unsigned c = 0; c < 16; ++c)
                ASSERT_EQ(buf[size_t(s) * 16 + c], Counter(c, done + s))
                    << "scan " << done + s << " channel " << c;
    }
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    EXPECT_EQ(sim->stateValue(0, "samples_dropped"), "0");
}

// Reads of 100 ms and more are served by long transfers, reads of a few
// scans by short ones, one after the other in one run: every scan comes once,
// in order, whatever the mix.
TEST_P(AIContinuous, ReadsOfAnySizeOneAfterAnotherLoseAndRepeatNothing) {
    SetAll("counter");
    struct Case {
        unsigned channels;
        std::vector<unsigned> pieces;  // scans per read, in turn
    };
    const Case cases[] = {
        {1, {25000, 25000, 100, 256, 60000, 3000, 25000, 1, 40000}},
        {16, {1562, 1562, 16, 5000, 1562, 300, 3000}},
    };
    for (const Case& k : cases) {
        const unsigned n = k.channels;
        ASSERT_EQ(DQ4410_AI_InitChan(h, 0, n - 1, 0, 0), 0);
        ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 250000.0 / n, 1, 0), 0);
        ASSERT_EQ(DQ4410_AI_Start(h), 0);
        unsigned done = 0;
        for (unsigned piece : k.pieces) {
            std::vector<unsigned> buf(size_t(piece) * n, 0xDEADBEEF);
            unsigned got = 0;
            ASSERT_EQ(DQ4410_AI_Read(h, piece, &got, buf.data(), unsigned(buf.size()), 1, 10.0), 0)
                << n << " channels, read of " << piece;
            ASSERT_EQ(got, piece);
            for (unsigned s = 0; s < piece; ++s)
                for (unsigned c = 0; c < n; ++c)
                    ASSERT_EQ(buf[size_t(s) * n + c], Counter(c, done + s))
                        << n << " channels, scan " << done + s << " channel " << c;
            done += piece;
        }
        EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    }
    EXPECT_EQ(sim->stateValue(0, "samples_dropped"), "0");
}

// Reads that never wait (a time-out of 0) take scans out while the worker's
// transfer fills the buffer behind them, again and again: every scan still
// comes once, in order, at one and at three channels.
TEST_P(AIContinuous, ReadsDuringTransfersLoseAndRepeatNothing) {
    SetAll("counter");
    for (unsigned n : {1u, 3u}) {
        ASSERT_EQ(DQ4410_AI_InitChan(h, 0, n - 1, 0, 0), 0);
        ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 240000.0 / n, 1, 0), 0);
        ASSERT_EQ(DQ4410_AI_Start(h), 0);
        const unsigned piece = 700;
        std::vector<unsigned> buf(size_t(piece) * n);
        unsigned scan = 0;
        int reads = 0;
        const auto t0 = std::chrono::steady_clock::now();
        while (scan < 60000 && SecondsSince(t0) < 10.0) {
            unsigned got = 0;
            const int32_t rc = DQ4410_AI_Read(h, piece, &got, buf.data(), unsigned(buf.size()), 1, 0.0);
            ASSERT_TRUE(rc == 0 || rc == DQ4410_ERR_TIMEOUT) << rc;
            ++reads;
            for (unsigned s = 0; s < got; ++s, ++scan)
                for (unsigned c = 0; c < n; ++c)
                    ASSERT_EQ(buf[size_t(s) * n + c], Counter(c, scan)) << n << " channels, scan " << scan;
            if (got < piece) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        EXPECT_GE(scan, 60000u);
        // Far more Reads than transfers: most of them came during one.
        EXPECT_GT(reads, 200) << n << " channels";
        EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    }
    EXPECT_EQ(sim->stateValue(0, "samples_dropped"), "0");
}

// A Read that waits for a whole second of scans gets them in long transfers;
// Reads for a few scans that follow it still get theirs within one long
// transfer, an eighth of a second at most (bound here at half a second), not
// after a transfer sized for the second the Read before waited for.
TEST_P(AIContinuous, ReadsForFewScansAfterAReadForManyAreNotHeldUp) {
    SetAll("counter");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    // 10 000 scans/s: a buffer of 30 s, blocks of 25.6 ms, long transfers of
    // four blocks.
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 10000, 1, 0), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    const unsigned many = 10000;
    std::vector<unsigned> big(many);
    unsigned got = 0;
    ASSERT_EQ(DQ4410_AI_Read(h, many, &got, big.data(), many, 1, 10.0), 0);
    ASSERT_EQ(got, many);
    // More than whatever was left over: Reads wait.
    unsigned scan = many;
    double longest = 0;
    while (scan < many + 2000) {
        std::vector<unsigned> few(64, 0xDEADBEEF);
        got = 0;
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(DQ4410_AI_Read(h, 64, &got, few.data(), 64, 1, 0.5), 0) << "at scan " << scan;
        longest = std::max(longest, SecondsSince(t0));
        ASSERT_EQ(got, 64u);
        for (unsigned s = 0; s < got; ++s, ++scan) ASSERT_EQ(few[s], Counter(0, scan));
    }
    EXPECT_LT(longest, 0.5);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

// A Read that gives up before the scans it asks for can come (a time-out of
// 30 ms for 100 ms of scans) gets what there is by then: the transfers stay
// short (20.5 ms), so hardly any such Read comes back empty (with transfers
// of 100 ms, two in three would).
TEST_P(AIContinuous, ReadsWithShortTimeOutsGetScansAtTheShortPace) {
    SetAll("counter");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 250000, 1, 0), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    std::vector<unsigned> buf(25000);
    unsigned got = 0;
    // Long Reads first: their pace must not outlast them.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(DQ4410_AI_Read(h, 25000, &got, buf.data(), 25000, 1, 10.0), 0);
    const int reads = 24;
    int empty = 0;
    unsigned scan = 75000;
    for (int i = 0; i < reads; ++i) {
        got = 0;
        const int32_t rc = DQ4410_AI_Read(h, 25000, &got, buf.data(), 25000, 1, 0.03);
        EXPECT_TRUE(rc == DQ4410_ERR_TIMEOUT || rc == 0) << rc;
        if (got == 0) ++empty;
        for (unsigned s = 0; s < got; ++s, ++scan) ASSERT_EQ(buf[s], Counter(0, scan));
    }
    EXPECT_LE(empty, 6) << "of " << reads << " reads of 30 ms";
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

TEST_P(AIContinuousOnDemand, ShortGroupedReadUsesTheDeliveredCountAsStride) {
    ASSERT_TRUE(CounterRun(1, 5000, 1, 0));
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    // At least two blocks are buffered, far fewer than the 1000 scans asked
    // for (a block every 51 ms), so a read without waiting comes up short.
    ASSERT_TRUE(eventually([&] { return StateNumber("samples_sent") >= 512 + 2 * 512; }));
    std::vector<unsigned> buf(2000, 0xDEADBEEF);
    unsigned got = 0;
    EXPECT_EQ(DQ4410_AI_Read(h, 1000, &got, buf.data(), 2000, 0, 0.0), DQ4410_ERR_TIMEOUT);
    ASSERT_GE(got, 512u);
    ASSERT_LT(got, 1000u);
    for (unsigned s = 0; s < got; ++s) {
        ASSERT_EQ(buf[s], Counter(0, s));
        ASSERT_EQ(buf[got + s], Counter(1, s));
    }
    EXPECT_EQ(buf[2 * got], 0xDEADBEEFu);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

TEST_P(AIContinuousDirect, FiniteModeTransfersWholeBlocksAndSignalsDone) {
    SetAll("counter");
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 20000, 0, 1000), 0);
    ASSERT_EQ(DQ4410_AI_RegisterEventDone(h, EventHandle(fd)), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    EXPECT_EQ(DQ4410_AI_WaitDoneEvent(h, 10.0), 0);
    EXPECT_TRUE(EventSignalled(fd, 5000)) << "caller's done event";
    // The card was stopped after four blocks: 512 settling + 1024 samples.
    ASSERT_TRUE(eventually([&] { return sim->stateValue(0, "running") == "false"; }));
    EXPECT_EQ(StateNumber("samples_sent"), 512u + 1024u);

    std::vector<unsigned> buf(1000);
    unsigned got = 0;
    EXPECT_EQ(DQ4410_AI_Read(h, 1000, &got, buf.data(), 1000, 1, 1.0), 0);
    ASSERT_EQ(got, 1000u);
    for (unsigned s = 0; s < 1000; ++s) ASSERT_EQ(buf[s], Counter(0, s));
    // Finished, not stopped: the rest is there, setup is refused, no new done.
    EXPECT_EQ(DQ4410_AI_Read(h, 100, &got, buf.data(), 1000, 1, 0.0), DQ4410_ERR_TIMEOUT);
    EXPECT_EQ(got, 24u);
    EXPECT_EQ(buf[0], Counter(0, 1000));
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), DQ4410_ERR_AI_RUNNING);
    EXPECT_EQ(DQ4410_AI_Start(h), DQ4410_ERR_AI_RUNNING);
    EXPECT_EQ(DQ4410_AI_CfgTiming(h, 0, 20000, 0, 1000), DQ4410_ERR_AI_RUNNING);
    EXPECT_EQ(DQ4410_AI_WaitDoneEvent(h, 0.2), DQ4410_ERR_TIMEOUT);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    EXPECT_EQ(DQ4410_AI_Read(h, 1, &got, buf.data(), 1000, 1, 0.0), DQ4410_ERR_AI_NOT_STARTED);
    // Timing and buffer survive Stop: a new run at once.
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    EXPECT_EQ(DQ4410_AI_WaitDoneEvent(h, 10.0), 0);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    ::close(fd);
}

TEST_P(AIContinuousDirect, FiniteModeWithZeroScansIsDoneAtOnce) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 3, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 10000, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    EXPECT_EQ(DQ4410_AI_WaitDoneEvent(h, 10.0), 0);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    EXPECT_EQ(StateNumber("samples_sent"), 512u + 4 * 256u);
}

TEST_P(AIContinuous, ThresholdFiresOnceUntilAReadRearmsIt) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 20000, 1, 0), 0);
    EXPECT_EQ(DQ4410_AI_WaitSamplesEvent(h, 0), DQ4410_ERR_AI_NOT_STARTED) << "not running";
    ASSERT_EQ(DQ4410_AI_RegisterNSamplesEvent(h, 1024, EventHandle(fd)), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    EXPECT_EQ(DQ4410_AI_WaitSamplesEvent(h, 10.0), 0);
    EXPECT_TRUE(EventSignalled(fd, 5000)) << "caller's N-samples event";
    // Quiet while nobody reads, although more keeps arriving.
    EXPECT_EQ(DQ4410_AI_WaitSamplesEvent(h, 0.3), DQ4410_ERR_TIMEOUT);
    EXPECT_FALSE(EventSignalled(fd, 0));
    std::vector<unsigned> buf(2048);
    unsigned got = 0;
    ASSERT_EQ(DQ4410_AI_Read(h, 2048, &got, buf.data(), 2048, 1, 10.0), 0);
    EXPECT_EQ(DQ4410_AI_WaitSamplesEvent(h, 10.0), 0) << "re-armed by the read";
    EXPECT_TRUE(EventSignalled(fd, 5000));
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    ::close(fd);
}

// Whatever the threshold, blocks keep coming: the event fires at the first
// block that reaches it, and the scans are there to read. (A threshold below
// one block, or between two, once held the worker back for good.)
TEST_P(AIContinuous, AnyThresholdDeliversTheEventAndTheScans) {
    ASSERT_TRUE(CounterRun(0, 20000, 1, 0));
    for (const unsigned threshold : {1u, 100u, 255u, 256u, 1000u}) {
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ASSERT_EQ(DQ4410_AI_RegisterNSamplesEvent(h, threshold, EventHandle(fd)), 0);
        ASSERT_EQ(DQ4410_AI_Start(h), 0);
        EXPECT_EQ(DQ4410_AI_WaitSamplesEvent(h, 10.0), 0) << "threshold " << threshold;
        EXPECT_TRUE(EventSignalled(fd, 5000)) << "threshold " << threshold;
        std::vector<unsigned> buf(threshold);
        unsigned got = 0;
        // Already buffered: no waiting.
        EXPECT_EQ(DQ4410_AI_Read(h, threshold, &got, buf.data(), threshold, 1, 0.5), 0)
            << "threshold " << threshold;
        ASSERT_EQ(got, threshold);
        for (unsigned s = 0; s < got; ++s) ASSERT_EQ(buf[s], Counter(0, s)) << "threshold " << threshold;
        // The buffer went on past the threshold; after the read re-armed the
        // event it fires again.
        EXPECT_EQ(DQ4410_AI_WaitSamplesEvent(h, 10.0), 0) << "threshold " << threshold;
        EXPECT_EQ(DQ4410_AI_Stop(h), 0);
        ::close(fd);
    }
}

TEST_P(AIContinuous, RegistrationsAndReadArguments) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 1, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 10000, 1, 0), 0);
    unsigned got = 7, buf[200];
    EXPECT_EQ(DQ4410_AI_Read(h, 10, &got, buf, 200, 0, 1.0), DQ4410_ERR_AI_NOT_STARTED);
    EXPECT_EQ(got, 7u) << "not touched before the engine runs";
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    EXPECT_EQ(DQ4410_AI_WaitSamplesEvent(h, 0), DQ4410_ERR_NO_WAIT_EVENT) << "nothing registered";
    got = 7;
    EXPECT_EQ(DQ4410_AI_Read(h, 10, &got, buf, 200, 2, 1.0), DQ4410_ERR_FILL_MODE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(DQ4410_AI_Read(h, 10, nullptr, buf, 200, 0, 1.0), DQ4410_ERR_NULL_POINTER);
    EXPECT_EQ(DQ4410_AI_Read(h, 100, &got, buf, 199, 0, 1.0), DQ4410_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(DQ4410_AI_Read(h, 0x80000001u, &got, buf, 200, 0, 1.0), DQ4410_ERR_BUFFER_TOO_SMALL)
        << "w x n wraps";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DQ4410_AI_Read(h, 0, &got, buf, 200, 0, 5.0), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_LT(SecondsSince(t0), 2.0);
    EXPECT_EQ(DQ4410_AI_Read(h, 100, &got, buf, 200, 1, 0.0), DQ4410_ERR_TIMEOUT);  // no wait at all
    EXPECT_LE(got, 100u);
    EXPECT_EQ(DQ4410_AI_Read(h, 100, &got, buf, 200, 1, 5.0), 0);
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    EXPECT_EQ(DQ4410_AI_Stop(h), DQ4410_ERR_AI_NOT_STARTED);

    // CfgTiming drops the threshold.
    ASSERT_EQ(DQ4410_AI_RegisterNSamplesEvent(h, 256, nullptr), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 10000, 1, 0), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    EXPECT_EQ(DQ4410_AI_WaitSamplesEvent(h, 0), DQ4410_ERR_NO_WAIT_EVENT);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

TEST_P(AIContinuousFastOnDemand, OverflowIsReportedUntilStop) {
    SetAll("counter");
    // One channel at 50 Hz: a buffer of 3001 scans, limit 2998. Unpaced card,
    // gated by a level trigger that is held open: the stream pauses whenever
    // the level says so, so nothing can be told from the clock.
    sim->simctl("set", "0", "trigger=1");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 50, 1, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgDigAreaTrig(h, 0, 1), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    // Whole blocks fill it to 2816; 182 free is less than a block: the worker
    // waits for room, and the run is flagged, since the card may be dropping
    // what the buffer cannot take and nothing else can tell.
    ASSERT_TRUE(eventually([&] { return StateNumber("samples_sent") >= 512 + 2816; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(StateNumber("samples_sent"), 512u + 2816u);
    // The gap, if any, follows the scans that filled the buffer: the reads
    // before it answer 0, the one that reaches it ends there and answers
    // the overflow.
    std::vector<unsigned> buf(3000);
    unsigned got = 0;
    ASSERT_EQ(DQ4410_AI_Read(h, 75, &got, buf.data(), 3000, 1, 1.0), 0);
    EXPECT_EQ(got, 75u);
    EXPECT_EQ(buf[0], Counter(0, 0));
    ASSERT_EQ(DQ4410_AI_Read(h, 3000, &got, buf.data(), 3000, 1, 1.0), DQ4410_ERR_AI_OVERFLOW);
    EXPECT_EQ(got, 2816u - 75u) << "up to the gap, no further";
    EXPECT_EQ(buf[0], Counter(0, 75));
    EXPECT_EQ(buf[got - 1], Counter(0, 2815));
    // Room again: blocks resume, the flag stays.
    ASSERT_TRUE(eventually([&] { return StateNumber("samples_sent") >= 512 + 3072; }));
    EXPECT_EQ(DQ4410_AI_Read(h, 10, &got, buf.data(), 3000, 1, 1.0), DQ4410_ERR_AI_OVERFLOW) << "sticky";
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(buf[0], Counter(0, 2816));
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    // The unpaced card fills the new run's buffer too, an overflow of its own
    // by the time this thread reads; Stop cleared the old one all the same,
    // and the new run starts from an empty buffer.
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    const int32_t rc = DQ4410_AI_Read(h, 100, &got, buf.data(), 3000, 1, 10.0);
    EXPECT_TRUE(rc == 0 || rc == DQ4410_ERR_AI_OVERFLOW) << rc;
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(buf[0], Counter(0, 0)) << "a new run starts from an empty buffer";
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

// With the card's own clock known, a full buffer only means the samples wait
// in the card: the worker waits for room and nothing is flagged until the
// clock says the FIFO must have overflowed (the unpaced card never drops,
// and 65 536 samples last 22 minutes at 50 Hz).
TEST_P(AIContinuousFastOnDemand, AFullBufferAloneIsNoOverflowWhileTheClockIsKnown) {
    ASSERT_TRUE(CounterRun(0, 50, 1, 0));
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    ASSERT_TRUE(eventually([&] { return StateNumber("samples_sent") >= 512 + 2816; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(StateNumber("samples_sent"), 512u + 2816u) << "the worker waits for room";
    std::vector<unsigned> buf(3000);
    unsigned got = 0;
    uint64_t scan = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(DQ4410_AI_Read(h, 1000, &got, buf.data(), 3000, 1, 10.0), 0) << i;
        ASSERT_EQ(got, 1000u);
        for (unsigned k = 0; k < got; ++k) ASSERT_EQ(buf[k], Counter(0, scan + k)) << i;
        scan += got;
    }
    EXPECT_EQ(StateNumber("samples_dropped"), 0u);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

TEST_P(AIContinuousFast, ManyChannelsAtAVeryLowRateStillAcquire) {
    // 16 channels at 5 Hz each: the rate's buffer alone would hold less than
    // one block.
    ASSERT_TRUE(CounterRun(15, 5, 1, 10));
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    std::vector<unsigned> buf(16 * 300);
    unsigned got = 0;
    // The unpaced card fills the buffer (three blocks) at once and leaves no
    // room for a fourth, an overflow; the scans are delivered all the same.
    const int32_t rc = DQ4410_AI_Read(h, 300, &got, buf.data(), unsigned(buf.size()), 1, 10.0);
    EXPECT_TRUE(rc == 0 || rc == DQ4410_ERR_AI_OVERFLOW) << rc;
    EXPECT_EQ(got, 300u);
    EXPECT_EQ(buf[0], Counter(0, 0));
    EXPECT_EQ(buf[16 * 299 + 15], Counter(15, 299));
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

// Stop must end a worker whose sample transfer never completes, leave the
// buffer free and the engine startable again.
void ExpectStopEndsBlockedWorker(HANDLE h, SimProcess& sim, const char* why) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DQ4410_AI_Stop(h), 0) << why;
    const double took = SecondsSince(t0);
    std::printf("[ stop   ] %s: Stop took %.0f ms\n", why, took * 1000);
    EXPECT_LT(took, 3.0) << why;
    unsigned got = 0, buf[16];
    EXPECT_EQ(DQ4410_AI_Read(h, 1, &got, buf, 16, 1, 0.0), DQ4410_ERR_AI_NOT_STARTED) << why;
    EXPECT_TRUE(eventually([&] { return sim.stateValue(0, "running") == "false"; }))
        << why << ": stop packet";
}

TEST_P(AIContinuousStalledStop, StopEndsAWorkerBlockedByAStalledPipe) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 20000, 1, 0), 0);
    sim->simctl("fault", "0", "2", "stall");
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    unsigned got = 0, buf[256];
    EXPECT_EQ(DQ4410_AI_Read(h, 10, &got, buf, 256, 1, 0.2), DQ4410_ERR_TIMEOUT);
    EXPECT_EQ(got, 0u);
    ExpectStopEndsBlockedWorker(h, *sim, "stalled pipe");
    sim->simctl("fault", "0", "2", "none");
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf, 256, 1, 10.0), 0);
    EXPECT_EQ(got, 256u);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

TEST_P(AIContinuousStalledStop, StopPacketWaitsForACommandPipeThatStallsMeanwhile) {
    // The worker is freed from the stalled sample pipe only to meet a stalled
    // command pipe with its stop packet. Stop waits for it: cancelling that
    // pipe would drop the packet and leave the card running.
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 20000, 1, 0), 0);
    sim->simctl("fault", "0", "2", "stall");
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sim->simctl("fault", "0", "0", "stall");
    // Lifted well after Stop gave up on the sample pipe, well before the
    // stop packet's own time-out.
    std::thread lift([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        sim->simctl("fault", "0", "0", "none");
    });
    ExpectStopEndsBlockedWorker(h, *sim, "stalled sample and command pipes");
    lift.join();
    sim->simctl("fault", "0", "2", "none");
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    unsigned got = 0, buf[256];
    EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf, 256, 1, 10.0), 0);
    EXPECT_EQ(got, 256u);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

// A samples event fires only between transfers, so with one registered the
// transfers stay short even while a Read waits for more: the event for two
// transfers' worth (10 240 scans) comes some 100 ms before the Read's 31 000
// scans are all there, not with them at the end of one long transfer. The
// trigger holds the stream until the Read waits.
TEST_P(AIContinuous, ASamplesEventKeepsTheTransfersShortWhileAReadWaitsForMany) {
    ASSERT_TRUE(CounterRun(0, 250000, 1, 0));
    ASSERT_EQ(DQ4410_AI_CfgDigEdgeTrig(h, 0, 1, 0), 0);
    ASSERT_EQ(DQ4410_AI_RegisterNSamplesEvent(h, 10240, nullptr), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    const unsigned many = 31000;
    std::vector<unsigned> buf(many);
    unsigned got = 0;
    int32_t rc = 1;
    std::atomic<bool> readDone{false};
    std::thread reader([&] {
        rc = DQ4410_AI_Read(h, many, &got, buf.data(), many, 1, 10.0);
        readDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim->simctl("set", "0", "trigger=1");
    EXPECT_EQ(DQ4410_AI_WaitSamplesEvent(h, 5.0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(readDone.load()) << "the event came only with the Read's scans";
    reader.join();
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(got, many);
    for (unsigned s = 0; s < many; ++s) ASSERT_EQ(buf[s], Counter(0, s)) << "scan " << s;
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

TEST_P(AIContinuous, StopEndsAWorkerWaitingForATriggerThatNeverComes) {
    ASSERT_TRUE(CounterRun(1, 10000, 1, 0));
    ASSERT_EQ(DQ4410_AI_CfgDigEdgeTrig(h, 0, 1, 0), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    unsigned got = 0, buf[512];
    EXPECT_EQ(DQ4410_AI_Read(h, 10, &got, buf, 512, 1, 0.3), DQ4410_ERR_TIMEOUT);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(sim->stateValue(0, "trigger_waiting"), "true");
    ExpectStopEndsBlockedWorker(h, *sim, "trigger never came");
    // The same engine runs again once the trigger comes.
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim->simctl("set", "0", "trigger=1");
    EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf, 512, 1, 10.0), 0);
    EXPECT_EQ(got, 256u);
    EXPECT_EQ(buf[0], Counter(0, 0));
    EXPECT_EQ(buf[1], Counter(1, 0));
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

TEST_P(AIContinuous, ReadKeepsItsTimeOutWhileTheWorkersTransferHangs) {
    ASSERT_TRUE(CounterRun(0, 20000, 1, 0));
    ASSERT_EQ(DQ4410_AI_RegisterNSamplesEvent(h, 512, nullptr), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    ASSERT_EQ(DQ4410_AI_WaitSamplesEvent(h, 10.0), 0);
    sim->simctl("fault", "0", "2", "stall");  // the next transfer never completes
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<unsigned> buf(100000);
    unsigned got = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DQ4410_AI_Read(h, 100000, &got, buf.data(), 100000, 1, 0.3), DQ4410_ERR_TIMEOUT);
    EXPECT_LT(SecondsSince(t0), 3.0);
    ASSERT_GE(got, 512u) << "what was buffered is delivered";
    for (unsigned s = 0; s < got; ++s) ASSERT_EQ(buf[s], Counter(0, s));
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

// A streaming run has the card's next transfer asked for before it needs it;
// whatever that transfer brings after Stop belongs to the old run and never
// reaches the next one, which starts at its own first scan.
TEST_P(AIContinuous, EachRunStartsAtItsOwnFirstScanAfterAStreamingRun) {
    ASSERT_TRUE(CounterRun(1, 100000, 1, 0));  // 10 blocks of 2.56 ms per transfer
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(DQ4410_AI_Start(h), 0);
        const std::vector<unsigned> got = ReadScans(h, 2, 6000, 1000 + 700 * run, 1);
        ASSERT_EQ(got.size(), 12000u);
        for (unsigned s = 0; s < 6000; ++s) {
            ASSERT_EQ(got[2 * s], Counter(0, s)) << "run " << run << ", scan " << s;
            ASSERT_EQ(got[2 * s + 1], Counter(1, s)) << "run " << run << ", scan " << s;
        }
        // Stopped while the card still streams into the transfer asked ahead.
        EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    }
}

TEST_P(AIContinuous, CloseWhileRunningStopsTheCard) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 3, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 10000, 1, 0), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    ASSERT_TRUE(eventually([&] { return sim->stateValue(0, "running") == "true"; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DQ4410_DeviceClose(h), 0);
    h = DQ4410_INVALID_HANDLE;
    EXPECT_LT(SecondsSince(t0), 3.0);
    // The stop packet reached the card before its handle was closed.
    EXPECT_TRUE(eventually([&] { return sim->stateValue(0, "running") == "false"; }));
}

DQ4410_CARD_TESTS(AIContinuous, kAnyBackend);
DQ4410_CARD_TESTS(AIContinuousFast, kAnyBackend);
DQ4410_CARD_TESTS(AIContinuousDirect, kDirectCard);
DQ4410_CARD_TESTS(AIContinuousOnDemand, kSamplesOnDemand);
DQ4410_CARD_TESTS(AIContinuousFastOnDemand, kSamplesOnDemand);
DQ4410_CARD_TESTS(AIContinuousStalledStop, kAnyBackend);

}  // namespace
}  // namespace dq4410::test
