// Channel setup, timing and triggers against a simulated card: the bytes the
// card receives, the order of the checks and their codes, the claim.
#include <cmath>
#include <limits>

#include "ai_test_util.h"

namespace dq4410::test {
namespace {

// Adds nothing to AICard but a suite name of its own. The tests use h without opening it, and some
// of them expect NOT_INITIALISED from their first call, so the fixture's setup must not call
// DQ4410_AI_InitChan.
class AISetup : public AICard {};

// Pins the exact packets and their order, so a reordered or extra send fails here even when the
// card would end in the same state. The values differ from the defaults (channel 15, range 2,
// terminal 1) so that a field left at zero shows up.
TEST_P(AISetup, InitChanSendsFrontEndStopRecordAndDisarm) {
    ClearPackets();
    ASSERT_EQ(DQ4410_AI_InitChan(h, 15, 15, 2, 1), 0);
    const std::vector<std::string> p = CommandPackets();
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0], "012080");
    // The value follows the command byte low byte first: 01 10 is 0x1001, which the simulator
    // reports back as its frontend state below.
    EXPECT_EQ(p[1], "010110");  // range 2, differential: 0x1001
    EXPECT_EQ(p[2], "0300");
    // One channel: divider 2000 (0x7d0), low-rate flag 1.
    EXPECT_EQ(p[3], "020f0f1001"
                    "d007"
                    "000000000000000000"
                    "01"
                    "00");
    EXPECT_EQ(p[4], p[3]);  // the disarm clears bits 1 and 2: nothing set yet
    EXPECT_EQ(sim->stateValue(0, "range"), "2");
    EXPECT_EQ(sim->stateValue(0, "terminal"), "1");
    EXPECT_EQ(sim->stateValue(0, "frontend"), "0x1001");
}

// Byte map of the 18-byte record as these tests read it: 1 and 2 first and last channel, 3 the
// mode, 5 to 8 the divider with the low byte first, 16 the low-rate flag. Sixteen channels give
// divider 160, and 40 MHz / 160 is the 250 000 samples/s checked at the end.
TEST_P(AISetup, SixteenChannelRecord) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 15, 0, 0), 0);
    const std::vector<uint8_t> r = Record();
    const std::vector<uint8_t> want = {0x02, 0, 15, 0x10, 1, 160, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(r, want);
    EXPECT_EQ(sim->stateValue(0, "frontend"), "0x0800");  // range 0 single-ended
    EXPECT_EQ(sim->stateValue(0, "rate"), "250000");
}

// The default is 20 000 scans/s, held to 250 000 samples/s in all, and the division truncates.
// Three channels: 40 MHz / 60 000 = 666.67, stored as 666. Twelve still fit with 240 000 samples/s
// (166), while thirteen would need 260 000 and so stop at 160, as do all larger counts.
TEST_P(AISetup, DefaultClockByChannelCount) {
    const uint32_t dividers[16] = {2000, 1000, 666, 500, 400, 333, 285, 250,
                                   222,  200,  181, 166, 160, 160, 160, 160};
    for (unsigned n = 1; n <= 16; ++n) {
        const unsigned first = 16 - n;  // any block of n channels
        ASSERT_EQ(DQ4410_AI_InitChan(h, first, 15, 1, 0), 0) << n;
        const std::vector<uint8_t> r = Record();
        EXPECT_EQ(r[1], first);
        EXPECT_EQ(Divider(r), dividers[n - 1]) << n << " channels";
        // One channel runs at 20 000 samples/s and sets the flag; two already make 40 000 and do
        // not.
        EXPECT_EQ(r[16], n == 1 ? 1 : 0) << n << " channels";
    }
}

// The divider is 40 MHz over channels x rate, cut to a whole number: 3 x 7 = 21 samples/s gives 1
// 904 761. The low-rate flag goes by the same product, up to and including 30 000.
TEST_P(AISetup, TimingExamples) {
    struct Row {
        unsigned channels;
        double rate;
        uint32_t divider;
        uint8_t lowRate;
    };
    // The rows at 30 000 and 30 001 share divider 1333 but differ in the flag, so the flag has to
    // come from the rate and cannot be worked out from the divider. 4 x 10 000 has it clear, which
    // shows that the total counts, not the rate per channel.
    const Row rows[] = {
        {1, 10000, 4000, 1}, {4, 10000, 1000, 0}, {1, 30000, 1333, 1},
        {1, 30001, 1333, 0}, {16, 15625, 160, 0}, {3, 7, 1904761, 1},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(DQ4410_AI_InitChan(h, 0, row.channels - 1, 0, 0), 0);
        ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, row.rate, 1, 1000), 0) << row.channels << "x" << row.rate;
        const std::vector<uint8_t> r = Record();
        EXPECT_EQ(Divider(r), row.divider) << row.channels << "x" << row.rate;
        EXPECT_EQ(r[16], row.lowRate) << row.channels << "x" << row.rate;
        EXPECT_EQ(r[3], 0x10);
    }
}

