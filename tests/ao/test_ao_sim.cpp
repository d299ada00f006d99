// AO channels on every card backend: what the card receives, the check
// orders, the claim across processes, and the output engine's runs, waits
// and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "ao_test_util.h"

using namespace dq4410::test;
using Clock = std::chrono::steady_clock;

namespace {

class AO : public CardFixture {
protected:
    // One synchronous sample on a fresh log; the packets it caused.
    std::vector<Packet> writeOne(unsigned ch, double v) {
        clearLog();
        EXPECT_EQ(DQ4410_AO_Write(h, ch, 1, 1, &v, 0, 100.0), 0);
        return outPackets();
    }
    void stallOutput() { sim->simctl("fault", "0", "1", "stall"); }
    void releaseOutput() { sim->simctl("fault", "0", "1", "none"); }
    std::string aoState(int k) {
        const std::string list = sim->stateValue(0, "ao");
        // the k-th {...} of the list
        size_t at = 0;
        for (int i = 0; i <= k; ++i) {
            at = list.find('{', at + (i ? 1 : 0));
            if (at == std::string::npos) return "";
        }
        return list.substr(at, list.find('}', at) - at + 1);
    }
};

// Claims seen from a second process that opens the same card.
class AOClaims : public AO {};
// Transfers the card holds until the program gives up on them; the card's
// sessions are this program's alone.
class AOStalls : public AO {};
// Transfers the card fails.
class AOFaults : public AO {};
// The whole packet log, from the open on.
class AOPackets : public AO {};

struct RangeCase {
    double lo, hi;
    uint32_t range;
};

TEST_P(AO, RangeWordsFollowTheRangeChoice) {
    const RangeCase cases[] = {
        {0, 5, 0},     {0, 5.1, 1},   {0, 10.5, 2},     {-1, 1, 3},  {-5, 5, 3}, {-5.1, 1, 4}, {-1, 6, 4},
        {-10.5, 0, 5}, {-1, 10.2, 5}, {-10.8, 10.8, 5}, {-3, -1, 3}, {0, 10, 1}, {-10, 10, 4},
    };
    for (const RangeCase& c : cases) {
        ASSERT_EQ(DQ4410_AO_InitChan(h, 2, c.lo, c.hi), 0) << c.lo << ".." << c.hi;
        const auto p = writeOne(2, (c.lo + c.hi) / 2);
        ASSERT_EQ(p.size(), 2u) << c.lo << ".." << c.hi;
        EXPECT_EQ(p[0].word(), rangeWord(2, c.range)) << c.lo << ".." << c.hi;
        EXPECT_EQ(std::stoi(jsonValue(aoState(2), "range")), int(c.range));
    }
}

TEST_P(AO, RangeErrorsKeepTheEarlierRange) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 1, -1, 6), 0);  // range 4
    EXPECT_EQ(DQ4410_AO_InitChan(h, 1, -10.81, 0), DQ4410_ERR_AO_MIN);
    EXPECT_EQ(DQ4410_AO_InitChan(h, 1, 0, 10.81), DQ4410_ERR_AO_MAX);
    EXPECT_EQ(DQ4410_AO_InitChan(h, 1, 3, 3), DQ4410_ERR_AO_MIN_MAX);
    const auto p = writeOne(1, 1.0);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].word(), rangeWord(1, 4));
}

TEST_P(AO, AClaimWithoutAnyValidRangeRefusesWrites) {
    EXPECT_EQ(DQ4410_AO_InitChan(h, 3, 3, 3), DQ4410_ERR_AO_MIN_MAX);  // claims, but sets no range
    clearLog();
    const double v = 1.0;
    EXPECT_EQ(DQ4410_AO_Write(h, 3, 1, 1, &v, 0, 10.0), DQ4410_ERR_AO_NOT_INITIALISED);
    EXPECT_TRUE(outPackets().empty());
    ASSERT_EQ(DQ4410_AO_InitChan(h, 3, 0, 5), 0);
    EXPECT_EQ(DQ4410_AO_Write(h, 3, 1, 1, &v, 0, 10.0), 0);
}

struct CodeCase {
    double lo, hi, volts;
    uint32_t code;
    double outVolts;
};

