// Runs of writes (platform::writePackets) on every backend that reaches the
// card directly: the packets of a run reach the card in order, and a run ends
// as single writes do when the card refuses its packets, the pipe stalls, a
// cancel comes or the card leaves.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "card_backend.h"
#include "platform/platform.h"
#include "transport/transport.h"

namespace dq4410::test {
namespace {

// The packets are the card's own (no host in between finishes what a
// program gave up on) and its pipes can be made to fail and stall.
class Transport : public CardTest {
protected:
    static constexpr unsigned kCount = 40;

    Transport() : data(kCount) {
        for (uint32_t i = 0; i < kCount; ++i) {
            data[i] = BuildPacket512(DQ4410_OUT_DAC_WORD, DacDataWord(i & 3, i));
            run.push_back({data[i].data(), uint32_t(data[i].size())});
        }
    }

    // A run on `card` reaches it whole, every packet in its order.
    void RunReachesTheCard(HANDLE card, const char* when) {
        sim->simctl("clear", "0");
        bool ok[kCount] = {};
        EXPECT_EQ(platform::writePackets(card, DQ4410_PIPE_OUT, run.data(), kCount, ok), kCount) << when;
        for (unsigned i = 0; i < kCount; ++i) EXPECT_TRUE(ok[i]) << when << " " << i;
        const std::vector<std::string> packets = sim->packets(0);
        ASSERT_EQ(packets.size(), kCount) << when;
        for (unsigned i = 0; i < kCount; ++i)
            EXPECT_EQ(packets[i], packetLine(1, {data[i][0], data[i][1], data[i][2], data[i][3]}, 512))
                << when << " " << i;
    }

    std::vector<Packet512> data;
    std::vector<platform::OutPacket> run;
};

class TransportUnplug : public Transport {};

struct RunEnding {
    const char* what;
    const char* fault;  // on the output pipe while the run goes out
    bool cancel;        // from another thread, 200 ms in
    int error;
    double atLeast, atMost;  // seconds the run takes
};

// A run of writes on one pipe: every packet reaches the card in its order, each
// answered on its own; a card that refuses them fails each, a stalled pipe
// gives up within the request time-out or at a cancel, like single writes,
// and the pipe takes the next run again.
TEST_P(Transport, ARunOfWritesReachesTheCardInOrderAndEndsLikeSingleWrites) {
    RunReachesTheCard(h, "first");
    const double timeout = platform::kRequestTimeoutMs / 1000.0;
    const RunEnding endings[] = {
        {"refused", "fail", false, EIO, 0.0, 2.0},
        {"stalled", "stall", false, ETIMEDOUT, timeout - 0.3, timeout + 8.0},
        {"cancelled", "stall", true, ECANCELED, 0.1, 1.5},
    };
    for (const RunEnding& e : endings) {
        sim->simctl("fault", "0", "1", e.fault);
        std::thread canceller;
        if (e.cancel) {
            canceller = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                platform::cancelTransfers(h, DQ4410_PIPE_OUT);
            });
        }
        bool ok[kCount];
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(platform::writePackets(h, DQ4410_PIPE_OUT, run.data(), kCount, ok), 0u) << e.what;
        const int error = errno;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (canceller.joinable()) canceller.join();
        EXPECT_EQ(error, e.error) << e.what;
        EXPECT_GE(took, e.atLeast) << e.what;
        EXPECT_LT(took, e.atMost) << e.what;
        for (unsigned i = 0; i < kCount; ++i) EXPECT_FALSE(ok[i]) << e.what << " " << i;
        sim->simctl("fault", "0", "1", "none");
        platform::forgetCancel(h, DQ4410_PIPE_OUT);
        RunReachesTheCard(h, e.what);
    }
}

// One packet in the middle of a run refused by the card: it fails alone, and
// every other packet reaches the card in its order, also on a USB card whose
// endpoint halts at the refusal and refuses what is queued behind it.
TEST_P(Transport, OnePacketRefusedInTheMiddleOfARunFailsAloneAndTheRestGoInOrder) {
    constexpr unsigned kRefused = 5;
    sim->simctl("clear", "0");
    sim->simctl("fault", "0", "1", "fail-once-after:" + std::to_string(kRefused));
    bool ok[kCount] = {};
    errno = 0;
    EXPECT_EQ(platform::writePackets(h, DQ4410_PIPE_OUT, run.data(), kCount, ok), kCount - 1);
    EXPECT_EQ(errno, EIO);
    for (unsigned i = 0; i < kCount; ++i) EXPECT_EQ(ok[i], i != kRefused) << i;
    const std::vector<std::string> packets = sim->packets(0);
    ASSERT_EQ(packets.size(), kCount - 1);
    for (unsigned i = 0, at = 0; i < kCount; ++i) {
        if (i == kRefused) continue;
        EXPECT_EQ(packets[at++], packetLine(1, {data[i][0], data[i][1], data[i][2], data[i][3]}, 512)) << i;
    }
    EXPECT_EQ(sim->stateValue(0, "faults"), "[\"none\",\"none\",\"none\",\"none\"]");
    RunReachesTheCard(h, "after");
}