// The divider is 32 bits: the slowest clock it holds is 40 MHz / (2^32 - 1),
// about 0.0093 samples/s in all. A slower rate would wrap it into a fast
// clock, so it is refused and nothing is sent.
TEST_P(AISetup, SlowRatesBeyondTheDividerAreRefused) {
    struct Row {
        unsigned channels;
        double rate;
        int32_t code;
        uint32_t divider;  // on the card afterwards
    };
    const Row rows[] = {
        {1, 1.0, 0, 40000000u},
        {1, 0.0094, 0, 4255319148u},
        {1, 0.0093, DQ4410_ERR_FREQUENCY, 4255319148u},  // 4 301 075 268: does not fit
        {1, 0.001, DQ4410_ERR_FREQUENCY, 4255319148u},
        {1, 1e-300, DQ4410_ERR_FREQUENCY, 4255319148u},
        {2, 0.0047, 0, 4255319148u},  // the aggregate rate counts
        {2, 0.0046, DQ4410_ERR_FREQUENCY, 4255319148u},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(DQ4410_AI_InitChan(h, 0, r.channels - 1, 0, 0), 0);
        // InitChan has just put the default divider on the card. An accepted slow rate first
        // (0.0094, or 2 x 0.0047) gives the refused call a known divider to leave alone: 40 MHz /
        // 0.0094 = 4 255 319 148, just under 2^32.
        if (r.code != 0) {
            ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, r.channels == 1 ? 0.0094 : 0.0047, 1, 10), 0);
        }
        // Clearing after the preparing calls leaves only the tested call's packets to count: one
        // record when accepted, none when refused.
        ClearPackets();
        EXPECT_EQ(DQ4410_AI_CfgTiming(h, 0, r.rate, 1, 10), r.code) << r.channels << " x " << r.rate;
        EXPECT_EQ(CommandPackets().size(), r.code == 0 ? 1u : 0u) << r.channels << " x " << r.rate;
        EXPECT_EQ(Divider(Record()), r.divider) << r.channels << " x " << r.rate;
    }
}

// The steps of a sequence build on each other, since each call edits the mode left by the one
// before. Bit 1 is set by a trigger and by the external clock alike, bit 3 marks a level trigger,
// and bit 4 is the polarity, set for rising or high. High level is thus 0x10 + 0x08 + 0x02 = 0x1A.
TEST_P(AISetup, ModeByteThroughTriggerSequences) {
    struct Step {
        const char* what;
        int (*call)(HANDLE);
        uint8_t mode;
    };
    auto timing0 = [](HANDLE d) { return int(DQ4410_AI_CfgTiming(d, 0, 1000, 1, 100)); };
    auto timing1 = [](HANDLE d) { return int(DQ4410_AI_CfgTiming(d, 1, 1000, 1, 100)); };
    auto rising = [](HANDLE d) { return int(DQ4410_AI_CfgDigEdgeTrig(d, 0, 1, 0)); };
    auto falling = [](HANDLE d) { return int(DQ4410_AI_CfgDigEdgeTrig(d, 0, 0, 0)); };
    auto high = [](HANDLE d) { return int(DQ4410_AI_CfgDigAreaTrig(d, 0, 1)); };
    auto low = [](HANDLE d) { return int(DQ4410_AI_CfgDigAreaTrig(d, 0, 0)); };
    auto disarm = [](HANDLE d) { return int(DQ4410_AI_DisableTrig(d)); };
    // Disarming clears bit 1 but keeps bits 3 and 4, hence 0x1A to 0x18. An edge trigger also
    // clears bit 3, so low level followed by rising goes from 0x0A to 0x12. Because bit 1 is
    // shared, disarming also undoes the external clock, and choosing clock 0 undoes an armed
    // trigger.
    const std::vector<std::vector<Step>> sequences = {
        {{"timing clock 0", timing0, 0x10}, {"high level", high, 0x1A}, {"disarm", disarm, 0x18}},
        {{"rising", rising, 0x12}, {"falling", falling, 0x02}, {"rising", rising, 0x12}},
        {{"low level", low, 0x0A}, {"rising edge clears level", rising, 0x12}},
        {{"external clock", timing1, 0x12}, {"disarm clears it", disarm, 0x10}},
        {{"high level", high, 0x1A}, {"timing clock 0 clears bit 1", timing0, 0x18}},
    };
    for (const auto& seq : sequences) {
        ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 3, 0, 0), 0);
        // InitChan starts each sequence from 0x10, whatever mode the previous one left behind.
        EXPECT_EQ(Record()[3], 0x10);
        for (const Step& s : seq) {
            ASSERT_EQ(s.call(h), 0) << s.what;
            const std::vector<uint8_t> r = Record();
            EXPECT_EQ(r[3], s.mode) << s.what;
            EXPECT_EQ(r[4], 1) << s.what;
        }
    }
}