TEST_P(AO, VoltsBecomeCodesAndTheCardOutputsThem) {
    const CodeCase cases[] = {
        {0, 5, 2.5, 2047, 2047 * 5.0 / 4095},
        {-5, 5, 0.0, 2047, 2047 * 10.0 / 4095 - 5},
        {0, 5, 3.3, 2702, 2702 * 5.0 / 4095},
        {0, 10.8, 10.8, 4095, 10.8},
        {0, 5, 6.0, 4095, 5.0},
        {0, 5, -1.0, 0, 0.0},  // clamped
        {-10, 10, -12.0, 0, -10.0},
        {-10.8, 10.8, 10.8, 4095, 10.8},
    };
    for (const CodeCase& c : cases) {
        ASSERT_EQ(DQ4410_AO_InitChan(h, 0, c.lo, c.hi), 0);
        const auto p = writeOne(0, c.volts);
        ASSERT_EQ(p.size(), 2u);
        EXPECT_EQ(p[1].word(), dataWord(0, c.code)) << c.volts << " V in " << c.lo << ".." << c.hi;
        const std::string st = aoState(0);
        EXPECT_EQ(std::stoul(jsonValue(st, "code")), c.code);
        EXPECT_NEAR(std::stod(jsonValue(st, "volts")), c.outVolts, 1e-6) << st;
    }
}

TEST_P(AO, OneSampleIsTwoPacketsByteExact) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 2, -10, 10), 0);
    const auto p = writeOne(2, 10.0);  // code 4095 in range 4
    ASSERT_EQ(p.size(), 2u);
    const uint8_t range[] = {0x01, 0x04, 0x00, 0x0A, 0x00};
    const uint8_t data[] = {0x01, 0xF0, 0xFF, 0x02, 0x00};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(p[i].bytes.size(), 512u);
        EXPECT_TRUE(std::equal(std::begin(i ? data : range), std::end(i ? data : range),
                               p[i].bytes.begin()));
        EXPECT_TRUE(p[i].zeroFrom(5));
    }
}

struct CallCase {
    const char* what;
    int expected;
    int got;
};

TEST_P(AO, ChecksRunInTheirOrder) {
    const HANDLE bad = reinterpret_cast<HANDLE>(intptr_t(12345));
    clearLog();
    // Unclaimed channel 1 and claimed channel 0.
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0);
    const CallCase cases[] = {
        {"init ch4, bad handle", DQ4410_ERR_CHANNEL, DQ4410_AO_InitChan(bad, 4, 0, 5)},
        {"init bad handle", DQ4410_ERR_BAD_HANDLE, DQ4410_AO_InitChan(bad, 0, 99, -99)},
        {"init min", DQ4410_ERR_AO_MIN, DQ4410_AO_InitChan(h, 1, -11, 5)},
        {"init max", DQ4410_ERR_AO_MAX, DQ4410_AO_InitChan(h, 1, -11 + 11, 11)},
        {"init min>=max", DQ4410_ERR_AO_MIN_MAX, DQ4410_AO_InitChan(h, 1, 2, 1)},
        {"init NaN", DQ4410_ERR_AO_MIN_MAX, DQ4410_AO_InitChan(h, 1, std::nan(""), 1)},
        {"write ch4, bad handle", DQ4410_ERR_CHANNEL, DQ4410_AO_Write(bad, 4, 1, 1, nullptr, 0, 1)},
        {"write bad handle", DQ4410_ERR_BAD_HANDLE, DQ4410_AO_Write(bad, 0, 1, 1, nullptr, 0, 1)},
        {"write unclaimed, null", DQ4410_ERR_AO_NOT_INITIALISED,
         DQ4410_AO_Write(h, 2, 1, 1, nullptr, 0, 1)},
        {"write null volts", DQ4410_ERR_NULL_POINTER, DQ4410_AO_Write(h, 0, 2, 1, nullptr, 0, 1)},
        {"write 0 null volts", 0, DQ4410_AO_Write(h, 0, 0, 1, nullptr, 0, 1)},
        {"start ch4, bad handle", DQ4410_ERR_CHANNEL, DQ4410_AO_Start(bad, 4)},
        {"start bad handle", DQ4410_ERR_BAD_HANDLE, DQ4410_AO_Start(bad, 0)},
        {"start unclaimed", DQ4410_ERR_AO_NOT_INITIALISED, DQ4410_AO_Start(h, 2)},
        {"stop ch4 mode 2", DQ4410_ERR_CHANNEL, DQ4410_AO_Stop(bad, 4, 2)},
        {"stop mode 2, bad handle", DQ4410_ERR_AO_STOP_MODE, DQ4410_AO_Stop(bad, 0, 2)},
        {"stop bad handle", DQ4410_ERR_BAD_HANDLE, DQ4410_AO_Stop(bad, 0, 0)},
        {"stop idle", DQ4410_ERR_AO_NOT_STARTED, DQ4410_AO_Stop(h, 0, 0)},
        {"stop idle unclaimed", DQ4410_ERR_AO_NOT_STARTED, DQ4410_AO_Stop(h, 2, 1)},
        {"register ch4", DQ4410_ERR_CHANNEL, DQ4410_AO_RegisterEventDone(bad, 4, nullptr)},
        {"register bad handle", DQ4410_ERR_BAD_HANDLE, DQ4410_AO_RegisterEventDone(bad, 0, nullptr)},
        {"register unclaimed", 0, DQ4410_AO_RegisterEventDone(h, 2, nullptr)},
        {"wait ch4", DQ4410_ERR_CHANNEL, DQ4410_AO_WaitDoneEvent(bad, 4, 0)},
        {"wait bad handle", DQ4410_ERR_BAD_HANDLE, DQ4410_AO_WaitDoneEvent(bad, 0, 0)},
        {"wait unclaimed polls", DQ4410_ERR_TIMEOUT, DQ4410_AO_WaitDoneEvent(h, 2, 0)},
    };
    for (const CallCase& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    // None of the refused calls reached the card.
    EXPECT_TRUE(outPackets().empty());
}

