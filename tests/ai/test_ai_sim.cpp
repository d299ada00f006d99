// The simulated card's analog-input side as the library and simctl see it:
// signals, state keys, pacing, the FIFO and its drops, the trigger line.
#include <algorithm>
#include <cmath>
#include <thread>

#include "ai_test_util.h"

namespace dq4410::test {
namespace {

// Sets signals and the trigger line through simctl, configures and reads the simulated card
// through the library, then compares codes and state values with what was set. The counter signal
// carries the scan number in its code, so a lost, repeated or shifted scan shows as a wrong value.
// Without AI_CfgTiming a read is an acquisition of its own; after it, AI_Start opens a run that
// later reads continue until AI_Stop. Raw pipe packets serve where a test drives the outputs or
// must leave samples unfetched.
class AISim : public AICard {};

class AISimSmallFifo : public AICard {
protected:
    // The size counts samples, not bytes: the drop test sees the FIFO stand at 4096 and fetches
    // that many 16-bit words.
    std::vector<std::string> simExtraArgs() const override { return {"--fifo", "4096"}; }
};

// Volts of AI codes as the library converts them.
double Volts(unsigned range, unsigned code) {
    double v = 0;
    unsigned n = 0;
    DQ4410_AI_ConvLsbToVolt(range, &code, 1, &v, 1, &n);
    return v;
}

// Fill mode 1 interleaves the channels, so channel c of scan s is at buf[s * n + c]. The checks
// are EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
std::vector<unsigned> SingleRead(HANDLE h, unsigned n, unsigned scans) {
    std::vector<unsigned> buf(size_t(scans) * n);
    unsigned got = 0;
    EXPECT_EQ(DQ4410_AI_Read(h, scans, &got, buf.data(), unsigned(buf.size()), 1, 5.0), 0);
    EXPECT_EQ(got, scans);
    return buf;
}

TEST_P(AISim, StateHasTheAIKeys) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 3, 3, 1), 0);
    const std::string s = sim->state(0);
    for (const char* key : {"running", "ai_record", "frontend", "range", "terminal", "rate", "samples_sent",
                            "samples_dropped", "trigger"})
        EXPECT_NE(jsonValue(s, key), "") << key << " missing in " << s;
    EXPECT_EQ(jsonValue(s, "running"), "false");
    // The 18 record bytes in hex: opcode 02, first channel 00, last channel 03, mode 10, 01, then
    // the divider low byte first. f4010000 is 500, and 40 000 000 / 500 is the rate of 80 000
    // checked below, 20 000 for each of the four channels.
    EXPECT_EQ(jsonValue(s, "ai_record"), "0200031001f4010000000000000000000000");
    EXPECT_EQ(jsonValue(s, "frontend"), "0x1801");
    EXPECT_EQ(jsonValue(s, "range"), "3");
    EXPECT_EQ(jsonValue(s, "terminal"), "1");
    EXPECT_EQ(jsonValue(s, "rate"), "80000");
    EXPECT_EQ(jsonValue(s, "trigger"), "0");
}

TEST_P(AISim, SetKeysAcceptSignalsAndRejectNonsense) {
    struct Row {
        const char* kv;
        int exit;
    };
    // The rows sit on both sides of the limits: ai15 and ao3 pass while ai16, ao4 and do16 fail. A
    // rejected setting must exit with exactly 2.
    const Row rows[] = {
        {"ai0=dc:1.5", 0},
        {"ai15=sine:50:2", 0},
        {"ai3=sine:50:2:0.5", 0},
        {"ai4=square:10:1", 0},
        {"ai5=triangle:3:4:-1", 0},
        {"ai6=noise:0.2", 0},
        {"ai7=counter", 0},
        {"ai8=ao3", 0},
        {"trigger=1", 0},
        {"trigger=0", 0},
        {"trigger=do5", 0},
        {"ai0=sine:abc:1", 2},
        {"ai0=dc", 2},
        {"ai0=ao4", 2},
        {"ai0=wobble", 2},
        {"ai16=dc:1", 2},
        {"trigger=2", 2},
        {"trigger=do16", 2},
        {"ai0=noise:-1", 2},
    };
    for (const Row& r : rows) {
        CommandResult res = sim->simctlResult("set", "0", r.kv);
        EXPECT_EQ(res.exitCode, r.exit) << r.kv << ": " << res.output;
    }
    EXPECT_NE(sim->state(0).find("\"ao3\""), std::string::npos);
}