// Runs on the command pipe and on the output pipe at once do not wait for
// each other, and each keeps its own order; an IN pipe takes no run.
TEST_P(Transport, RunsOnBothOutPipesGoTogetherInTheirOwnOrder) {
    std::vector<std::vector<uint8_t>> commands;
    std::vector<platform::OutPacket> cmdRun;
    for (uint8_t i = 0; i < kCount; ++i) commands.push_back({0x7E, i});
    for (const auto& c : commands) cmdRun.push_back({c.data(), uint32_t(c.size())});
    sim->simctl("clear", "0");
    bool okCmd[kCount] = {}, okOut[kCount] = {};
    unsigned takenCmd = 0;
    std::thread other([&] {
        takenCmd = platform::writePackets(h, DQ4410_PIPE_CMD, cmdRun.data(), kCount, okCmd);
    });
    EXPECT_EQ(platform::writePackets(h, DQ4410_PIPE_OUT, run.data(), kCount, okOut), kCount);
    other.join();
    EXPECT_EQ(takenCmd, kCount);
    std::vector<std::string> cmdLines, outLines;
    for (const std::string& line : sim->packets(0)) (line[0] == '0' ? cmdLines : outLines).push_back(line);
    ASSERT_EQ(cmdLines.size(), kCount);
    ASSERT_EQ(outLines.size(), kCount);
    for (unsigned i = 0; i < kCount; ++i) {
        EXPECT_TRUE(okCmd[i] && okOut[i]) << i;
        EXPECT_EQ(cmdLines[i], packetLine(0, commands[i], 2)) << i;
        EXPECT_EQ(outLines[i], packetLine(1, {data[i][0], data[i][1], data[i][2], data[i][3]}, 512)) << i;
    }
    bool ok[2];
    errno = 0;
    EXPECT_EQ(platform::writePackets(h, DQ4410_PIPE_SAMPLES, run.data(), 2, ok), 0u);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(platform::writePackets(h, DQ4410_PIPE_OUT, run.data(), 0, ok), 0u) << "an empty run";
}

// A card unplugged while a run waits on its stalled pipe: the run fails at
// once with the card gone, the handle stays dead, and the card plugged back
// takes runs again on a new handle.
TEST_P(TransportUnplug, ARunWaitingWhenTheCardLeavesFailsAtOnce) {
    sim->simctl("fault", "0", "1", "stall");
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sim->simctl("unplug", "0");
    });
    bool ok[kCount];
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::writePackets(h, DQ4410_PIPE_OUT, run.data(), kCount, ok), 0u);
    const int error = errno;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    unplug.join();
    // The card said it left, or (the socket backend) its connection ended.
    EXPECT_TRUE(error == ENODEV || error == EIO) << std::strerror(error);
    EXPECT_LT(took, 1.5) << "well before the request time-out";
    for (unsigned i = 0; i < kCount; ++i) EXPECT_FALSE(ok[i]) << i;
    EXPECT_TRUE(platform::deviceGone(h));
    errno = 0;
    EXPECT_EQ(platform::writePackets(h, DQ4410_PIPE_OUT, run.data(), kCount, ok), 0u) << "dead for good";
    EXPECT_EQ(errno, ENODEV) << std::strerror(errno);
    ASSERT_EQ(DQ4410_DeviceClose(h), 0);
    h = DQ4410_INVALID_HANDLE;
    ASSERT_TRUE(waitForCount(simCards() - 1));
    sim->simctl("plug", "0");
    ASSERT_TRUE(waitForCount(simCards()));
    sim->simctl("fault", "0", "1", "none");
    ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    RunReachesTheCard(h, "plugged back");
}

DQ4410_CARD_TESTS(Transport, kOwnPackets | kFailingPipes | kStallablePipes | kDirectCard);
DQ4410_CARD_TESTS(TransportUnplug, kOwnPackets | kStallablePipes | kDirectCard | kUnplug);

}  // namespace
}  // namespace dq4410::test