TEST_P(AOClaims, TheClaimHoldsAcrossProcessesUntilTheCardCloses) {
    const std::string helper = DQ4410_AO_CLAIM_HELPER;
    ASSERT_EQ(DQ4410_AO_InitChan(h, 1, 0, 5), 0);
    EXPECT_EQ(runCommand({helper, "1"}).output, "-20053\n");
    EXPECT_EQ(runCommand({helper, "2"}).output, "0\n");  // another channel is free
    // Claiming again in this process is no new claim and still works.
    EXPECT_EQ(DQ4410_AO_InitChan(h, 1, -5, 5), 0);
    ASSERT_EQ(DQ4410_DeviceClose(h), 0);
    h = DQ4410_INVALID_HANDLE;
    EXPECT_EQ(runCommand({helper, "1"}).output, "0\n");
}

TEST_P(AOClaims, ThreadsClaimingOneChannelAtOnceShareTheClaimAndTheCloseFreesIt) {
    // As for the AI claim: no thread of the owning process is refused, and
    // no claim is dropped so that its lock outlives the card's close.
    const std::string helper = DQ4410_AO_CLAIM_HELPER;
    ASSERT_NO_FATAL_FAILURE(claimFromThreadsAtOnce([](HANDLE card) {
        return DQ4410_AO_InitChan(card, 1, -10, 10);
    }));
    ASSERT_EQ(DQ4410_DeviceClose(h), 0);
    h = DQ4410_INVALID_HANDLE;
    EXPECT_EQ(runCommand({helper, "1"}).output, "0\n");
}

TEST_P(AOClaims, ARefusedClaimCanBeTriedAgainLater) {
    const std::string helper = DQ4410_AO_CLAIM_HELPER;
    const std::string marker = sim->dir() + "/claimed";
    CommandResult other;
    std::thread holder([&] { other = runCommand({helper, "0", "1500", marker}); });
    const bool claimed = eventually([&] { return ::access(marker.c_str(), F_OK) == 0; });
    if (claimed) {
        EXPECT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), DQ4410_ERR_AO_HELD_ELSEWHERE);
        const double v = 1.0;
        EXPECT_EQ(DQ4410_AO_Write(h, 0, 1, 1, &v, 0, 1.0), DQ4410_ERR_AO_NOT_INITIALISED);  // not ours
    }
    holder.join();
    ASSERT_TRUE(claimed) << other.output;
    EXPECT_EQ(other.output, "0\n");
    EXPECT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0);  // free again once the other closed
    // A second open of the same card in this process shares the claim.
    HANDLE again = DQ4410_INVALID_HANDLE;
    ASSERT_EQ(DQ4410_DeviceOpen(0, &again), 0);
    EXPECT_EQ(again, h);
    EXPECT_EQ(runCommand({helper, "0"}).output, "-20053\n");
}

TEST_P(AO, SynchronousWriteSendsEverySampleInOrder) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 3, 0, 10), 0);  // range 1
    std::vector<double> volts;
    for (int i = 0; i < 300; ++i) volts.push_back(i * 0.03);
    clearLog();
    ASSERT_EQ(DQ4410_AO_Write(h, 3, unsigned(volts.size()), 1, volts.data(), 0, 100.0), 0);
    const auto p = outPackets();
    ASSERT_EQ(p.size(), 2 * volts.size());
    for (size_t i = 0; i < volts.size(); ++i) {
        ASSERT_EQ(p[2 * i].word(), rangeWord(3, 1)) << i;
        ASSERT_EQ(p[2 * i + 1].word(), dataWord(3, uint32_t(volts[i] * 409.5))) << i;
    }
    // The synchronous write consumed the done signal itself.
    const auto t0 = Clock::now();
    EXPECT_EQ(DQ4410_AO_WaitDoneEvent(h, 3, 50), DQ4410_ERR_TIMEOUT);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(45));
    EXPECT_EQ(DQ4410_AO_Stop(h, 3, 0), DQ4410_ERR_AO_NOT_STARTED);  // idle again
}

