// The engines and the sample buffer on their own (no card attached where the
// behaviour does not need one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "ai_ctrl/dllthread.h"
#include "wire/fifo_watch.h"
#include "ai_ctrl/singleread.h"
#include "buffer/samplebuffer.h"

namespace dq4410 {
namespace {

TEST(AISampleBuffer, SizingFollowsRateMinimumAndWholeScans) {
    struct Row {
        uint32_t rate;
        uint64_t minSamples;
        uint32_t channels;
        uint32_t capacity;
    };
    const Row rows[] = {
        {40000, 40010, 4, 300004},  // the worked example: 75 001 scans
        {99, 10, 1, 3001},         {100, 10, 1, 30001},        {9999, 10, 3, 30003},
        {10000, 10, 16, 300016},   {10000000, 10, 2, 3000002}, {20000, 200000, 1, 600001},
        {50, 2000, 7, 6006},  // 6000 is not a multiple of 7
    };
    for (const Row& r : rows) {
        CSampleBuffer<uint16_t> b;
        ASSERT_TRUE(b.Allocate(r.rate, r.minSamples, r.channels));
        EXPECT_EQ(b.GetCapacity(), r.capacity) << r.rate << "/" << r.minSamples << "/" << r.channels;
        EXPECT_EQ(b.GetCapacityScans(), r.capacity / r.channels);
        EXPECT_EQ(b.BlockBytes(), size_t(r.capacity) * 2 + 100);
        ASSERT_NE(b.GetData(), nullptr);
        b.GetData()[r.capacity - 1] = 0xABCD;  // the whole block is usable
    }
    CSampleBuffer<uint32_t> ao;
    ASSERT_TRUE(ao.Allocate(40000, 40010, 4));
    EXPECT_EQ(ao.BlockBytes(), size_t(300004) * 4 + 100);
}

TEST(AISampleBuffer, NoChannelsOrAnImpossibleSizeGiveNoBlock) {
    CSampleBuffer<uint16_t> b;
    ASSERT_TRUE(b.Allocate(1000, 10, 2));
    EXPECT_FALSE(b.Allocate(1000, 10, 0));
    EXPECT_EQ(b.GetData(), nullptr) << "the old block is gone, nothing replaced it";
    EXPECT_EQ(b.GetCapacityScans(), 0u);
    EXPECT_FALSE(b.Allocate(1000, uint64_t{0xFFFFFFFF} * 16 + 10, 16));
    EXPECT_EQ(b.GetCapacity(), 0u);
}

TEST(AIVirtualPool, FreeIgnoresUnknownBlocks) {
    CVirtualPool pool;
    void* a = pool.Alloc(5000);
    void* b = pool.Alloc(100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool.BlockCount(), 2u);
    int local = 0;
    pool.Free(&local);
    EXPECT_EQ(pool.BlockCount(), 2u);
    pool.Free(a);
    EXPECT_EQ(pool.BlockCount(), 1u);
    pool.Free(a);
    EXPECT_EQ(pool.BlockCount(), 1u);
    // The rest goes with the pool.
}

TEST(AIDllThread, WithoutChannelsTimingIsRefusedAndNothingStarts) {
    CDllThread e;
    EXPECT_EQ(e.CfgTiming(1000.0, 1, 100), DQ4410_ERR_AI_NOT_INITIALISED);
    EXPECT_EQ(e.IsTimingSet(), 0);
    EXPECT_EQ(e.Start(), DQ4410_ERR_NO_TIMING);
    EXPECT_EQ(e.IsRunning(), 0);
}

TEST(AIDllThread, FailedAllocationLeavesTheEngineUnstartable) {
    CDllThread e;
    e.Init(0, 15, 0);
    ASSERT_EQ(e.CfgTiming(1000.0, 1, 100), 0);
    EXPECT_EQ(e.IsTimingSet(), 1);
    // A finite length whose buffer cannot exist.
    EXPECT_EQ(e.CfgTiming(1000.0, 0, 0xFFFFFFFFu), DQ4410_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(e.IsTimingSet(), 0);
    EXPECT_EQ(e.GetBufferBytes(), 0u);
    EXPECT_EQ(e.Start(), DQ4410_ERR_NO_TIMING);
    EXPECT_EQ(e.IsRunning(), 0);
}

TEST(AIDllThread, TimingSizesTheBufferAndKeepsTheWorkedExample) {
    CDllThread e;
    e.Init(0, 3, 1);
    EXPECT_EQ(e.GetChannelCount(), 4u);
    ASSERT_EQ(e.CfgTiming(10000.0, 0, 10000), 0);
    EXPECT_EQ(e.GetTotalRate(), 40000.0);
    EXPECT_EQ(e.GetCapacityScans(), 75001u);
    EXPECT_EQ(e.GetBufferBytes(), 600108u);
    EXPECT_EQ(e.GetTimingFlag(), 1.0);
    e.Reset();
    EXPECT_EQ(e.GetTimingFlag(), 0.0);
    EXPECT_EQ(e.Start(), DQ4410_ERR_NO_TIMING);
}

// Programs that read a whole buffer at once (dq4410 record) size their chunk
// by AiBufferScans: it must be what the engine's timing allocates.
TEST(AIDllThread, TheSharedSizingRuleGivesTheBufferTimingAllocates) {
    struct Row {
        unsigned first, last;
        double rate;  // per channel
        uint32_t samplesPerChan;
    };
    const Row rows[] = {
        {0, 3, 10000.0, 10000},  // the worked example: 75 001 scans
        {0, 15, 15625.0, 31250}, {0, 0, 250000.0, 500000}, {2, 4, 1000.0, 2000},
        {0, 0, 50.0, 256},       {0, 6, 33.3, 300},        {0, 15, 1.0, 0},  // three blocks' room
        {0, 15, 0.5, 256},       {5, 5, 99.9, 0},          {0, 1, 5000.0, 1},
    };
    for (const Row& r : rows) {
        CDllThread e;
        e.Init(r.first, r.last, 1);
        const uint32_t n = r.last - r.first + 1;
        ASSERT_EQ(e.CfgTiming(r.rate, 1, r.samplesPerChan), 0);
        EXPECT_EQ(e.GetCapacityScans(), AiBufferScans(r.rate, r.samplesPerChan, n))
            << n << " channels at " << r.rate << ", " << r.samplesPerChan << " scans";
    }
    // The block room: 16 channels at 1 sample/s would get 3 × 1000 + 16
    // samples, less than three blocks above the worker's limit.
    EXPECT_EQ(AiBufferScans(1.0, 0, 16), (3 * (wire::kBlockScans + 3) * 16 + 16) / 16);
}

TEST(AIDllThread, ThresholdIsClearedByTimingAndReset) {
    CDllThread e;
    e.Init(0, 0, 0);
    EXPECT_EQ(e.RegisterNSamplesEvent(500, nullptr), 0);
    EXPECT_EQ(e.GetThreshold(), 500u);
    ASSERT_EQ(e.CfgTiming(1000.0, 1, 0), 0);
    EXPECT_EQ(e.GetThreshold(), 0u);
    EXPECT_EQ(e.RegisterNSamplesEvent(500, nullptr), 0);
    e.Reset();
    EXPECT_EQ(e.GetThreshold(), 0u);
}

TEST(AIDllThread, TransfersAreWholeBlocksOfAtMostTwentyAndAHalfMilliseconds) {
    struct Row {
        double totalRate;
        uint32_t channels;
        uint32_t scans;
    };
    const Row rows[] = {
        {250000, 1, 20 * 256},  // 20.48 ms
        {250000, 4, 5 * 256},   // 20.48 ms
        {250000, 16, 256},      // one block is 16.4 ms, two would be 32.8 ms
        {250000, 8, 2 * 256},   // 16.4 ms; 3 blocks would be 24.6 ms
        {125000, 1, 10 * 256},  // 20.48 ms
        {20000, 1, 256},        // 12.8 ms; 2 blocks would be 25.6 ms
        {10000, 1, 256},        // one block takes longer than 20.5 ms
        {50, 16, 256},
        {1000000, 1, 80 * 256},     // 20.48 ms
        {40000000, 1, 2048 * 256},  // bounded by 1 MiB per transfer
        {40000000, 16, 128 * 256},
        {0, 3, 256},
    };
    for (const Row& r : rows) {
        const uint32_t scans = CDllThread::TransferScans(r.totalRate, r.channels);
        EXPECT_EQ(scans, r.scans) << r.totalRate << " samples/s, " << r.channels << " channels";
        EXPECT_EQ(scans % CDllThread::kBlockScans, 0u);
    }
}

TEST(AIDllThread, LongTransfersAreWholeBlocksOfAtMostAnEighthOfASecond) {
    struct Row {
        double totalRate;
        uint32_t channels;
        uint32_t scans;
    };
    const Row rows[] = {
        {250000, 1, 122 * 256},     // 124.9 ms: a Read of 100 ms (98 blocks) fits
        {250000, 4, 30 * 256},      // 122.9 ms
        {250000, 16, 7 * 256},      // 114.7 ms: 100 ms is 6.1 blocks
        {10000, 1, 4 * 256},        // 102.4 ms
        {1000, 1, 256},             // one block takes longer: as short as the short ones
        {40000000, 1, 2048 * 256},  // bounded by 1 MiB, as the short ones
        {0, 3, 256},
    };
    for (const Row& r : rows) {
        const uint32_t scans = CDllThread::LongestTransferScans(r.totalRate, r.channels);
        EXPECT_EQ(scans, r.scans) << r.totalRate << " samples/s, " << r.channels << " channels";
        EXPECT_GE(scans, CDllThread::TransferScans(r.totalRate, r.channels));
    }
}

TEST(AIDllThread, ReadsAskedAheadCoverTwiceTheRoundTripWithinTheBuffer) {
    struct Row {
        double roundTrip, scanRate;
        uint32_t transferScans, bufferScans, reads;
    };
    const Row rows[] = {
        {0.0, 15625, 256, 18751, 1},         // unknown (a local card): one, as always
        {0.00005, 15625, 256, 18751, 1},     // a local socket
        {0.02, 15625, 256, 18751, 3},        // 40 ms of 16.4 ms transfers: 2.4, rounded up
        {0.1, 15625, 256, 18751, 13},        // 200 ms: 12.2
        {0.2, 15625, 256, 18751, 25},        // 400 ms: 24.4
        {0.2, 15625, 256, 4096, 7},          // half the buffer holds 8 transfers: 7 and the one read
        {0.2, 15625, 256, 300, 1},           // no room for more than the one read
        {30.0, 250000, 5120, 1u << 22, 64},  // bounded
        {0.02, 15625, 1792, 18751, 1},       // long transfers: one covers 40 ms
        {0.2, 15625, 1792, 18751, 4},        // 400 ms of 115 ms transfers: 3.5, rounded up
        {0.2, 15625, 1792, 8192, 1},         // half the buffer holds two: only the one read
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CDllThread::AheadReads(r.roundTrip, r.scanRate, r.transferScans, r.bufferScans), r.reads)
            << r.roundTrip << " s, " << r.bufferScans << " scans of buffer";
    }
}

TEST(AIDllThread, SlowLinksTakeTheLongestTransfersWhoseReadsAheadCoverTheRoundTrip) {
    struct Row {
        double roundTrip, scanRate;
        uint32_t shortScans, longestScans, bufferScans, scans;
    };
    const Row rows[] = {
        {0.0, 15625, 256, 1792, 18751, 256},      // a local card: the short ones (Reads pace longer ones)
        {0.00005, 15625, 256, 1792, 18751, 256},  // a local socket: one read ahead carries it
        {0.02, 15625, 256, 1792, 18751, 1792},    // one long read ahead covers 20 ms
        {0.1, 15625, 256, 1792, 18751, 1792},     // two (for 200 ms) fit
        {0.4, 15625, 256, 1792, 18748, 1792},     // four cover 400 ms within half the buffer
        {0.2, 15625, 256, 1792, 8192, 512},       // the buffer holds 7 of 512, not 4 of 768
        {0.2, 15625, 256, 1792, 4096, 256},       // none covers it: the short ones, as many as fit
        {0.2, 250000, 5120, 31232, 1u << 22, 31232},  // one channel at the card's top rate
        {0.4, 250000, 5120, 31232, 299998, 29952},    // 4 of 29 952 fit, 3 of 31 232 do not cover it
        {0.2, 250000, 5120, 31300, 1u << 22, 31232},  // whole blocks only
        {1.0, 1000, 256, 256, 1u << 20, 256},         // one block is already the longest
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CDllThread::LinkTransferScans(r.roundTrip, r.scanRate, r.shortScans, r.longestScans,
                                                r.bufferScans),
                  r.scans)
            << r.roundTrip << " s, " << r.scanRate << " scans/s, " << r.bufferScans << " scans of buffer";
    }
}

TEST(AIDllThread, PacedTransfersMakeUpWhatTheWaitingReadLacks) {
    struct Row {
        uint32_t need, have, scans;
    };
    // One channel at 250 000 samples/s: 5120 scans short, 31232 long.
    const uint32_t shortScans = 5120, longest = 31232;
    const Row rows[] = {
        {0, 0, shortScans},                             // nobody waits for more than a short transfer
        {5120, 0, shortScans},      {25000, 0, 25088},  // 98 blocks: the whole Read in one transfer
        {25000, 300, 24832},                            // 24 700 lacking: 96.5 blocks, rounded up to 97
        {25000, 25300, 24832},                          // the next Read's scans, less the 300 it will find
        {25000, 24000, shortScans},                     // 1000 lacking: a short transfer is enough
        {100000, 0, longest},                           // never longer than the longest
        {0xFFFFFFFFu, 7, longest},
    };
    for (const Row& r : rows) {
        const uint32_t scans = CDllThread::PacedTransferScans(r.need, r.have, shortScans, longest);
        EXPECT_EQ(scans % CDllThread::kBlockScans, 0u);
        EXPECT_GE(scans, shortScans);
        EXPECT_LE(scans, longest);
        // Enough for the Read that waits, unless that is beyond the longest.
        if (r.need > shortScans && r.need - r.have % r.need <= longest) {
            EXPECT_GE(r.have % r.need + scans, r.need) << r.need << " needed, " << r.have << " buffered";
        }
        EXPECT_EQ(scans, r.scans) << r.need << " needed, " << r.have << " buffered";
    }
    // A backend that keeps reads of its own queued has no long transfers.
    EXPECT_EQ(CDllThread::PacedTransferScans(25000, 0, shortScans, shortScans), shortScans);
}

TEST(AISingleRead, WithoutChannelsAReadIsRefused) {
    CSingleRead e;
    unsigned got = 5, buf[4];
    EXPECT_EQ(e.Read(10, &got, buf, 4, 1, 1.0), DQ4410_ERR_AI_NOT_INITIALISED);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(e.IsRunning(), 0);
    EXPECT_EQ(e.GetTimingFlag(), 0.0);
    EXPECT_EQ(e.CfgTiming(1000, 1, 10), DQ4410_ERR_NO_TIMING);
}

}  // namespace
}  // namespace dq4410