TEST_P(AISim, DefaultsGiveEachChannelADifferentSignal) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 15, 1, 0), 0);
    const std::vector<unsigned> buf = SingleRead(h, 16, 4096);
    std::vector<std::vector<unsigned>> ch(16);
    for (unsigned s = 0; s < 4096; ++s)
        for (unsigned c = 0; c < 16; ++c) ch[c].push_back(buf[s * 16 + c]);
    for (unsigned a = 0; a < 16; ++a)
        for (unsigned b = a + 1; b < 16; ++b) EXPECT_NE(ch[a], ch[b]) << a << " and " << b;
}

TEST_P(AISim, DcAndSineComeOutAtTheirVoltsInEachRange) {
    sim->simctl("set", "0", "ai2=dc:1.25", "ai3=sine:50:2");
    // Range 3 is left out because it starts at 0 V and would cut off the negative half of the
    // sine.
    for (unsigned range : {0u, 1u, 2u}) {
        ASSERT_EQ(DQ4410_AI_InitChan(h, 2, 3, range, 0), 0);
        const std::vector<unsigned> buf = SingleRead(h, 2, 2000);  // 5 periods at 20 kHz per channel
        double lo = 1e9, hi = -1e9;
        // One code step is the span divided by 8191, for example 20 / 8191 or about 2.4 mV in
        // range 1. Rounding is off by at most half a step, so one step is enough tolerance.
        const double lsb = (range == 1 ? 20.0 : range == 2 ? 5.0 : 10.0) / 8191;
        for (unsigned s = 0; s < 2000; ++s) {
            ASSERT_NEAR(Volts(range, buf[2 * s]), 1.25, lsb) << "range " << range;
            lo = std::min(lo, Volts(range, buf[2 * s + 1]));
            hi = std::max(hi, Volts(range, buf[2 * s + 1]));
        }
        EXPECT_NEAR(hi, 2.0, 0.02) << "range " << range;
        EXPECT_NEAR(lo, -2.0, 0.02) << "range " << range;
    }
    // Beyond the range the code clamps.
    sim->simctl("set", "0", "ai2=dc:7", "ai3=dc:-7");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 2, 3, 0, 0), 0);
    const std::vector<unsigned> buf = SingleRead(h, 2, 10);
    EXPECT_EQ(buf[0], 8191u);
    EXPECT_EQ(buf[1], 0u);
}

TEST_P(AISim, InputFollowsAnAnalogOutput) {
    sim->simctl("set", "0", "ai6=ao1");
    // AO channel 1: range 3 (-5..+5 V), code 3071, written as raw DAC packets.
    for (uint32_t word : {wire::DacRangeWord(1, 3), wire::DacDataWord(1, 3071)}) {
        wire::Packet512 p = wire::BuildPacket512(wire::kOutDacWord, word);
        unsigned moved = 0;
        ASSERT_EQ(BulkWrite(h, DQ4410_PIPE_OUT, p.data(), unsigned(p.size()), &moved), 1);
    }
    const double ao = -5.0 + 10.0 * 3071 / 4095;
    ASSERT_EQ(DQ4410_AI_InitChan(h, 6, 6, 0, 0), 0);
    const std::vector<unsigned> buf = SingleRead(h, 1, 300);
    for (unsigned v : buf) ASSERT_NEAR(Volts(0, v), ao, 10.0 / 8191);
}

TEST_P(AISim, PacedInRealTime) {
    SetAll("counter");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);  // 20 000 samples/s
    const auto t0 = std::chrono::steady_clock::now();
    // Samples are fetched in blocks of 256 scans, so 10 000 scans take 40 blocks. With the
    // settling samples that is 10 752 / 20 000, about 0.54 s, just above the bound.
    const std::vector<unsigned> buf = SingleRead(h, 1, 10000);
    // 512 + 10 240 samples cannot come faster than the clock.
    EXPECT_GE(SecondsSince(t0), 0.5);
    EXPECT_EQ(buf[9999], Counter(0, 9999));
    EXPECT_EQ(sim->stateValue(0, "samples_dropped"), "0");
}