TEST_P(AO, EmptyOutputIsDoneAtOnce) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0);
    EventFd ev;
    ASSERT_EQ(DQ4410_AO_RegisterEventDone(h, 0, ev.handle()), 0);
    clearLog();
    EXPECT_EQ(DQ4410_AO_Write(h, 0, 0, 1, nullptr, 0, 10.0), 0);
    EXPECT_EQ(ev.take(5000), 1u);
    EXPECT_TRUE(outPackets().empty());
}

TEST_P(AO, LoadThenStartSignalsDoneAndTheCallerEvent) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 1, -5, 5), 0);
    EventFd ev;
    ASSERT_EQ(DQ4410_AO_RegisterEventDone(h, 1, ev.handle()), 0);
    const double volts[3] = {-5.0, 0.0, 5.0};
    clearLog();
    ASSERT_EQ(DQ4410_AO_Write(h, 1, 3, 0, volts, 0, 1.0), 0);
    EXPECT_TRUE(outPackets().empty());  // loaded only
    ASSERT_EQ(DQ4410_AO_Start(h, 1), 0);
    EXPECT_EQ(DQ4410_AO_WaitDoneEvent(h, 1, 10000), 0);
    EXPECT_EQ(ev.take(5000), 1u);
    auto p = outPackets();
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p[1].word(), dataWord(1, 0));
    EXPECT_EQ(p[3].word(), dataWord(1, 2047));
    EXPECT_EQ(p[5].word(), dataWord(1, 4095));
    // Starting the finished channel again runs the loaded codes again.
    ASSERT_EQ(DQ4410_AO_Start(h, 1), 0);
    EXPECT_EQ(DQ4410_AO_WaitDoneEvent(h, 1, 10000), 0);
    EXPECT_EQ(ev.take(5000), 1u);
    EXPECT_EQ(outPackets().size(), 12u);
    // A new registration replaces the old; a null one means none.
    ASSERT_EQ(DQ4410_AO_RegisterEventDone(h, 1, nullptr), 0);
    ASSERT_EQ(DQ4410_AO_Start(h, 1), 0);
    EXPECT_EQ(DQ4410_AO_WaitDoneEvent(h, 1, 10000), 0);
    EXPECT_EQ(ev.take(100), 0u);
}

TEST_P(AOStalls, RunningChannelRefusesStartAndInitAndStopsByMode) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0);
    const double volts[4] = {1, 2, 3, 4};
    ASSERT_EQ(DQ4410_AO_Write(h, 0, 4, 0, volts, 0, 1.0), 0);
    stallOutput();
    ASSERT_EQ(DQ4410_AO_Start(h, 0), 0);
    EXPECT_EQ(DQ4410_AO_Start(h, 0), DQ4410_ERR_STARTED_TWICE);
    EXPECT_EQ(DQ4410_AO_InitChan(h, 0, 0, 10), DQ4410_ERR_AO_RUNNING);
    EXPECT_EQ(DQ4410_AO_Stop(h, 0, 2), DQ4410_ERR_AO_STOP_MODE);
    // Mode 1: the run goes on to its last code.
    EXPECT_EQ(DQ4410_AO_Stop(h, 0, 1), 0);
    EXPECT_EQ(DQ4410_AO_Start(h, 0), DQ4410_ERR_STARTED_TWICE);
    clearLog();
    releaseOutput();
    EXPECT_EQ(DQ4410_AO_WaitDoneEvent(h, 0, 10000), 0);
    EXPECT_GE(outPackets().size(), 7u);  // the stalled packet may land before the clear
    EXPECT_EQ(std::stoul(jsonValue(aoState(0), "code")), uint32_t(4 * 819));
    EXPECT_EQ(DQ4410_AO_Stop(h, 0, 0), DQ4410_ERR_AO_NOT_STARTED);
    EXPECT_EQ(DQ4410_AO_InitChan(h, 0, 0, 10), 0);
}