// Rows with several bad arguments fix which code wins: channels, then range, then terminal. A bad
// terminal is reported as DQ4410_ERR_GAIN. No packet may leave before all checks have passed, or a
// refused call would leave the card half set up.
TEST_P(AISetup, InitChanChecksInOrder) {
    HANDLE bogus = reinterpret_cast<HANDLE>(intptr_t(12345));
    EXPECT_EQ(DQ4410_AI_InitChan(bogus, 0, 0, 0, 0), DQ4410_ERR_BAD_HANDLE);
    struct Row {
        unsigned first, last, range, terminal;
        int32_t code;
    };
    const Row rows[] = {
        {3, 2, 0, 0, DQ4410_ERR_CHANNEL},
        {16, 16, 0, 0, DQ4410_ERR_CHANNEL},
        {0, 16, 0, 0, DQ4410_ERR_CHANNEL},
        {0, 0, 4, 2, DQ4410_ERR_RANGE},  // range before terminal
        {0, 0, 0, 2, DQ4410_ERR_GAIN},
        {20, 0, 9, 9, DQ4410_ERR_CHANNEL},  // channels first
        {0, 0, 3, 1, 0},
    };
    for (const Row& r : rows) {
        ClearPackets();
        EXPECT_EQ(DQ4410_AI_InitChan(h, r.first, r.last, r.range, r.terminal), r.code)
            << r.first << "," << r.last << "," << r.range << "," << r.terminal;
        if (r.code != 0) {
            EXPECT_TRUE(CommandPackets().empty()) << "sent after a failed check";
        }
    }
}

TEST_P(AISetup, FailedChecksKeepTheClaimAndTheRecord) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 1, 0, 0), 0);
    const std::vector<uint8_t> before = Record();
    EXPECT_EQ(DQ4410_AI_InitChan(h, 3, 2, 0, 0), DQ4410_ERR_CHANNEL);
    // Still claimed: timing works, and the record is the one of the last success.
    EXPECT_EQ(DQ4410_AI_CfgTiming(h, 0, 1000, 1, 10), 0);
    const std::vector<uint8_t> after = Record();
    // Only the channel bytes are compared, because the timing call in between has rewritten the
    // divider: 40 MHz / (2 x 1000) = 20 000.
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[2], before[2]);
}

// The order is claim, clock source, rate, mode. The first row has all three arguments wrong and
// must report the clock source.
TEST_P(AISetup, CfgTimingChecksInOrder) {
    EXPECT_EQ(DQ4410_AI_CfgTiming(h, 0, 1000, 1, 10), DQ4410_ERR_AI_NOT_INITIALISED) << "never claimed";
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 15, 0, 0), 0);
    // NaN compares false with everything, so a plain test for rate <= 0 would let it through; it
    // needs a row of its own.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        unsigned clock;
        double rate;
        unsigned mode;
        int32_t code;
    };
    const Row rows[] = {
        {2, -1, 5, DQ4410_ERR_CLOCK_SOURCE},  // clock source first
        {0, 0, 1, DQ4410_ERR_FREQUENCY},
        {0, -1, 1, DQ4410_ERR_FREQUENCY},
        {0, nan, 1, DQ4410_ERR_FREQUENCY},
        {0, 15626, 1, DQ4410_ERR_FREQUENCY},  // 16 x 15 626 > 250 000
        {0, 15626, 2, DQ4410_ERR_FREQUENCY},  // the rate before the mode
        {0, 1000, 2, DQ4410_ERR_AI_SAMPLE_MODE},
        {0, 15625, 1, 0},
    };
    for (const Row& r : rows) {
        ClearPackets();
        EXPECT_EQ(DQ4410_AI_CfgTiming(h, r.clock, r.rate, r.mode, 100), r.code)
            << r.clock << "," << r.rate << "," << r.mode;
        EXPECT_EQ(CommandPackets().size(), r.code == 0 ? 1u : 0u);
    }
    EXPECT_EQ(DQ4410_AI_CfgTiming(reinterpret_cast<HANDLE>(intptr_t(7)), 0, 1000, 1, 1),
              DQ4410_ERR_BAD_HANDLE);
}

