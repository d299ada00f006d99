// deviceGone: a card whose connection is dead for good is told apart from a
// live card whose transfers fail, stall or are cancelled.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "helpers.h"
#include "platform/platform.h"

using namespace dq4410;
using namespace dq4410::test;
using namespace std::chrono_literals;

namespace {

using DeviceGone = CardTest;

// One row of the table: act disturbs the card behind an open handle, and gone is the answer
// deviceGone must then give.
struct GoneCase {
    const char* what;
    std::function<void(SimProcess&, HANDLE)> act;
    bool gone;
};

// One status read (answered at once by a card that is there).
int ReadStatus(HANDLE h) {
    uint8_t buf[512];
    unsigned moved = 0;
    // Returns BulkRead's own result, 1 for a completed read and 0 for a failed one; the byte count
    // is dropped because callers compare only that result.
    return BulkRead(h, DQ4410_PIPE_STATUS, buf, sizeof buf, &moved);
}

TEST_F(DeviceGone, DeadConnectionsAreGoneAndFailingLiveCardsAreNot) {
    const GoneCase cases[] = {
        {"nothing happened", [](SimProcess&, HANDLE) {}, false},
        {"status pipe fails",
         [](SimProcess& s, HANDLE h) {
             s.simctl("fault", "0", "3", "fail");
             EXPECT_EQ(ReadStatus(h), 0);
         },
         false},
        {"command pipe fails",
         [](SimProcess& s, HANDLE h) {
             s.simctl("fault", "0", "0", "fail");
             uint8_t stop[2] = {3, 0};
             unsigned moved = 0;
             EXPECT_EQ(BulkWrite(h, DQ4410_PIPE_CMD, stop, 2, &moved), 0);
         },
         false},
        {"stalled transfer cancelled",
         [](SimProcess& s, HANDLE h) {
             s.simctl("fault", "0", "3", "stall");
             // The read below blocks this thread while the pipe is stalled, so the cancel has to
             // come from another one; the 200 ms delay gives the read time to start first.
             std::thread t([h] {
                 std::this_thread::sleep_for(200ms);
                 platform::cancelTransfers(h, DQ4410_PIPE_STATUS);
             });
             uint8_t buf[512];
             unsigned moved = 0;
             EXPECT_EQ(BulkRead(h, DQ4410_PIPE_STATUS, buf, sizeof buf, &moved), 0);
             // Joined before the lambda returns, since destroying a joinable std::thread
             // terminates the program.
             t.join();
         },
         false},
        {"unplugged", [](SimProcess& s, HANDLE) { s.simctl("unplug", "0"); }, true},
        {"unplugged and plugged back",
         [](SimProcess& s, HANDLE) {
             // Plugging the card back does not revive the connection h was opened on, so the old
             // handle must still count as gone.
             s.simctl("unplug", "0");
             s.simctl("plug", "0");
         },
         true},
        {"simulator stopped", [](SimProcess& s, HANDLE) { s.stop(); }, true},
        {"simulator killed",
         [](SimProcess& s, HANDLE) {
             ::kill(s.pid(), SIGKILL);
             s.stop();
         },
         true},
        {"handle closed", [](SimProcess&, HANDLE h) { DQ4410_DeviceClose(h); }, true},
    };
    for (const GoneCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own one-card simulator, so a fault or unplug from one row cannot leak
        // into the next.
        sim = std::make_unique<SimProcess>(1);
        HANDLE h = open(0);
        ASSERT_FALSE(platform::deviceGone(h));
        c.act(*sim, h);
        if (c.gone) {
            // Polled for up to 5 s, because the loss may not be visible the moment act returns.
            EXPECT_TRUE(eventually([&] { return platform::deviceGone(h); }, 5s));
            EXPECT_EQ(ReadStatus(h), 0) << "nothing reaches a card that is gone";
        } else {
            // Live: it stays so, and works again once the fault is lifted.
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(platform::deviceGone(h));
            // Clears both pipes the table puts faults on, whichever one this row used.
            for (const char* pipe : {"0", "3"}) sim->simctl("fault", "0", pipe, "none");
            EXPECT_EQ(ReadStatus(h), 1);
            EXPECT_FALSE(platform::deviceGone(h));
        }
        // In the "handle closed" row this is a second close, so the result is not checked.
        DQ4410_DeviceClose(h);
        sim.reset();
    }
    // Values that never named an open card also count as gone.
    EXPECT_TRUE(platform::deviceGone(nullptr));
    EXPECT_TRUE(platform::deviceGone(DQ4410_INVALID_HANDLE));
}

}  // namespace