TEST_P(AO, StopModeZeroEndsARunBetweenSamples) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0);
    EventFd ev;
    ASSERT_EQ(DQ4410_AO_RegisterEventDone(h, 0, ev.handle()), 0);
    std::vector<double> volts(2000000, 2.0);  // far longer than the test
    ASSERT_EQ(DQ4410_AO_Write(h, 0, unsigned(volts.size()), 0, volts.data(), 0, 1.0), 0);
    clearLog();
    ASSERT_EQ(DQ4410_AO_Start(h, 0), 0);
    ASSERT_TRUE(eventually([&] { return packetsSeen() > 100; }));
    ASSERT_EQ(DQ4410_AO_Stop(h, 0, 0), 0);
    EXPECT_EQ(ev.take(5000), 1u);  // the end of a stopped run is reported too
    const auto seen = packetsSeen();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(packetsSeen(), seen);  // nothing more goes out
    EXPECT_EQ(seen % 2, 0u);         // whole samples only
    const auto p = outPackets();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back().word(), dataWord(0, 1638));
    EXPECT_EQ(DQ4410_AO_Stop(h, 0, 0), DQ4410_ERR_AO_NOT_STARTED);
}

TEST_P(AOStalls, StopModeZeroEndsAStuckRunWithoutHoldingTheCardsAOLock) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0);
    ASSERT_EQ(DQ4410_AO_InitChan(h, 1, 0, 5), 0);
    const double volts[4] = {1, 2, 3, 4};
    ASSERT_EQ(DQ4410_AO_Write(h, 0, 4, 0, volts, 0, 1.0), 0);
    stallOutput();
    ASSERT_EQ(DQ4410_AO_Start(h, 0), 0);
    // Let the output thread reach its first transfer, which the card holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(DQ4410_AO_Stop(h, 0, 0), 0);  // the blocked transfer is given up
    EXPECT_EQ(DQ4410_AO_Stop(h, 0, 0), DQ4410_ERR_AO_NOT_STARTED);
    releaseOutput();
    // Channel 1 of the same card can still write: the AO lock was released.
    clearLog();
    const double v = 2.5;
    EXPECT_EQ(DQ4410_AO_Write(h, 1, 1, 1, &v, 0, 30.0), 0);
    const auto p = outPackets();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].word(), dataWord(1, 2047));
}

TEST_P(AOStalls, AWriteThatTimesOutLeavesTheRunGoing) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 2, 0, 5), 0);
    const double volts[2] = {1, 2};
    ASSERT_EQ(DQ4410_AO_Write(h, 2, 2, 0, volts, 0, 1.0), 0);
    stallOutput();
    ASSERT_EQ(DQ4410_AO_Start(h, 2), 0);
    const double other[1] = {4.0};
    EXPECT_EQ(DQ4410_AO_Write(h, 2, 1, 1, other, 0, 0.2), DQ4410_ERR_TIMEOUT);
    EXPECT_EQ(DQ4410_AO_Start(h, 2), DQ4410_ERR_STARTED_TWICE);  // still running
    releaseOutput();
    EXPECT_EQ(DQ4410_AO_WaitDoneEvent(h, 2, 10000), 0);
    // The loaded codes were not replaced by the refused write.
    EXPECT_EQ(std::stoul(jsonValue(aoState(2), "code")), uint32_t(2 * 819));
}

// A synchronous write whose samples the card refused is a failed transfer,
// not success; every sample is still tried, and the channel works once the
// pipe does.
TEST_P(AOFaults, ASynchronousWriteReportsRefusedSamples) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 1, 0, 5), 0);
    const double volts[3] = {1, 2, 3};
    struct Case {
        const char* fault;
        int32_t expected;
    };
    for (const Case c : {Case{"fail", DQ4410_ERR_DEVICE}, Case{"none", 0}}) {
        sim->simctl("fault", "0", "1", c.fault);
        EXPECT_EQ(DQ4410_AO_Write(h, 1, 3, 1, volts, 0, 30.0), c.expected) << c.fault;
        EXPECT_EQ(DQ4410_AO_Stop(h, 1, 0), DQ4410_ERR_AO_NOT_STARTED) << c.fault;  // the run has ended
    }
    EXPECT_EQ(std::stoul(jsonValue(aoState(1), "code")), uint32_t(3 * 819));
    // A loaded run on a refusing card still ends and reports its end.
    sim->simctl("fault", "0", "1", "fail");
    ASSERT_EQ(DQ4410_AO_Write(h, 1, 3, 0, volts, 0, 30.0), 0);
    ASSERT_EQ(DQ4410_AO_Start(h, 1), 0);
    EXPECT_EQ(DQ4410_AO_WaitDoneEvent(h, 1, 10000), 0);
    releaseOutput();
}

