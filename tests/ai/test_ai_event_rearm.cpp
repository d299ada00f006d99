// The N-samples event against a reader that runs the moment it is signalled.
//
// This program defines write() itself (forwarding to the C library's), so
// the library's signal of a caller's eventfd passes through it. Armed, it
// holds the signalling thread (the AI worker) just after the signal went
// out, until the test, woken by it, has read and so re-armed the event: the
// worker must not undo that re-arm when it goes on.
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ai_test_util.h"
#include "call_gate.h"

namespace {

// Hold the next signal of an eventfd.
std::atomic<bool> g_holdNextSignal{false};
dq4410::test::CallGate g_hold;

bool isEventfd(int fd) {
    char path[64], target[64] = {};
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t k = ::readlink(path, target, sizeof target - 1);
    return k > 0 && std::strstr(target, "eventfd") != nullptr;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t length) {
    using WriteFunction = ssize_t (*)(int, const void*, size_t);
    static const auto realWrite = dq4410::test::nextDefinition<WriteFunction>("write");
    const bool hold = length == sizeof(uint64_t) && g_holdNextSignal.load() && isEventfd(fd) &&
                      g_holdNextSignal.exchange(false);
    const ssize_t result = realWrite(fd, data, length);
    if (hold) g_hold.holdCaller();
    return result;
}

namespace {

using namespace dq4410;
using namespace dq4410::test;

// The interposed write() is this program's own: the socket backend only.
using AIEventRearm = AICardOn<OpenCardFixture>;

// The worker signals the caller's event and, before it disarms, the caller
// reads (re-arming the event). The next threshold's worth must signal again.
TEST_F(AIEventRearm, AReadRightAfterTheSignalReArmsTheEvent) {
    ASSERT_TRUE(CounterRun(0, 20000, 1, 0));
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    constexpr unsigned kThreshold = 256;
    ASSERT_EQ(DQ4410_AI_RegisterNSamplesEvent(h, kThreshold, EventHandle(fd)), 0);
    g_hold.reset();
    g_holdNextSignal.store(true);
    auto release = [] {
        g_holdNextSignal.store(false);
        g_hold.release();
    };
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    if (!g_hold.waitForCaller()) {
        release();
        DQ4410_AI_Stop(h);
        ::close(fd);
        FAIL() << "the event was never signalled";
    }

    // The worker is held right after its signal.
    const bool heard = EventSignalled(fd, 5000);
    const int32_t waited = DQ4410_AI_WaitSamplesEvent(h, 5.0);
    std::vector<unsigned> buf(kThreshold);
    unsigned got = 0;
    const int32_t read = DQ4410_AI_Read(h, kThreshold, &got, buf.data(), kThreshold, 1, 5.0);
    release();

    EXPECT_TRUE(heard);
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(read, 0);
    ASSERT_EQ(got, kThreshold);
    for (unsigned s = 0; s < got; ++s) ASSERT_EQ(buf[s], Counter(0, s));
    // Re-armed by the read: the scans that keep coming signal again.
    EXPECT_EQ(DQ4410_AI_WaitSamplesEvent(h, 5.0), 0);
    EXPECT_TRUE(EventSignalled(fd, 5000));
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    ::close(fd);
}

}  // namespace
