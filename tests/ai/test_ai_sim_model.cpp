// The simulated card's AI model on its own: signal parsing, volts to codes,
// the run timeline (settling words, then scans) and the trigger gate.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "parts/ai_model.h"
#include "wire/protocol.h"

namespace dq4410::sim {
namespace {

// Fields not set here keep the defaults of AcqFields. The result is a plain byte vector so that
// Send can take it like the hand-written packets.
std::vector<uint8_t> Record(unsigned first, unsigned last, uint8_t mode, uint32_t divider) {
    wire::AcqFields f;
    f.firstChan = uint8_t(first);
    f.lastChan = uint8_t(last);
    f.mode = mode;
    f.divider = divider;
    const wire::AcqRecord r = wire::BuildAcqRecord(f);
    return std::vector<uint8_t>(r.begin(), r.end());
}

template <typename Packet>
std::vector<uint8_t> Bytes(const Packet& p) {
    return std::vector<uint8_t>(p.begin(), p.end());
}

// ASSERT_TRUE needs a void function and returns from this helper alone: a refused packet marks the
// test failed, but the calling test runs on with the model as it was.
void Send(AIModel& m, std::vector<uint8_t> p) { ASSERT_TRUE(m.onCommand(p.data(), p.size())); }

TEST(AISimSignal, ParsesEveryKindAndRejectsNonsense) {
    struct Row {
        const char* text;
        bool ok;
        AISignal::Kind kind;
        const char* described;
    };
    // The offset is optional on input but always written by describe(), so "sine:50:2" comes back
    // as "sine:50:2:0". The rejected rows cover missing, surplus, non-numeric, negative and
    // infinite values.
    const Row rows[] = {
        {"dc:1.5", true, AISignal::Kind::Dc, "dc:1.5"},
        {"sine:50:2", true, AISignal::Kind::Sine, "sine:50:2:0"},
        {"square:10:1:-0.5", true, AISignal::Kind::Square, "square:10:1:-0.5"},
        {"triangle:3:4", true, AISignal::Kind::Triangle, "triangle:3:4:0"},
        {"noise:0.25", true, AISignal::Kind::Noise, "noise:0.25"},
        {"counter", true, AISignal::Kind::Counter, "counter"},
        {"ao2", true, AISignal::Kind::Ao, "ao2"},
        {"dc", false, {}, ""},
        {"dc:x", false, {}, ""},
        {"sine:50", false, {}, ""},
        {"sine:50:2:1:9", false, {}, ""},
        {"sine:-1:2", false, {}, ""},
        {"noise:-1", false, {}, ""},
        {"ao4", false, {}, ""},
        {"counter:3", false, {}, ""},
        {"", false, {}, ""},
        {"dc:inf", false, {}, ""},
    };
    for (const Row& r : rows) {
        AISignal s;
        const std::string err = AISignal::parse(r.text, &s);
        EXPECT_EQ(err.empty(), r.ok) << r.text << ": " << err;
        // Rejected rows carry placeholder kind and text, so these are compared for accepted rows
        // alone.
        if (r.ok) {
            EXPECT_EQ(s.kind, r.kind) << r.text;
            EXPECT_EQ(s.describe(), r.described);
        }
    }
}

// Codes run from 0 at the bottom of the range to 8191 at the top. Range 0 spans -5 to +5 V, so 0 V
// gives (0 + 5) / 10 * 8191 = 4095.5. Range 3 spans 0 to 10 V, where -1 V clamps to 0.
TEST(AISimSignal, VoltsToCodeRoundsAndClamps) {
    EXPECT_EQ(VoltsToCode(0, -5.0), 0);
    EXPECT_EQ(VoltsToCode(0, 5.0), 8191);
    EXPECT_EQ(VoltsToCode(0, 0.0), 4096);  // 4095.5 rounds to even
    EXPECT_EQ(VoltsToCode(1, 10.0), 8191);
    EXPECT_EQ(VoltsToCode(2, -2.5), 0);
    EXPECT_EQ(VoltsToCode(3, 10.0 / 8191 * 100), 100);
    EXPECT_EQ(VoltsToCode(3, -1.0), 0);
    EXPECT_EQ(VoltsToCode(0, 99.0), 8191);
    // NaN compares false with both limits, and converting it to an integer is undefined in C++, so
    // it needs a defined code of its own.
    EXPECT_EQ(VoltsToCode(0, std::nan("")), 0);
}

TEST(AISimSignal, WaveformsHaveTheirShape) {
    AISignal sq, tri, sine;
    AISignal::parse("square:1:2:1", &sq);
    AISignal::parse("triangle:1:2", &tri);
    AISignal::parse("sine:1:3", &sine);
    // Amplitude 2 around offset 1 gives 1 + 2 = 3 V in the first half of the period and 1 - 2 = -1
    // V in the second.
    EXPECT_DOUBLE_EQ(sq.volts_at(0.25, 0, 0), 3.0);
    EXPECT_DOUBLE_EQ(sq.volts_at(0.75, 0, 0), -1.0);
    EXPECT_DOUBLE_EQ(tri.volts_at(0.0, 0, 0), -2.0);
    EXPECT_DOUBLE_EQ(tri.volts_at(0.5, 0, 0), 2.0);
    EXPECT_NEAR(sine.volts_at(0.25, 0, 0), 3.0, 1e-12);
    AISignal noise;
    AISignal::parse("noise:0.5", &noise);
    // Both start outside the ±0.5 V amplitude, so the first sample replaces them.
    double lo = 1, hi = -1;
    for (uint64_t s = 0; s < 10000; ++s) {
        const double v = noise.volts_at(0, 3, s);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        // Noise must depend on the channel and sample number, not on the time passed in, hence the
        // very different time of 123.
        ASSERT_EQ(v, noise.volts_at(123, 3, s)) << "the same sample reads the same";
    }
    EXPECT_LT(lo, -0.45);
    EXPECT_GT(hi, 0.45);
}

TEST(AISimModel, RunIsSettlingThenWholeScans) {
    AIModel m(true, 65536);
    for (unsigned c = 0; c < 16; ++c)
        m.setSignal(c, [] {
            AISignal s;
            AISignal::parse("counter", &s);
            return s;
        }());
    // The two bytes after the opcode are the word 0x1001, low byte first: 0x1001 >> 11 is range 2,
    // and bit 0 is the terminal.
    Send(m, {0x01, 0x01, 0x10});  // range 2, differential
    Send(m, Record(3, 5, 0x10, 160));
    Send(m, {0x03, 0x01});
    // 512 settling words, 100 scans of three channels and one word more make 813, so the last read
    // stops inside scan 100.
    std::vector<uint16_t> w(512 + 3 * 100 + 1);
    auto never = [] { return false; };
    // Stopping at 500 leaves 12 settling words for the next read, which must carry on exactly
    // there.
    ASSERT_TRUE(m.read(w.data(), 500, never));  // reads need not end on a scan
    ASSERT_TRUE(m.read(w.data() + 500, w.size() - 500, never));
    for (unsigned i = 0; i < 512; ++i) ASSERT_EQ(w[i], AIModel::kSettlingCode);
    for (unsigned s = 0; s < 100; ++s)
        for (unsigned c = 0; c < 3; ++c) ASSERT_EQ(w[512 + s * 3 + c], CounterCode(3 + c, s));
    EXPECT_EQ(w.back(), CounterCode(3, 100));
    const AIModel::State st = m.state();
    EXPECT_TRUE(st.running);
    EXPECT_EQ(st.range, 2u);
    EXPECT_EQ(st.terminal, 1u);
    EXPECT_EQ(st.rate, 250000.0);
    // Settling words count as sent, so the total is all 813 words.
    EXPECT_EQ(st.samplesSent, w.size());
    EXPECT_EQ(st.samplesDropped, 0u);
    Send(m, {0x03, 0x00});
    EXPECT_FALSE(m.state().running);
    // A new start begins again with settling words and scan 0.
    Send(m, {0x03, 0x01});
    ASSERT_TRUE(m.read(w.data(), 515, never));
    EXPECT_EQ(w[511], AIModel::kSettlingCode);
    EXPECT_EQ(w[512], CounterCode(3, 0));
}

// What the library sends, built with the protocol module, is what the card
// model reads back: the set-up and front-end words, the set-up record with
// its default clock, the trigger modes and run control.
TEST(AISimModel, ReadsBackEveryFieldTheLibraryBuilds) {
    struct Clock {
        unsigned channels;
        uint32_t divider;
        bool lowRate;
    };
    // The default is 20 kHz per channel: 40 MHz / 500 = 80 000 samples/s for four. Sixteen would
    // need 320 000, so they get 250 000 from divider 160.
    const Clock clocks[] = {{1, 2000, true}, {2, 1000, false}, {4, 500, false}, {16, 160, false}};
    for (const Clock& c : clocks) {
        for (unsigned range = 0; range < 4; ++range) {
            for (unsigned terminal = 0; terminal < 2; ++terminal) {
                const std::string what = std::to_string(c.channels) + " channels, range " +
                                         std::to_string(range) + ", terminal " + std::to_string(terminal);
                AIModel m(true, 65536);
                Send(m, Bytes(wire::BuildRegisterWord(wire::kSetupWord)));
                Send(m, Bytes(wire::BuildRegisterWord(wire::FrontEndWord(range, terminal))));
                // The channel block always ends at 15, so four channels are 12 to 15 and the first
                // channel differs in each row.
                const wire::AcqRecord rec = wire::SetupAcqRecord(16 - c.channels, 15, c.channels);
                Send(m, Bytes(rec));
                const AIModel::State st = m.state();
                // The front-end word went out second through the same packet builder, so this also
                // shows that it did not overwrite the set-up word.
                EXPECT_EQ(st.constWord, 0x8020) << what;
                EXPECT_EQ(st.range, range) << what;
                EXPECT_EQ(st.terminal, terminal) << what;
                EXPECT_TRUE(st.recordSeen) << what;
                EXPECT_EQ(st.record, rec) << what;
                EXPECT_EQ(st.rate, 40000000.0 / c.divider) << what;
                EXPECT_EQ(st.lowRate, c.lowRate) << what;
                EXPECT_EQ(st.triggerMode, "none") << what;
                EXPECT_FALSE(st.running) << what;
            }
        }
    }
    struct Mode {
        uint8_t mode;
        const char* shown;
    };
    // In this table 0x02 arms the trigger, 0x08 picks level over edge and 0x10 picks rising or
    // high. 0x18 lacks 0x02, so it shows "none" despite its level bit.
    const Mode modes[] = {{0x10, "none"}, {0x12, "rising"}, {0x02, "falling"},
                          {0x1A, "high"}, {0x0A, "low"},    {0x18, "none"}};
    for (const Mode& md : modes) {
        AIModel m(true, 65536);
        Send(m, Record(0, 0, md.mode, 2000));
        EXPECT_EQ(m.state().triggerMode, md.shown) << int(md.mode);
        Send(m, Bytes(wire::BuildRunControl(wire::kRunStart)));
        // Running means started, not streaming: it holds for the armed modes too, although no
        // trigger has come.
        EXPECT_TRUE(m.state().running);
        Send(m, Bytes(wire::BuildRunControl(wire::kRunStop)));
        EXPECT_FALSE(m.state().running);
    }
}

TEST(AISimModel, UnknownAndMalformedPacketsAreNotUnderstood) {
    AIModel m(true, 65536);
    // In order: empty, unknown opcode, then a register word, a record and a run control each cut
    // short. The empty vector's data() may be null, so the length has to be checked before any
    // byte is read.
    const std::vector<std::vector<uint8_t>> bad = {{}, {0x09, 0x00}, {0x01, 0x00}, {0x02, 0, 0}, {0x03}};
    for (const auto& p : bad) EXPECT_FALSE(m.onCommand(p.data(), p.size()));
}

TEST(AISimModel, AStoppedOrGatedStreamWaitsUntilCancelled) {
    AIModel m(true, 65536);
    Send(m, Record(0, 0, 0x12, 2000));  // rising edge armed
    Send(m, {0x03, 0x01});
    std::vector<uint16_t> w(600);
    int polls = 0;
    // The callback is read()'s way out while it has nothing to deliver: the fourth poll returns
    // true and read() returns false.
    EXPECT_FALSE(m.read(w.data(), 600, [&] { return ++polls > 3; }));
    EXPECT_TRUE(m.state().triggerWaiting);
    m.setTrigger(true);
    EXPECT_TRUE(m.read(w.data(), 600, [] { return false; }));
    Send(m, {0x03, 0x00});
    // Without this reset the count would already be past 3 and the first poll would cancel,
    // proving nothing about waiting.
    polls = 0;
    EXPECT_FALSE(m.read(w.data(), 600, [&] { return ++polls > 3; })) << "no run, no samples";
}

TEST(AISimModel, PacedClockDropsWholeScansWhenTheFifoIsFull) {
    AIModel m(false, 1024);
    Send(m, Record(0, 1, 0x10, 200));  // 200 000 samples/s
    Send(m, {0x03, 0x01});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // about 10 000 samples
    const AIModel::State st = m.state();
    std::vector<uint16_t> w(1024);
    ASSERT_TRUE(m.read(w.data(), 1024, [] { return false; }));
    const AIModel::State after = m.state();
    // About 10 000 samples less the 1024 that fit leaves nearly 9000 dropped; 5000 allows for
    // slack.
    EXPECT_GT(after.samplesDropped, 5000u);
    EXPECT_EQ(after.samplesDropped % 2, 0u) << "whole scans of two channels";
    // The FIFO kept the oldest words: the settling words and the first scans.
    EXPECT_EQ(w[511], AIModel::kSettlingCode);
    // No front-end word was sent, so the model is still at range 0, and this word is channel 0 of
    // scan 0.
    EXPECT_EQ(w[512], VoltsToCode(0, DefaultSignal(0).volts_at(0, 0, 0)));
    EXPECT_LE(st.samplesDropped, after.samplesDropped);
}


TEST(AISimModel, ALineChangeReachingTwoCardsAtDifferentTimesStartsThemOnOneInstant) {
    // Two paced cards on one trigger line: the change reaches the second 30 ms
    // after the first, yet both clocks run from the instant of the change, so
    // both have made the same scans at any later moment.
    AIModel a(false, 1 << 20), b(false, 1 << 20);
    // Each FIFO holds over a million words, so at 10 000 samples/s nothing is dropped and fill
    // levels can stand for elapsed time.
    for (AIModel* m : {&a, &b}) {
        Send(*m, Record(0, 0, 0x12, 4000));  // 10 000 samples/s, rising edge armed
        Send(*m, {0x03, 0x01});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(a.state().clockStartedUs, -1) << "no clock before the edge";
    const auto at = AIModel::Clock::now();
    a.setTriggerAt(true, at);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    b.setTriggerAt(true, at);
    const AIModel::State sa = a.state(), sb = b.state();
    EXPECT_GE(sa.clockStartedUs, 0);
    EXPECT_EQ(sa.clockStartedUs, sb.clockStartedUs);
    // 30 ms at 10 000 samples/s is 300 words, with 50 spared for timing; a clock started on
    // hearing of the change would show almost none.
    EXPECT_GE(sb.fifoWords, 250u)
        << "the second card's clock ran since the change, not since it heard of it";
    // Read the same number of words from both at one moment: the next scan
    // each makes is the same.
    std::vector<uint16_t> wa(2000), wb(2000);
    ASSERT_TRUE(a.read(wa.data(), wa.size(), [] { return false; }));
    ASSERT_TRUE(b.read(wb.data(), wb.size(), [] { return false; }));
    // Signed, because either card may be ahead and an unsigned difference would wrap. Three words
    // allow 300 µs between the two state() calls; a start 30 ms late would show as about 300.
    const int64_t gap = int64_t(a.state().fifoWords) - int64_t(b.state().fifoWords);
    EXPECT_LE(std::abs(gap), 3) << "both clocks run from one instant";
}

}  // namespace
}  // namespace dq4410::sim