// Two threads writing one channel: each write waits for the other's output,
// then runs its own and returns when that is out. None waits out its time-out
// for an end that another writer took, and no output loses its samples under
// it.
TEST_P(AO, TwoThreadsWritingOneChannelEachGetTheirOwnEnd) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 1, 0, 5), 0);
    std::atomic<int> failures{0}, slow{0};
    auto writer = [&](double v) {
        const std::vector<double> volts(20, v);
        for (int i = 0; i < 30; ++i) {
            const auto t0 = Clock::now();
            const int32_t rc = DQ4410_AO_Write(h, 1, unsigned(volts.size()), 1, volts.data(), 0, 20.0);
            if (rc != 0) ++failures;
            if (Clock::now() - t0 > std::chrono::seconds(10)) ++slow;
        }
    };
    clearLog();
    std::thread a(writer, 1.0), b(writer, 4.0);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(slow.load(), 0);
    // Every sample of every write reached the card, as whole samples.
    const auto p = outPackets();
    ASSERT_EQ(p.size(), 2u * 2 * 30 * 20);
    for (size_t i = 1; i < p.size(); i += 2) {
        const uint32_t w = p[i].word();
        ASSERT_TRUE(w == dataWord(1, 819) || w == dataWord(1, 4 * 819)) << i;
    }
    EXPECT_EQ(DQ4410_AO_Stop(h, 1, 0), DQ4410_ERR_AO_NOT_STARTED);
}

TEST_P(AOStalls, ASynchronousWriteThatTimesOutIsCutShort) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 2, 0, 5), 0);
    std::vector<double> volts(50, 3.0);
    stallOutput();
    EXPECT_EQ(DQ4410_AO_Write(h, 2, 50, 1, volts.data(), 0, 0.2), DQ4410_ERR_TIMEOUT);
    EXPECT_EQ(DQ4410_AO_Stop(h, 2, 0), DQ4410_ERR_AO_NOT_STARTED);  // the run has ended
    releaseOutput();
    clearLog();
    const double v = 1.0;
    EXPECT_EQ(DQ4410_AO_Write(h, 2, 1, 1, &v, 0, 30.0), 0);
    EXPECT_EQ(outPackets().size(), 2u);
}

// Every wait on a stalled output pipe ends within a small margin of the time
// the caller asked for (or, for Stop mode 0 and close, the engine's own
// 1000 ms wait), and the channel works again once the stall is lifted.
TEST_P(AOStalls, WaitsOnAStalledPipeEndOnTime) {
    using std::chrono::milliseconds;
    const milliseconds kMargin(400);  // generous for a loaded machine
    std::vector<double> many(1000, 2.0);
    const double few[4] = {1, 2, 3, 4};
    auto loadAndStart = [&] {
        if (DQ4410_AO_Write(h, 0, 4, 0, few, 0, 1.0) != 0) return false;
        stallOutput();
        if (DQ4410_AO_Start(h, 0) != 0) return false;
        // Let the output thread reach its first transfer, which the card holds.
        std::this_thread::sleep_for(milliseconds(200));
        return true;
    };
    struct Case {
        const char* what;
        bool running;  // a loaded run is started on the stalled pipe first
        std::function<int()> call;
        milliseconds asked;
        int expected;
        bool closesCard;
    };
    const Case cases[] = {
        {"synchronous write", false,
         [&] { return DQ4410_AO_Write(h, 0, unsigned(many.size()), 1, many.data(), 0, 1.0); },
         milliseconds(1000), DQ4410_ERR_TIMEOUT, false},
        {"synchronous write longer than one request time-out", false,
         [&] { return DQ4410_AO_Write(h, 0, unsigned(many.size()), 1, many.data(), 0, 2.5); },
         milliseconds(2500), DQ4410_ERR_TIMEOUT, false},
        {"write on a running channel", true, [&] { return DQ4410_AO_Write(h, 0, 1, 1, few, 0, 0.5); },
         milliseconds(500), DQ4410_ERR_TIMEOUT, false},
        {"wait for done", true, [&] { return DQ4410_AO_WaitDoneEvent(h, 0, 500); }, milliseconds(500),
         DQ4410_ERR_TIMEOUT, false},
        {"stop mode 0", true, [&] { return DQ4410_AO_Stop(h, 0, 0); }, milliseconds(1000), 0, false},
        {"closing the card", true, [&] { return DQ4410_DeviceClose(h); }, milliseconds(1000), 0, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0) << c.what;
        if (c.running) {
            ASSERT_TRUE(loadAndStart()) << c.what;
        } else {
            stallOutput();
        }
        const auto start = Clock::now();
        EXPECT_EQ(c.call(), c.expected) << c.what;
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        EXPECT_GE(took, c.asked - milliseconds(20)) << c.what;
        EXPECT_LT(took, c.asked + kMargin) << c.what;
        releaseOutput();
        if (c.closesCard) {
            ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
            ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0);
        } else if (c.running) {
            DQ4410_AO_Stop(h, 0, 0);
        }
        // The channel writes again.
        clearLog();
        const double v = 2.5;
        EXPECT_EQ(DQ4410_AO_Write(h, 0, 1, 1, &v, 0, 30.0), 0) << c.what;
        const auto p = outPackets();
        ASSERT_EQ(p.size(), 2u) << c.what;
        EXPECT_EQ(p[1].word(), dataWord(0, 2047)) << c.what;
    }
}