TEST_P(AISimSmallFifo, SamplesNotFetchedInTimeAreDroppedAndCounted) {
    ASSERT_TRUE(CounterRun(0, 5000, 1, 0));  // the FIFO fills in 0.8 s
    uint8_t start[2] = {0x03, 0x01};
    unsigned moved = 0;
    ASSERT_EQ(BulkWrite(h, DQ4410_PIPE_CMD, start, 2, &moved), 1);
    ASSERT_TRUE(eventually([&] { return StateNumber("samples_dropped") > 100; }));
    EXPECT_EQ(StateNumber("fifo"), 4096u);
    // One transfer: the full FIFO at once, then 256 words made after it had room.
    std::vector<uint16_t> words(4096 + 256);
    ASSERT_EQ(BulkRead(h, DQ4410_PIPE_SAMPLES, words.data(), unsigned(words.size() * 2), &moved), 1);
    ASSERT_EQ(moved, words.size() * 2);
    uint8_t stop[2] = {0x03, 0x00};
    ASSERT_EQ(BulkWrite(h, DQ4410_PIPE_CMD, stop, 2, &moved), 1);  // long before it could fill again
    const uint64_t dropped = StateNumber("samples_dropped");
    for (unsigned i = 0; i < 512; ++i) ASSERT_EQ(words[i], 0x1000) << "settling";
    for (unsigned s = 0; s < 3584; ++s) ASSERT_EQ(words[512 + s], Counter(0, s));
    // The counter jumps over exactly what was dropped.
    EXPECT_EQ(words[4096], Counter(0, 3584 + dropped));
    EXPECT_EQ(words[4097], Counter(0, 3585 + dropped));
}

// A raw read of no bytes on the sample pipe moves nothing and succeeds, on
// every way to the card; the pipe works on after it.
TEST_P(AISim, ARawReadOfNoBytesOnTheSamplePipeSucceeds) {
    SetAll("counter");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    unsigned moved = 99;
    EXPECT_EQ(BulkRead(h, DQ4410_PIPE_SAMPLES, nullptr, 0, &moved), 1);
    EXPECT_EQ(moved, 0u);
    std::vector<unsigned> buf(1000);
    unsigned got = 0;
    EXPECT_EQ(DQ4410_AI_Read(h, 1000, &got, buf.data(), 1000, 1, 10.0), 0);
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(buf[999], Counter(0, 999));
}

// A packet on the command pipe that starts like an acquisition record but is
// a byte too long is no record to the card, nor to anything between it and
// the program: a run at the rate set before keeps every scan. (A card service
// that took its rate from such a packet watched the card's FIFO at the top
// rate and told this slow run of losses it never had.)
TEST_P(AISim, APacketThatOnlyLooksLikeARecordChangesNothing) {
    SetAll("counter");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    const double rate = 10000;
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, rate, 1, 0), 0);
    wire::AcqFields top;  // the card's top rate on its own clock
    top.divider = uint32_t(wire::kBaseClock / 250000);
    const wire::AcqRecord record = wire::BuildAcqRecord(top);
    std::vector<uint8_t> packet(record.begin(), record.end());
    packet.push_back(0);
    unsigned moved = 0;
    ASSERT_EQ(BulkWrite(h, DQ4410_PIPE_CMD, packet.data(), unsigned(packet.size()), &moved), 1);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    const unsigned scans = unsigned(2 * rate), piece = 1000;
    std::vector<unsigned> buf(piece);
    for (unsigned done = 0; done < scans; done += piece) {
        unsigned got = 0;
        ASSERT_EQ(DQ4410_AI_Read(h, piece, &got, buf.data(), piece, 1, 5.0), 0) << "after " << done;
        ASSERT_EQ(got, piece);
        for (unsigned i = 0; i < piece; ++i) ASSERT_EQ(buf[i], Counter(0, done + i)) << "scan " << done + i;
    }
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    EXPECT_EQ(Divider(FromHex(jsonValue(sim->state(0), "ai_record"))), uint32_t(wire::kBaseClock / rate))
        << "the card kept the record set before";
}

