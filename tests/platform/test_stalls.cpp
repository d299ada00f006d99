// A card whose command, output or status pipe stalls: every request gives up
// after the request time-out and counts as a failed transfer; sample-pipe
// reads keep waiting until cancelled; the pipe works again once the stall
// is lifted.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "helpers.h"
#include "platform/platform.h"

using namespace dq4410;
using namespace dq4410::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A request that gave up must have waited for the time-out, not failed at
// once; the upper bound only says "did not hang" on a loaded machine.
constexpr auto kGaveUpAfter = std::chrono::milliseconds(platform::kRequestTimeoutMs - 300);
// The slack is added to the time-out, so the bound moves along when the constant changes.
constexpr auto kHangBound = std::chrono::milliseconds(platform::kRequestTimeoutMs) + 8s;

struct Timed {
    int result;
    Clock::duration took;
};

// Runs the call once on the calling thread. The steady clock is used because a change of the
// system time would spoil the difference.
Timed timed(const std::function<int()>& call) {
    const auto start = Clock::now();
    const int r = call();
    return {r, Clock::now() - start};
}

TEST(RequestTimeouts, DefaultsLeaveOnlySampleReadsUnbounded) {
    struct Case {
        const char* what;
        uint32_t code;
        uint32_t pipe;
        int32_t expected;
    };
    const Case cases[] = {
        {"command write", DQ4410_IOCTL_BULK_WRITE, DQ4410_PIPE_CMD, platform::kRequestTimeoutMs},
        {"output write", DQ4410_IOCTL_BULK_WRITE, DQ4410_PIPE_OUT, platform::kRequestTimeoutMs},
        {"status read", DQ4410_IOCTL_BULK_READ, DQ4410_PIPE_STATUS, platform::kRequestTimeoutMs},
        {"sample read", DQ4410_IOCTL_BULK_READ, DQ4410_PIPE_SAMPLES, platform::kNoTimeout},
        {"write to the sample pipe", DQ4410_IOCTL_BULK_WRITE, DQ4410_PIPE_SAMPLES,
         platform::kRequestTimeoutMs},
        {"reset", DQ4410_IOCTL_RESET, 0, platform::kRequestTimeoutMs},
    };
    for (const Case& c : cases) {
        // A request names its pipe in four bytes with the number in the first, so pipe 3 is 3, 0,
        // 0, 0.
        const uint8_t pipe[4] = {uint8_t(c.pipe), 0, 0, 0};
        // A reset concerns no pipe. It is asked about with a null input of length 0, which must
        // not be read.
        const bool noInput = c.code == DQ4410_IOCTL_RESET;
        EXPECT_EQ(platform::defaultTimeoutMs(c.code, noInput ? nullptr : pipe, noInput ? 0 : 4), c.expected)
            << c.what;
    }
    // The waiting time of each stalled case further down hangs on this constant, so it is kept
    // between 1 ms and 10 s.
    EXPECT_GT(platform::kRequestTimeoutMs, 0);
    EXPECT_LE(platform::kRequestTimeoutMs, 10000);
}

using StalledPipe = CardTest;

