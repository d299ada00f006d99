// The single-shot engine: every read is a complete acquisition of its own.
#include <thread>

#include "ai_test_util.h"

namespace dq4410::test {
namespace {

// Covers reads made without AI_CfgTiming, where one AI_Read call sends the start command, discards
// 512 settling samples, collects blocks of 256 scans and sends the stop command. Each call starts
// the counter signal again at scan 0, so a buffer can be checked by value whatever was read
// before. Blocks are fetched whole, so the card sends more than was asked for when the count is
// not a multiple of 256. The direct fixture also checks exact sample counts and command packets.
class AISingle : public AICard {};
// Counts the samples the card sent: no host between that takes more.
class AISingleDirect : public AICard {};

TEST_P(AISingleDirect, InterleavedReadStartsDropsSettlingAndStops) {
    SetAll("counter");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 5, 5, 0, 0), 0);
    // This forgets the packets sent by the setup, so that the comparison below sees only those of
    // the read.
    ClearPackets();
    // Codes end at 8191, so an element still holding this fill value cannot pass for a sample.
    std::vector<unsigned> buf(1000, 0xDEADBEEF);
    unsigned got = 0;
    ASSERT_EQ(DQ4410_AI_Read(h, 1000, &got, buf.data(), 1000, 1, 1.0), 0);
    EXPECT_EQ(got, 1000u);
    for (unsigned s = 0; s < 1000; ++s) ASSERT_EQ(buf[s], Counter(5, s)) << s;
    // 1000 scans need four blocks, which is 1024 samples; the 24 left over are sent but not
    // delivered.
    EXPECT_EQ(StateNumber("samples_sent"), 512u + 4 * 256u);
    EXPECT_EQ(CommandPackets(), (std::vector<std::string>{"0301", "0300"}));
    EXPECT_EQ(sim->stateValue(0, "running"), "false");
}

TEST_P(AISingleDirect, GroupedReadUsesTheRequestedCountAsStride) {
    SetAll("counter");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 1, 0, 0), 0);
    for (unsigned fill : {0u, 7u}) {  // any mode but 1 is grouped
        std::vector<unsigned> buf(600, 0xDEADBEEF);
        unsigned got = 0;
        ASSERT_EQ(DQ4410_AI_Read(h, 300, &got, buf.data(), 600, fill, 1.0), 0);
        EXPECT_EQ(got, 300u);
        // Channel 1 begins at index 300, the requested count, and not at the block size of 256.
        // The second block must therefore continue each channel at its own offset 256 and stop
        // after 44 scans.
        for (unsigned s = 0; s < 300; ++s) {
            ASSERT_EQ(buf[s], Counter(0, s)) << "fill " << fill;
            ASSERT_EQ(buf[300 + s], Counter(1, s)) << "fill " << fill;
        }
    }
    // Each read: 512 settling + two blocks of 512 words.
    EXPECT_EQ(StateNumber("samples_sent"), 2 * (512u + 2 * 512u));
}

TEST_P(AISingleDirect, ZeroScansStillStartsAndStops) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ClearPackets();
    // got starts at 5 so that a 0 afterwards proves the call wrote it.
    unsigned got = 5, buf[1];
    EXPECT_EQ(DQ4410_AI_Read(h, 0, &got, buf, 0, 1, 1.0), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(StateNumber("samples_sent"), 512u);
    EXPECT_EQ(CommandPackets().size(), 2u);
}

// A grouped read of channels 3..6: each channel's first scans, and the card
// stopped after.
TEST_P(AISingle, GroupedReadDeliversTheFirstScansOfEachChannel) {
    SetAll("counter");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 3, 6, 0, 0), 0);
    std::vector<unsigned> buf(4 * 300, 0xDEADBEEF);
    unsigned got = 0;
    ASSERT_EQ(DQ4410_AI_Read(h, 300, &got, buf.data(), unsigned(buf.size()), 0, 10.0), 0);
    ASSERT_EQ(got, 300u);
    for (unsigned c = 0; c < 4; ++c)
        for (unsigned s = 0; s < 300; ++s)
            ASSERT_EQ(buf[size_t(c) * 300 + s], Counter(3 + c, s)) << c << "/" << s;
    EXPECT_TRUE(eventually([&] { return sim->stateValue(0, "running") == "false"; }));
}

TEST_P(AISingle, TimeOutIsTestedAfterEachBlock) {
    SetAll("counter");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);  // 20 000 samples/s
    std::vector<unsigned> buf(10000);
    unsigned got = 0;
    // Settling and the first block take 768 / 20 000 s, about 38 ms, far beyond the 1 ms limit.
    // The block is still delivered because the time is compared only once it is in.
    EXPECT_EQ(DQ4410_AI_Read(h, 10000, &got, buf.data(), 10000, 1, 0.001), DQ4410_ERR_TIMEOUT);
    EXPECT_EQ(got, 256u);
    EXPECT_EQ(buf[255], Counter(0, 255));
    EXPECT_EQ(DQ4410_AI_Read(h, 10000, &got, buf.data(), 10000, 0, 0.001), DQ4410_ERR_TIMEOUT);
    EXPECT_EQ(got, 256u);
    EXPECT_EQ(sim->stateValue(0, "running"), "false");
}