namespace dq4410 {
namespace {

// Blocks arriving at given times (seconds) with a card of 1000 scans/s and a
// FIFO of 500 scans: whether the watch calls the run overflowed.
bool Flagged(double rate, const std::vector<std::pair<double, uint64_t>>& arrivals) {
    CFifoWatch watch(rate, 500);
    bool flagged = false;
    for (const auto& [t, scans] : arrivals) flagged = watch.Arrived(scans, t) || flagged;
    return flagged;
}

TEST(AIFifoWatch, FlagsOnlyWhatTheFifoCannotHaveHeld) {
    std::vector<std::pair<double, uint64_t>> steady;
    for (int i = 0; i < 1000; ++i) steady.push_back({100.0 + i * 0.256, 256});
    struct Case {
        const char* what;
        double rate;
        std::vector<std::pair<double, uint64_t>> arrivals;
        bool flagged;
    };
    const Case cases[] = {
        {"blocks as the clock makes them", 1000, steady, false},
        {"a pause of 0.7 s: 444 scans waited", 1000, {{0, 256}, {0.7, 256}}, false},
        {"a pause of 1 s: 744 scans waited", 1000, {{0, 256}, {1.0, 256}}, true},
        {"the pause comes late in the run", 1000,
         [&] {
             auto a = steady;
             a.push_back({a.back().first + 1.0, 256});
             return a;
         }(),
         true},
        // The FIFO held scans at the first block: they came quickly after
        // it. That credit must not hide a later pause.
        {"a full FIFO at the start, then a pause",
         1000,
         {{0, 256}, {0.01, 256}, {0.02, 256}, {0.03, 256}, {0.83, 256}},
         true},
        // The clock's rate is not known (external clock, level trigger).
        {"no rate", 0, {{0, 256}, {100.0, 256}}, false},
        // A card whose clock runs a little slow is no lost sample.
        {"clock 100 ppm slow for an hour", 1000,
         [] {
             std::vector<std::pair<double, uint64_t>> a;
             for (double t = 0; t < 3600; t += 0.256 / 0.9999) a.push_back({t, 256});
             return a;
         }(),
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(Flagged(c.rate, c.arrivals), c.flagged) << c.what;
}

// A loss is told at the block after it, once: the scans that were dropped
// never arrive, yet the blocks after them are no new loss. A later pause is.
TEST(AIFifoWatch, EachLossIsToldOnce) {
    CFifoWatch watch(1000, 500);
    const std::pair<double, bool> arrivals[] = {{0, false},     {1.0, true},   {1.256, false},
                                                {1.512, false}, {2.512, true}, {2.768, false},
                                                {3.024, false}, {3.280, false}};
    for (const auto& [t, told] : arrivals) EXPECT_EQ(watch.Arrived(256, t), told) << "block at " << t;
}

// While no block can be taken (the host's buffer has no room), the watch
// tells from the clock alone when the FIFO must have overflowed: 1000
// scans/s, a FIFO of 500 scans, the last block at 10 s.
TEST(AIFifoWatch, WithoutArrivalsTheClockAloneTellsWhenTheFifoOverflowed) {
    struct Case {
        const char* what;
        double rate;
        bool started;
        double at;
        bool exceeded;
    };
    const Case cases[] = {
        {"0.4 s later: 400 scans wait", 1000, true, 10.4, false},
        {"0.6 s later: 600 scans were due", 1000, true, 10.6, true},
        {"before the first block (a trigger not yet come)", 1000, false, 100.0, false},
        {"no rate", 0, true, 100.0, false},
    };
    for (const Case& c : cases) {
        CFifoWatch watch(c.rate, 500);
        EXPECT_EQ(watch.Watching(), c.rate > 0) << c.what;
        if (c.started) {
            watch.Arrived(256, 9.744);
            watch.Arrived(256, 10.0);
        }
        EXPECT_EQ(watch.Exceeded(c.at), c.exceeded) << c.what;
    }
}

// An edge trigger: the watch starts at the first block, yet a FIFO the
// first reads found full is told, and one they found part full is not.
// 1000 scans/s, a FIFO of 500 scans (480 beside the settling words), blocks
// of 64 scans, the first at 10 s.
TEST(AIFifoWatch, WithAnEdgeTriggerAFifoTheFirstReadsFoundFullIsTold) {
    struct Case {
        const char* what;
        double late;     // the first reads went this long after the start packet
        unsigned burst;  // blocks that came at once (0.1 ms apart) from the first on
        double pauseAt;  // then blocks as the clock makes them, after a pause of this long
        int toldAt;      // the block that tells the loss (-1: none)
        bool firstFill;  // ... as one of the first fill
    };
    const Case cases[] = {
        {"the first reads found it full", 0.6, 8, 0, 6, true},
        {"found it part full (256 scans)", 0.6, 4, 0, -1, false},
        {"found it short of full by more than the slack (384 scans)", 0.6, 6, 0, -1, false},
        {"the edge came once they waited", 0.6, 1, 0, -1, false},
        // A trigger cannot come before the start packet: reads that went
        // 0.1 s after it cannot have found more than 100 scans, whatever the
        // first blocks seem to say (a first block the host took late).
        {"the reads went too early for it to fill", 0.1, 8, 0, -1, false},
        // Long after the first block, what comes at once is no first fill:
        // the count from the first block tells that pause.
        {"a stall 3 s after the first block", 0.6, 1, 3.0, 1, false},
    };
    for (const Case& c : cases) {
        CFifoWatch watch(1000, 500);
        watch.FirstReadsAsked(c.late, 480, 64);
        std::vector<double> at;
        for (unsigned i = 0; i < c.burst; ++i) at.push_back(10.0 + i * 1e-4);
        const double from = at.back() + c.pauseAt;
        for (unsigned i = 1; i <= 20; ++i) at.push_back(from + i * 0.064);
        int told = -1;
        bool firstFill = false;
        for (size_t i = 0; i < at.size(); ++i) {
            if (watch.Arrived(64, at[i]) && told < 0) {
                told = int(i);
                firstFill = watch.LostAtFirstFill();
            }
        }
        EXPECT_EQ(told, c.toldAt) << c.what;
        EXPECT_EQ(firstFill, c.firstFill) << c.what;
    }
}

TEST(AIFifoWatch, DepthFromTheEnvironment) {
    struct Case {
        const char* value;
        uint32_t samples;
    };
    const Case cases[] = {{nullptr, 65536}, {"", 65536},   {"4096", 4096}, {"1", 1},
                          {"0", 65536},     {"-5", 65536}, {"12k", 65536}, {"99999999999", 65536}};
    for (const Case& c : cases) {
        if (c.value) ::setenv(CFifoWatch::kFifoVariable, c.value, 1);
        else ::unsetenv(CFifoWatch::kFifoVariable);
        EXPECT_EQ(CFifoWatch::FifoSamples(), c.samples) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv(CFifoWatch::kFifoVariable);
}

}  // namespace
}  // namespace dq4410