// Exports that talk to the card on pipes 0, 1 and 3, run while that pipe
// stalls (DQ4410_ERR_DEVICE after the time-out, raw transfers 0) and again after the
// stall is lifted (0, raw transfers 1).
TEST_F(StalledPipe, CallsGiveUpAfterTheTimeoutAndWorkOnceLifted) {
    HANDLE h = open(0);
    // Channel and timing are set before any stall, so the calls in the table start from a
    // configured card.
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 1, 1, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 1000, 1, 100), 0);
    struct Case {
        const char* what;
        unsigned pipe;
        // The calls hold the handle and the buffers by reference, so they must run while this
        // test's variables exist.
        std::function<int()> call;
        int whenStalled;
        int whenLifted;
    };
    uint8_t lines[16] = {1, 0, 1};
    uint8_t packet[512] = {0x7E};
    unsigned moved = 0;
    const Case cases[] = {
        {"DIO_Read", DQ4410_PIPE_STATUS, [&] { return DQ4410_DIO_Read(h, 0, lines, 16); },
         DQ4410_ERR_DEVICE, 0},
        {"DIO_Write", DQ4410_PIPE_OUT, [&] { return DQ4410_DIO_Write(h, 1, lines, 16); }, DQ4410_ERR_DEVICE,
         0},
        {"AI_InitChan", DQ4410_PIPE_CMD, [&] { return DQ4410_AI_InitChan(h, 0, 1, 1, 0); },
         DQ4410_ERR_DEVICE, 0},
        {"AI_CfgTiming", DQ4410_PIPE_CMD, [&] { return DQ4410_AI_CfgTiming(h, 0, 1000, 1, 100); },
         DQ4410_ERR_DEVICE, 0},
        {"AI_CfgDigEdgeTrig", DQ4410_PIPE_CMD, [&] { return DQ4410_AI_CfgDigEdgeTrig(h, 0, 1, 0); },
         DQ4410_ERR_DEVICE, 0},
        {"AI_CfgDigAreaTrig", DQ4410_PIPE_CMD, [&] { return DQ4410_AI_CfgDigAreaTrig(h, 0, 1); },
         DQ4410_ERR_DEVICE, 0},
        {"AI_DisableTrig", DQ4410_PIPE_CMD, [&] { return DQ4410_AI_DisableTrig(h); }, DQ4410_ERR_DEVICE, 0},
        {"raw BulkWrite on the command pipe", DQ4410_PIPE_CMD,
         [&] { return BulkWrite(h, DQ4410_PIPE_CMD, packet, 2, &moved); }, 0, 1},
        {"raw BulkWrite on the output pipe", DQ4410_PIPE_OUT,
         [&] { return BulkWrite(h, DQ4410_PIPE_OUT, packet, 512, &moved); }, 0, 1},
        {"raw BulkRead on the status pipe", DQ4410_PIPE_STATUS,
         [&] { return BulkRead(h, DQ4410_PIPE_STATUS, packet, 512, &moved); }, 0, 1},
    };
    // One stall at a time, lifted before the next case, so a time-out can be put down to the pipe
    // the case names. Each case costs one full request time-out.
    for (const Case& c : cases) {
        const std::string pipe = std::to_string(c.pipe);
        sim->simctl("fault", "0", pipe, "stall");
        const Timed stalled = timed(c.call);
        EXPECT_EQ(stalled.result, c.whenStalled) << c.what;
        EXPECT_GE(stalled.took, kGaveUpAfter) << c.what;
        EXPECT_LT(stalled.took, kHangBound) << c.what;
        sim->simctl("fault", "0", pipe, "none");
        // The same call on the same handle, with no reopening: giving up must leave the pipe
        // usable.
        EXPECT_EQ(c.call(), c.whenLifted) << c.what << " after the stall";
    }
}

TEST_F(StalledPipe, OpenSucceedsWhenThePowerUpPacketStalls) {
    // Set before the open, because opening itself sends a packet on pipe 1.
    sim->simctl("fault", "0", "1", "stall");
    HANDLE h = DQ4410_INVALID_HANDLE;
    const Timed t = timed([&] { return DQ4410_DeviceOpen(0, &h); });
    EXPECT_EQ(t.result, 0);
    EXPECT_TRUE(isValidHandle(h));
    // Only the upper limit is checked, since the test asks that the open ends and not how long it
    // waits.
    EXPECT_LT(t.took, kHangBound);
    sim->simctl("fault", "0", "1", "none");
    // The abandoned power-up packet never reaches the card later on; the
    // handle works.
    const uint8_t lines[16] = {1};
    EXPECT_EQ(DQ4410_DIO_Write(h, 1, lines, 16), 0);
    EXPECT_EQ(sim->stateValue(0, "do"), "1");
    const auto packets = sim->packets(0);
    // A power-up packet delivered late would make this two.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].substr(0, 8), "1 030100");
}

TEST_F(StalledPipe, TimeoutCountsTheWaitBehindAnEarlierTransfer) {
    HANDLE h = open(0);
    sim->simctl("fault", "0", "3", "stall");
    const uint8_t pipe3[4] = {3, 0, 0, 0};
    // The first read waits without limit; the second queues behind it and
    // gives up on its own time.
    auto first = std::async(std::launch::async, [&] {
        uint8_t buf[512];
        uint32_t got = 0;
        return platform::deviceIoControl(h, DQ4410_IOCTL_BULK_READ, pipe3, 4, buf, 512, &got,
                                         platform::kNoTimeout);
    });
    // Makes sure the first read holds the pipe before the second one starts. Otherwise the second
    // would not have to queue.
    ASSERT_EQ(first.wait_for(300ms), std::future_status::timeout);
    uint8_t buf[512];
    uint32_t got = 0;
    // Cleared, so the ETIMEDOUT below must come from this call.
    errno = 0;
    const Timed second = timed([&] {
        // The 400 ms include the time in the queue. If the limit started only at the front of it,
        // this call would wait for as long as the unbounded read does.
        return int(platform::deviceIoControl(h, DQ4410_IOCTL_BULK_READ, pipe3, 4, buf, 512, &got, 400));
    });
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    // 50 ms less than the limit, to allow for timer rounding.
    EXPECT_GE(second.took, 350ms);
    EXPECT_LT(second.took, 5s);
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout) << "the unbounded read stays";
    // The first read has no limit of its own, so only the cancel ends it. Without this the
    // future's destructor would wait for it.
    platform::cancelTransfers(h, 3);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(first.get());
    // Drops a cancel that may still be pending, so that it cannot fail a later transfer on the
    // pipe.
    platform::forgetCancel(h, 3);
}