TEST_P(AISingle, ArgumentsAndEngineAnswers) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 3, 0, 0), 0);
    unsigned got = 9, buf[64];
    EXPECT_EQ(DQ4410_AI_Read(h, 16, nullptr, buf, 64, 1, 1.0), DQ4410_ERR_NULL_POINTER);
    // 17 scans of four channels need 68 elements, four more than buf has; 16 scans fit exactly.
    EXPECT_EQ(DQ4410_AI_Read(h, 17, &got, buf, 64, 1, 1.0), DQ4410_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(got, 9u) << "the buffer is checked before the count is cleared";
    EXPECT_EQ(DQ4410_AI_Start(h), 0);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    EXPECT_EQ(DQ4410_AI_RegisterNSamplesEvent(h, 10, nullptr), DQ4410_ERR_NO_TIMING);
    EXPECT_EQ(DQ4410_AI_WaitSamplesEvent(h, 0), DQ4410_ERR_NO_TIMING);
    EXPECT_EQ(DQ4410_AI_RegisterEventDone(h, nullptr), DQ4410_ERR_NO_TIMING);
    EXPECT_EQ(DQ4410_AI_WaitDoneEvent(h, 0), DQ4410_ERR_NO_TIMING);
    // Never running: setup is never refused on its account.
    EXPECT_EQ(DQ4410_AI_CfgDigEdgeTrig(h, 0, 1, 0), 0);
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 3, 0, 0), 0);
}

TEST_P(AISingle, AReadBlockedByATriggerIsBoundedByItsTimeOut) {
    SetAll("counter");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgDigEdgeTrig(h, 0, 1, 0), 0);
    std::vector<unsigned> buf(1000);
    unsigned got = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // The trigger holds back even the settling samples, so no block completes and a time test
    // after each block could not end this read. The wait itself has to be bounded.
    EXPECT_EQ(DQ4410_AI_Read(h, 1000, &got, buf.data(), 1000, 1, 0.3), DQ4410_ERR_TIMEOUT);
    const double took = SecondsSince(t0);
    std::printf("[ single ] read blocked by the trigger ended after %.0f ms\n", took * 1000);
    EXPECT_EQ(got, 0u);
    EXPECT_LT(took, 5.0);
    EXPECT_TRUE(eventually([&] { return sim->stateValue(0, "running") == "false"; }));
    // The engine's lock is free and the sample pipe works again.
    ASSERT_EQ(DQ4410_AI_DisableTrig(h), 0);
    EXPECT_EQ(DQ4410_AI_Read(h, 1000, &got, buf.data(), 1000, 1, 5.0), 0);
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(buf[999], Counter(0, 999));
}

TEST_P(AISingle, AReadOnAFailingPipeReportsTheDevice) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    sim->simctl("fault", "0", "2", "fail");
    std::vector<unsigned> buf(1000, 0xDEADBEEF);
    unsigned got = 0;
    // With a time-out of 0 a late answer could also be a time-out, so this pins down that the
    // device error is the one reported.
    EXPECT_EQ(DQ4410_AI_Read(h, 1000, &got, buf.data(), 1000, 1, 0.0), DQ4410_ERR_DEVICE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(buf[0], 0xDEADBEEFu) << "nothing made up";
}

TEST_P(AISingle, ReadsOnTwoThreadsTakeTurns) {
    SetAll("counter");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 1, 0, 0), 0);
    std::vector<unsigned> a(2000), b(2000);
    unsigned gotA = 0, gotB = 0;
    int32_t rcA = 1, rcB = 1;
    std::thread t([&] { rcA = DQ4410_AI_Read(h, 1000, &gotA, a.data(), 2000, 1, 5.0); });
    rcB = DQ4410_AI_Read(h, 1000, &gotB, b.data(), 2000, 1, 5.0);
    // The join comes before the checks because the thread writes rcA, gotA and a, and because an
    // ASSERT that returned with the thread still joinable would terminate the program.
    t.join();
    EXPECT_EQ(rcA, 0);
    EXPECT_EQ(rcB, 0);
    // Each read is its own acquisition from scan 0.
    for (unsigned s = 0; s < 1000; ++s) {
        // If both calls drew on one acquisition, each would miss the scans the other took.
        ASSERT_EQ(a[2 * s], Counter(0, s));
        ASSERT_EQ(b[2 * s + 1], Counter(1, s));
    }
}

DQ4410_CARD_TESTS(AISingle, kAnyBackend);
DQ4410_CARD_TESTS(AISingleDirect, kDirectCard);

}  // namespace
}  // namespace dq4410::test