// A NaN sample never drives an output: the write is refused with DQ4410_ERR_OUT_OF_RANGE and
// nothing is sent or loaded. Infinities are out of range like any other
// value beyond the limits and are clamped to them.
TEST_P(AO, NaNSamplesAreRefusedAndInfinitiesClamped) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    ASSERT_EQ(DQ4410_AO_InitChan(h, 1, 0, 5), 0);
    // A loaded output that the refused writes must leave in place.
    const double loaded[1] = {1.0};
    ASSERT_EQ(DQ4410_AO_Write(h, 1, 1, 0, loaded, 0, 1.0), 0);
    struct Case {
        const char* what;
        std::vector<double> volts;
        unsigned autoStart;
    };
    const Case refused[] = {
        {"NaN alone", {nan}, 1},
        {"NaN after good samples", {1.0, 2.0, nan}, 1},
        {"negative NaN first", {-nan, 1.0}, 1},
        {"NaN in a loaded output", {2.0, nan, 3.0}, 0},
    };
    for (const Case& c : refused) {
        clearLog();
        EXPECT_EQ(DQ4410_AO_Write(h, 1, unsigned(c.volts.size()), c.autoStart, c.volts.data(), 0, 5.0),
                  DQ4410_ERR_OUT_OF_RANGE)
            << c.what;
        EXPECT_TRUE(outPackets().empty()) << c.what;
    }
    // The earlier load is what Start puts out.
    clearLog();
    ASSERT_EQ(DQ4410_AO_Start(h, 1), 0);
    ASSERT_EQ(DQ4410_AO_WaitDoneEvent(h, 1, 10000), 0);
    const auto p = outPackets();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].word(), dataWord(1, 819));

    struct Clamped {
        double volts;
        uint32_t code;
    };
    for (const Clamped& c : {Clamped{inf, 4095}, Clamped{-inf, 0}}) {
        const auto q = writeOne(1, c.volts);
        ASSERT_EQ(q.size(), 2u) << c.volts;
        EXPECT_EQ(q[1].word(), dataWord(1, c.code)) << c.volts;
    }
}

TEST_P(AOStalls, ClosingTheCardStopsARunningOutput) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0);
    std::vector<double> volts(2000000, 1.0);  // far longer than the test
    ASSERT_EQ(DQ4410_AO_Write(h, 0, unsigned(volts.size()), 0, volts.data(), 0, 1.0), 0);
    ASSERT_EQ(DQ4410_AO_Start(h, 0), 0);
    ASSERT_TRUE(eventually([&] { return packetsSeen() > 200; }));
    ASSERT_EQ(DQ4410_DeviceClose(h), 0);
    h = DQ4410_INVALID_HANDLE;
    const auto before = packetsSeen();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(packetsSeen(), before);
    EXPECT_EQ(sim->stateValue(0, "sessions"), "0");
}

// The output thread looks its card up at every sample; opening and closing
// another card meanwhile must neither disturb the run nor the list.
TEST_P(AO, OpeningAndClosingAnotherCardDuringARun) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 2, 0, 10), 0);
    std::vector<double> volts;
    for (int i = 0; i < 1500; ++i) volts.push_back((i % 300) * 0.03);
    clearLog();
    ASSERT_EQ(DQ4410_AO_Write(h, 2, unsigned(volts.size()), 0, volts.data(), 0, 1.0), 0);
    ASSERT_EQ(DQ4410_AO_Start(h, 2), 0);
    int cycles = 0;
    while (DQ4410_AO_WaitDoneEvent(h, 2, 0) != 0) {
        HANDLE other = DQ4410_INVALID_HANDLE;
        ASSERT_EQ(DQ4410_DeviceOpen(1, &other), 0);
        ASSERT_NE(other, h);
        ASSERT_EQ(DQ4410_DeviceClose(other), 0);
        ++cycles;
    }
    EXPECT_GT(cycles, 0);
    const auto p = outPackets();
    ASSERT_EQ(p.size(), 2 * volts.size());
    for (size_t i = 0; i < volts.size(); ++i)
        ASSERT_EQ(p[2 * i + 1].word(), dataWord(2, uint32_t(volts[i] * 409.5))) << i;
    HANDLE same = DQ4410_INVALID_HANDLE;
    EXPECT_EQ(DQ4410_DeviceOpen(0, &same), 0);
    EXPECT_EQ(same, h);
}