TEST_P(AISetup, TriggerChecksInOrder) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    HANDLE bogus = reinterpret_cast<HANDLE>(intptr_t(99));
    EXPECT_EQ(DQ4410_AI_CfgDigEdgeTrig(bogus, 0, 1, 0), DQ4410_ERR_BAD_HANDLE);
    EXPECT_EQ(DQ4410_AI_CfgDigAreaTrig(bogus, 0, 1), DQ4410_ERR_BAD_HANDLE);
    EXPECT_EQ(DQ4410_AI_DisableTrig(bogus), DQ4410_ERR_BAD_HANDLE);
    ClearPackets();
    EXPECT_EQ(DQ4410_AI_CfgDigEdgeTrig(h, 1, 2, 0), DQ4410_ERR_TRIG_SOURCE);  // source before edge
    EXPECT_EQ(DQ4410_AI_CfgDigEdgeTrig(h, 0, 2, 0), DQ4410_ERR_TRIG_EDGE_SETTING);
    EXPECT_EQ(DQ4410_AI_CfgDigAreaTrig(h, 1, 1), DQ4410_ERR_TRIG_SOURCE);
    EXPECT_EQ(DQ4410_AI_CfgDigAreaTrig(h, 0, 2), DQ4410_ERR_TRIG_EDGE_SETTING);
    EXPECT_TRUE(CommandPackets().empty());
    EXPECT_EQ(DQ4410_AI_CfgDigEdgeTrig(h, 0, 1, 12345), 0);  // the reserved value is ignored
    EXPECT_EQ(DQ4410_AI_DisableTrig(h), 0);
    // One packet for each of the two accepted calls; the four refused ones above sent nothing.
    EXPECT_EQ(CommandPackets().size(), 2u);
}

TEST_P(AISetup, TriggerCallsBeforeAnyRecordAreRefused) {
    // Nothing has built the record yet: there is nothing to edit or send.
    ClearPackets();
    EXPECT_EQ(DQ4410_AI_CfgDigEdgeTrig(h, 0, 1, 0), DQ4410_ERR_AI_NOT_INITIALISED);
    EXPECT_EQ(DQ4410_AI_CfgDigAreaTrig(h, 0, 1), DQ4410_ERR_AI_NOT_INITIALISED);
    EXPECT_EQ(DQ4410_AI_DisableTrig(h), DQ4410_ERR_AI_NOT_INITIALISED);
    EXPECT_TRUE(CommandPackets().empty());
}

TEST_P(AISetup, FailedSendReportsDeviceErrorAndKeepsTheEditInMemory) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    // Makes every send on pipe 0, the command pipe, fail until the fault is set back to none.
    sim->simctl("fault", "0", "0", "fail");
    EXPECT_EQ(DQ4410_AI_CfgDigAreaTrig(h, 0, 1), DQ4410_ERR_DEVICE);
    EXPECT_EQ(DQ4410_AI_DisableTrig(h), DQ4410_ERR_DEVICE);
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), DQ4410_ERR_DEVICE);
    sim->simctl("fault", "0", "0", "none");
    EXPECT_EQ(Record()[3], 0x10);  // the card kept the old record
    // The next send carries the edits made in memory: level trigger, disarmed.
    EXPECT_EQ(DQ4410_AI_DisableTrig(h), 0);
    // 0x10 became 0x1A with the level trigger and 0x18 with the disarm, both in memory only. The
    // failed InitChan must not have reset the mode either, or this would read 0x10.
    EXPECT_EQ(Record()[3], 0x18);
}