TEST_P(AISim, EdgeTriggerWaitsForTheMatchingEdge) {
    SetAll("counter");
    struct Case {
        unsigned edge;
        const char* idle;
        const char* active;
    };
    for (const Case& c : {Case{1, "0", "1"}, Case{0, "1", "0"}}) {
        // The line goes to its idle level before the start, so that the later change is a real
        // edge; the falling case needs a 1 first.
        sim->simctl("set", "0", std::string("trigger=") + c.idle);
        ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
        ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 20000, 1, 0), 0);
        ASSERT_EQ(DQ4410_AI_CfgDigEdgeTrig(h, 0, c.edge, 0), 0);
        // samples_sent keeps counting across runs, so the second case needs a baseline of its own.
        const uint64_t sentBefore = StateNumber("samples_sent");
        ASSERT_EQ(DQ4410_AI_Start(h), 0);
        unsigned got = 0, buf[256];
        EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf, 256, 1, 0.3), DQ4410_ERR_TIMEOUT) << "edge " << c.edge;
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(StateNumber("samples_sent"), sentBefore) << "nothing before the edge";
        sim->simctl("set", "0", std::string("trigger=") + c.active);
        EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf, 256, 1, 10.0), 0) << "edge " << c.edge;
        EXPECT_EQ(buf[0], Counter(0, 0));
        // Once triggered the line no longer matters.
        sim->simctl("set", "0", std::string("trigger=") + c.idle);
        EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf, 256, 1, 10.0), 0) << "edge " << c.edge;
        EXPECT_EQ(buf[0], Counter(0, 256));
        EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    }
}

TEST_P(AISim, LevelTriggerStreamsOnlyWhileTheLevelMatches) {
    ASSERT_TRUE(CounterRun(0, 20000, 1, 0));
    ASSERT_EQ(DQ4410_AI_CfgDigAreaTrig(h, 0, 1), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    std::vector<unsigned> buf(20000);
    unsigned got = 0;
    EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf.data(), 20000, 1, 0.3), DQ4410_ERR_TIMEOUT);
    sim->simctl("set", "0", "trigger=1");
    ASSERT_EQ(DQ4410_AI_Read(h, 256, &got, buf.data(), 20000, 1, 10.0), 0);
    sim->simctl("set", "0", "trigger=0");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t paused = StateNumber("samples_sent");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(StateNumber("samples_sent"), paused) << "the stream must pause";
    EXPECT_EQ(sim->stateValue(0, "trigger_waiting"), "true");
    sim->simctl("set", "0", "trigger=1");
    ASSERT_EQ(DQ4410_AI_Read(h, 1000, &got, buf.data(), 20000, 1, 10.0), 0);
    // No scan was lost or repeated across the pause.
    EXPECT_EQ(buf[0], Counter(0, 256));
    EXPECT_EQ(buf[999], Counter(0, 1255));
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

TEST_P(AISim, TriggerLineCanFollowADigitalOutput) {
    SetAll("counter");
    sim->simctl("set", "0", "trigger=do3");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgDigAreaTrig(h, 0, 1), 0);
    // Opcode 0x03 is followed by the mask, low byte first; bit 3, 0x0008, drives do3. A failed
    // ASSERT in here leaves only the lambda, not the test.
    auto writeDo = [&](uint16_t mask) {
        uint8_t p[512] = {0x03, uint8_t(mask), uint8_t(mask >> 8)};
        unsigned moved = 0;
        ASSERT_EQ(BulkWrite(h, DQ4410_PIPE_OUT, p, 512, &moved), 1);
    };
    writeDo(0x0000);
    std::vector<unsigned> buf(300);
    unsigned got = 0;
    EXPECT_EQ(DQ4410_AI_Read(h, 300, &got, buf.data(), 300, 1, 0.3), DQ4410_ERR_TIMEOUT);
    EXPECT_EQ(got, 0u);
    writeDo(0x0008);
    EXPECT_EQ(DQ4410_AI_Read(h, 300, &got, buf.data(), 300, 1, 5.0), 0);
    EXPECT_EQ(got, 300u);
    EXPECT_EQ(sim->stateValue(0, "trigger"), "1");
    // The state shows the line as it is now, with no read running.
    writeDo(0x0000);
    EXPECT_EQ(sim->stateValue(0, "trigger"), "0");
    writeDo(0x0008);
    EXPECT_EQ(sim->stateValue(0, "trigger"), "1");
}

DQ4410_CARD_TESTS(AISim, kAnyBackend);
DQ4410_CARD_TESTS(AISimSmallFifo, kCardFifoOnly);

}  // namespace
}  // namespace dq4410::test