TEST_F(StalledPipe, TimedOutWriteNeverReachesTheCardLater) {
    HANDLE h = open(0);
    sim->simctl("clear", "0");
    sim->simctl("fault", "0", "0", "stall");
    const uint8_t pipe0[4] = {0, 0, 0, 0};
    uint8_t cmd[2] = {0x7E, 0x01};
    uint32_t moved = 0;
    errno = 0;
    // The write gives up while the stall is still on, so its packet has not been taken by the card
    // yet.
    EXPECT_FALSE(platform::deviceIoControl(h, DQ4410_IOCTL_BULK_WRITE, pipe0, 4, cmd, 2, &moved, 300));
    EXPECT_EQ(errno, ETIMEDOUT);
    sim->simctl("fault", "0", "0", "none");
    // The second packet differs in its last byte, so the log shows which of the two arrived.
    cmd[1] = 0x02;
    // Without a last argument the call runs with its default time limit.
    EXPECT_TRUE(platform::deviceIoControl(h, DQ4410_IOCTL_BULK_WRITE, pipe0, 4, cmd, 2, &moved));
    EXPECT_EQ(moved, 2u);
    // Had the first write been kept and sent once the stall was lifted, "0 7e01" would stand
    // before this line.
    EXPECT_EQ(sim->packets(0), std::vector<std::string>{"0 7e02"});
}

// Command 0x7E n on pipe 0 (the card logs it and ignores it), waiting at most
// 300 ms; errno 0 before, so a caller sees what this transfer set.
bool WriteMarker(HANDLE h, uint8_t n) {
    const uint8_t pipe0[4] = {0, 0, 0, 0};
    uint8_t cmd[2] = {0x7E, n};
    uint32_t moved = 0;
    errno = 0;
    return platform::deviceIoControl(h, DQ4410_IOCTL_BULK_WRITE, pipe0, 4, cmd, 2, &moved, 300);
}

// stall-after:N lets N transfers pass and holds the next one, as stall does.
TEST_F(StalledPipe, StallAfterLetsTheFirstTransfersPassAndHoldsTheNext) {
    HANDLE h = open(0);
    sim->simctl("clear", "0");
    sim->simctl("fault", "0", "0", "stall-after:2");
    EXPECT_EQ(sim->stateValue(0, "faults"), "[\"stall-after\",\"none\",\"none\",\"none\"]");
    auto write = [&](uint8_t n) { return WriteMarker(h, n); };
    EXPECT_TRUE(write(1));
    EXPECT_TRUE(write(2));
    EXPECT_FALSE(write(3));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(sim->stateValue(0, "faults"), "[\"stall\",\"none\",\"none\",\"none\"]");
    EXPECT_FALSE(write(4)) << "the pipe stays stalled";
    sim->simctl("fault", "0", "0", "none");
    EXPECT_TRUE(write(5));
    EXPECT_EQ(sim->packets(0), (std::vector<std::string>{"0 7e01", "0 7e02", "0 7e05"}));
}

// fail-once-after:N lets N transfers pass, refuses the next one and lifts itself.
TEST_F(StalledPipe, FailOnceAfterRefusesOneTransferAndLiftsItself) {
    HANDLE h = open(0);
    sim->simctl("clear", "0");
    sim->simctl("fault", "0", "0", "fail-once-after:2");
    EXPECT_EQ(sim->stateValue(0, "faults"), "[\"fail-once-after\",\"none\",\"none\",\"none\"]");
    auto write = [&](uint8_t n) { return WriteMarker(h, n); };
    EXPECT_TRUE(write(1));
    EXPECT_TRUE(write(2));
    EXPECT_FALSE(write(3));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sim->stateValue(0, "faults"), "[\"none\",\"none\",\"none\",\"none\"]");
    EXPECT_TRUE(write(4));
    EXPECT_EQ(sim->packets(0), (std::vector<std::string>{"0 7e01", "0 7e02", "0 7e04"}));
}

TEST_F(StalledPipe, SampleReadsKeepWaitingUntilCancelled) {
    HANDLE h = open(0);
    sim->simctl("fault", "0", "2", "stall");
    auto read = std::async(std::launch::async, [h] {
        uint8_t buf[512];
        unsigned moved = 0;
        return BulkRead(h, DQ4410_PIPE_SAMPLES, buf, sizeof buf, &moved);
    });
    // One second longer than the request time-out, so a sample read that was given the ordinary
    // limit would have answered by now.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(platform::kRequestTimeoutMs) + 1s),
              std::future_status::timeout);
    platform::cancelTransfers(h, DQ4410_PIPE_SAMPLES);
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    // A cancelled read answers 0, like any failed raw transfer.
    EXPECT_EQ(read.get(), 0);
}

}  // namespace