TEST_P(AISetup, WhileRunningSetupIsRefusedAndNothingSent) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 1000, 1, 100), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    // Start can return before the card runs. Clearing the packets earlier could let the start's
    // own packets arrive late and break the empty checks below.
    ASSERT_TRUE(eventually([&] { return sim->stateValue(0, "running") == "true"; }));
    ClearPackets();
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), DQ4410_ERR_AI_RUNNING);
    EXPECT_EQ(DQ4410_AI_CfgDigEdgeTrig(h, 0, 1, 0), DQ4410_ERR_AI_RUNNING);
    EXPECT_EQ(DQ4410_AI_CfgDigAreaTrig(h, 0, 1), DQ4410_ERR_AI_RUNNING);
    EXPECT_TRUE(CommandPackets().empty());
    // A new clock would change the rate under the running engine: refused
    // before anything is sent, the card keeps its clock.
    EXPECT_EQ(DQ4410_AI_CfgTiming(h, 0, 100000, 1, 100), DQ4410_ERR_AI_RUNNING);
    EXPECT_TRUE(CommandPackets().empty());
    // 40 MHz / 1000 = 40 000, the divider from before Start. The refused rate would have made it
    // 400, as it does after Stop.
    EXPECT_EQ(Divider(Record()), 40000u);
    // The disarm is not refused.
    EXPECT_EQ(DQ4410_AI_DisableTrig(h), 0);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    // Stopped, the same call goes through.
    EXPECT_EQ(DQ4410_AI_CfgTiming(h, 0, 100000, 1, 100), 0);
    EXPECT_EQ(Divider(Record()), 400u);
}

TEST_P(AISetup, ExportsNeedTheClaim) {
    unsigned got = 0, buf[16];
    EXPECT_EQ(DQ4410_AI_Start(h), DQ4410_ERR_AI_NOT_INITIALISED);
    EXPECT_EQ(DQ4410_AI_Read(h, 1, &got, buf, 16, 0, 1.0), DQ4410_ERR_AI_NOT_INITIALISED);
    EXPECT_EQ(DQ4410_AI_RegisterNSamplesEvent(h, 10, nullptr), DQ4410_ERR_AI_NOT_INITIALISED);
    EXPECT_EQ(DQ4410_AI_WaitSamplesEvent(h, 0), DQ4410_ERR_AI_NOT_INITIALISED);
    EXPECT_EQ(DQ4410_AI_RegisterEventDone(h, nullptr), DQ4410_ERR_AI_NOT_INITIALISED);
    EXPECT_EQ(DQ4410_AI_WaitDoneEvent(h, 0), DQ4410_ERR_AI_NOT_INITIALISED);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);  // no claim check: the single-shot engine answers
    // An unknown handle is reported as such even by calls that otherwise ask for the claim, so the
    // handle is checked first.
    HANDLE bogus = reinterpret_cast<HANDLE>(intptr_t(4242));
    EXPECT_EQ(DQ4410_AI_Start(bogus), DQ4410_ERR_BAD_HANDLE);
    EXPECT_EQ(DQ4410_AI_Stop(bogus), DQ4410_ERR_BAD_HANDLE);
    EXPECT_EQ(DQ4410_AI_Read(bogus, 1, &got, buf, 16, 0, 1.0), DQ4410_ERR_BAD_HANDLE);
    EXPECT_EQ(DQ4410_AI_WaitDoneEvent(bogus, 0), DQ4410_ERR_BAD_HANDLE);
}

// InitChan puts the card back on the single-shot engine and CfgTiming selects the continuous one.
// The same call therefore answers differently: Stop without a run gives 0 on the first and
// NOT_STARTED on the second.
TEST_P(AISetup, StartNeedsTiming) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 1000, 1, 100), 0);
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 1, 0, 0), 0);  // forgets the timing
    EXPECT_EQ(DQ4410_AI_Start(h), 0);                 // single-shot engine: nothing to do
    EXPECT_EQ(DQ4410_AI_WaitDoneEvent(h, 0), DQ4410_ERR_NO_TIMING);
    unsigned got = 0, buf[8];
    EXPECT_EQ(DQ4410_AI_CfgTiming(h, 0, 1000, 1, 100), 0);
    // With timing set, Read no longer acquires on its own and needs a Start first.
    EXPECT_EQ(DQ4410_AI_Read(h, 1, &got, buf, 8, 0, 1.0), DQ4410_ERR_AI_NOT_STARTED);
    EXPECT_EQ(DQ4410_AI_Stop(h), DQ4410_ERR_AI_NOT_STARTED);
}

DQ4410_CARD_TESTS(AISetup, kAnyBackend);

}  // namespace
}  // namespace dq4410::test