TEST_P(AO, ChannelsInterleaveWholeSamples) {
    for (unsigned ch = 0; ch < 4; ++ch) ASSERT_EQ(DQ4410_AO_InitChan(h, ch, -10, 10), 0);
    clearLog();
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (unsigned ch = 0; ch < 4; ++ch) {
        writers.emplace_back([&, ch] {
            std::vector<double> v(1500, -9.0 + 4.0 * ch);
            if (DQ4410_AO_Write(h, ch, unsigned(v.size()), 1, v.data(), 0, 100.0) != 0) ++failures;
        });
    }
    for (auto& t : writers) t.join();
    ASSERT_EQ(failures.load(), 0);
    const auto p = outPackets();
    ASSERT_EQ(p.size(), 4u * 1500 * 2);
    unsigned switches = 0;
    for (size_t i = 0; i < p.size(); i += 2) {
        const uint32_t ch = (p[i].word() >> 16) & 7;
        ASSERT_EQ(p[i].word(), rangeWord(ch, 4)) << i;
        ASSERT_EQ(p[i + 1].word() >> 16, ch) << i;  // the data word of the same channel
        if (i >= 2 && ((p[i - 2].word() >> 16) & 7) != ch) ++switches;
    }
    EXPECT_GT(switches, 0u);  // the runs did overlap
}

TEST_P(AOStalls, NegativeWaitTimeoutsWaitWithoutLimit) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0);
    const double volts[2] = {1, 2};
    ASSERT_EQ(DQ4410_AO_Write(h, 0, 2, 0, volts, 0, 1.0), 0);
    stallOutput();
    ASSERT_EQ(DQ4410_AO_Start(h, 0), 0);
    std::atomic<int> result{1};
    std::thread waiter([&] { result = DQ4410_AO_WaitDoneEvent(h, 0, -1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(result.load(), 1);  // still waiting
    releaseOutput();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    // Negative seconds in a synchronous write: no limit either.
    EXPECT_EQ(DQ4410_AO_Write(h, 0, 2, 1, volts, 0, -1.0), 0);
}

// From the open on, the card receives exactly these packets: the DAC
// power-up, then each sample's range and data words, then the DO mask.
TEST_P(AOPackets, PowerUpDacAndDigitalOutputPacketsAreExact) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 2, -10, 10), 0);  // range code 4
    const double volts = 10.0;                        // code 4095
    ASSERT_EQ(DQ4410_AO_Write(h, 2, 1, 1, &volts, 0, 10.0), 0);
    std::vector<unsigned char> lines(16, 0);
    lines[0] = lines[4] = lines[15] = 1;
    ASSERT_EQ(DQ4410_DIO_Write(h, 1, lines.data(), 16), 0);
    auto packet512 = [](uint8_t kind, uint32_t word) {
        std::vector<uint8_t> p(512, 0);
        p[0] = kind;
        for (int i = 0; i < 4; ++i) p[1 + i] = uint8_t(word >> (8 * i));
        static const char digits[] = "0123456789abcdef";
        std::string out = "1 ";
        for (uint8_t b : p) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    };
    const std::vector<std::string> expected = {
        packet512(0x01, 0x0010001F),                   // DAC power-up at open
        packet512(0x01, (1u << 19) | (2u << 16) | 4),  // channel 2, range 4
        packet512(0x01, (2u << 16) | (4095u << 4)),    // channel 2, code 4095
        packet512(0x03, 0x8011),                       // lines 0, 4, 15
    };
    EXPECT_EQ(sim->packets(0), expected);
    EXPECT_EQ(sim->stateValue(0, "do"), std::to_string(0x8011));
    EXPECT_EQ(sim->stateValue(0, "dac_powered"), "true");
}

DQ4410_CARD_TESTS(AO, kAnyBackend);
DQ4410_CARD_TESTS(AOPackets, kOwnPackets);
DQ4410_CARD_TESTS(AOClaims, kSharedCard);
DQ4410_CARD_TESTS(AOStalls, kDirectCard);
DQ4410_CARD_TESTS(AOFaults, kFailingPipes);

}  // namespace
