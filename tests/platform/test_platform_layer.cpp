// The platform layer: pipes that never wait for each other, cancellation,
// vanished cards, named objects, events, pages.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "helpers.h"
#include "platform/platform.h"
#include "userinc/event.h"

using namespace dq4410;
using namespace dq4410::test;
using namespace std::chrono_literals;

namespace {

// A bulk read on another thread; result() waits for its answer.
class BlockedRead {
public:
    // Waits for m_started before returning, so the worker thread is known to run. The flag is set
    // just before BulkRead is entered, so the caller still has to check with stillBlockedAfter()
    // that the read really hangs.
    BlockedRead(HANDLE h, unsigned pipe) {
        m_future = std::async(std::launch::async, [h, pipe, this] {
            m_started.store(true);
            unsigned moved = 0;
            return BulkRead(h, pipe, m_buffer, sizeof m_buffer, &moved);
        });
        while (!m_started.load()) std::this_thread::sleep_for(1ms);
    }
    // True when no answer came within `t`.
    bool stillBlockedAfter(std::chrono::milliseconds t) {
        // Waiting does not consume the future, so a test may ask this several times before it
        // calls result().
        return m_future.wait_for(t) == std::future_status::timeout;
    }
    // The answer, waiting at most 10 s (then -1).
    int result() {
        // BulkRead answers 0 or 1 in these tests, so -1 stands apart as "no answer". get() empties
        // the future, which makes result() good for a single answer per object.
        if (m_future.wait_for(10s) != std::future_status::ready) return -1;
        return m_future.get();
    }

private:
    std::atomic<bool> m_started{false};
    uint8_t m_buffer[512];
    // Declared last so that it is destroyed first: the destructor of a future from std::async
    // waits for its thread, and that thread writes into m_buffer. It also means a test must end
    // the read in some way, or leaving the scope blocks.
    std::future<int32_t> m_future;
};

using PlatformLayer = CardTest;

TEST_F(PlatformLayer, CancelEndsABlockedTransfer) {
    HANDLE h = open(0);
    sim->simctl("fault", "0", "3", "stall");
    BlockedRead read(h, 3);
    // 300 ms without an answer shows the read is in flight, so the cancel below meets a blocked
    // transfer and is not merely kept for the next one.
    ASSERT_TRUE(read.stillBlockedAfter(300ms));
    platform::cancelTransfers(h, 3);
    EXPECT_EQ(read.result(), 0);
    // Later transfers work again.
    sim->simctl("fault", "0", "3", "none");
    uint8_t buf[512];
    unsigned moved = 0;
    // A cancel left pending would make this read return 0. Success with all 512 bytes shows that
    // the blocked read used the cancel up.
    EXPECT_EQ(BulkRead(h, 3, buf, 512, &moved), 1);
    EXPECT_EQ(moved, 512u);
}

TEST_F(PlatformLayer, CancelOnOnePipeLeavesTheOthersAlone) {
    HANDLE h = open(0);
    sim->simctl("fault", "0", "3", "stall");
    BlockedRead read(h, 3);
    ASSERT_TRUE(read.stillBlockedAfter(200ms));
    // Nothing is in flight on pipe 2, and the read on pipe 3 must not notice the cancel.
    platform::cancelTransfers(h, 2);
    EXPECT_TRUE(read.stillBlockedAfter(300ms));
    // Proves the read could be cancelled all along, and lets the thread of BlockedRead finish
    // before its destructor waits for it.
    platform::cancelTransfers(h, 3);
    EXPECT_EQ(read.result(), 0);
}

TEST_F(PlatformLayer, IdleCancelFailsTheNextTransferOnly) {
    HANDLE h = open(0);
    uint8_t buf[512] = {0x7E};
    unsigned moved = 0;
    ASSERT_EQ(BulkWrite(h, 0, buf, 2, &moved), 1);  // the pipe's connection exists
    platform::cancelTransfers(h, 0);
    // One cancel costs one transfer: the first write after it returns 0, the second goes through
    // with 1.
    EXPECT_EQ(BulkWrite(h, 0, buf, 2, &moved), 0);
    EXPECT_EQ(BulkWrite(h, 0, buf, 2, &moved), 1);
    // A cancel on a pipe never used yet is pending as well.
    platform::cancelTransfers(h, 1);
    EXPECT_EQ(BulkWrite(h, 1, buf, 512, &moved), 0);
    EXPECT_EQ(BulkWrite(h, 1, buf, 512, &moved), 1);
    // forgetCancel drops a pending cancel.
    platform::cancelTransfers(h, 0);
    platform::forgetCancel(h, 0);
    // Without forgetCancel this write would return 0, like the first write after each cancel
    // above.
    EXPECT_EQ(BulkWrite(h, 0, buf, 2, &moved), 1);
}

TEST_F(PlatformLayer, PipesNeverWaitForEachOther) {
    HANDLE h = open(0);
    // Empties the packet log, so the count of 40 below holds just the packets this test writes.
    sim->simctl("clear", "0");
    sim->simctl("fault", "0", "3", "stall");
    BlockedRead read(h, 3);
    ASSERT_TRUE(read.stillBlockedAfter(200ms));
    // Commands and output packets still go out while pipe 3 is stuck.
    auto writes = std::async(std::launch::async, [h] {
        uint8_t cmd[2] = {0x7E, 0x01};
        uint8_t out[512] = {0x7E, 0x02};
        unsigned moved = 0;
        int ok = 0;
        for (int i = 0; i < 20; ++i) {
            // BulkWrite returns 1 on success, so the sum counts the writes that went through: 20
            // rounds of two make 40.
            ok += BulkWrite(h, 0, cmd, 2, &moved);
            ok += BulkWrite(h, 1, out, 512, &moved);
        }
        return ok;
    });
    ASSERT_EQ(writes.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(writes.get(), 40);
    EXPECT_EQ(sim->packets(0).size(), 40u);
    // A zero wait asks for the state right now: the writes finished while the read was still
    // stuck, not because it had ended.
    EXPECT_TRUE(read.stillBlockedAfter(0ms));
    platform::cancelTransfers(h, 3);
    EXPECT_EQ(read.result(), 0);
}

TEST_F(PlatformLayer, TransfersOnOnePipeFromManyThreadsAllArrive) {
    HANDLE h = open(0);
    sim->simctl("clear", "0");
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // shared counter ok is taken by reference and is atomic.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Thread number and round make every packet different; they reach at most 3 and
                // 49, so each fits its byte.
                uint8_t cmd[3] = {0x7E, uint8_t(t), uint8_t(i)};
                unsigned moved = 0;
                ok += BulkWrite(h, 0, cmd, 3, &moved);
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads with 50 writes each. The joins above come first, so no thread is still adding to
    // ok.
    EXPECT_EQ(ok.load(), 200);
    auto lines = sim->packets(0);
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& l : lines) EXPECT_EQ(l.size(), 8u) << l;  // "0 7eTTII": no torn packet
}

TEST_F(PlatformLayer, StallLiftedLetsTheTransferThrough) {
    HANDLE h = open(0);
    sim->simctl("clear", "0");
    sim->simctl("fault", "0", "0", "stall");
    auto write = std::async(std::launch::async, [h] {
        uint8_t cmd[2] = {0x7E, 0x33};
        unsigned moved = 0;
        return BulkWrite(h, 0, cmd, 2, &moved);
    });
    EXPECT_EQ(write.wait_for(300ms), std::future_status::timeout);
    // The log stays empty during the stall: a packet is recorded when it gets through, not when
    // the write begins.
    EXPECT_EQ(sim->packets(0).size(), 0u);
    sim->simctl("fault", "0", "0", "none");
    ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(write.get(), 1);
    // The held packet arrives exactly once and whole: pipe 0, then the bytes 7e and 33. Lifting
    // the fault is enough, the caller does not have to send again.
    EXPECT_EQ(sim->packets(0), std::vector<std::string>{"0 7e33"});
}

TEST_F(PlatformLayer, UnplugEndsABlockedTransferQuickly) {
    HANDLE h = open(0);
    sim->simctl("fault", "0", "3", "stall");
    BlockedRead read(h, 3);
    ASSERT_TRUE(read.stillBlockedAfter(300ms));
    // Taken after the read is known to hang, so the 5 s limit below covers just the time from the
    // unplug to the answer. It is tighter than the 10 s that result() allows.
    auto before = std::chrono::steady_clock::now();
    sim->simctl("unplug", "0");
    EXPECT_EQ(read.result(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(sim->stateValue(0, "plugged"), "false");
    // Every later transfer on that handle fails at once, also after the card
    // is back: a card that left is a new device when it returns.
    uint8_t buf[512] = {0x7E};
    unsigned moved = 0;
    EXPECT_EQ(BulkWrite(h, 0, buf, 2, &moved), 0);
    EXPECT_EQ(BulkRead(h, 2, buf, 512, &moved), 0);
    EXPECT_EQ(SetInterface(h, 1), 0);
    sim->simctl("plug", "0");
    // With the stall lifted, the failing read on pipe 3 below can be blamed on the old handle
    // alone.
    sim->simctl("fault", "0", "3", "none");
    EXPECT_EQ(BulkWrite(h, 0, buf, 2, &moved), 0);
    EXPECT_EQ(BulkRead(h, 3, buf, 512, &moved), 0);
    // Closed and opened again, it works.
    EXPECT_EQ(DQ4410_DeviceClose(h), 0);
    // buf still starts with the command byte: the failed reads on the old handle moved nothing
    // that this write depends on.
    HANDLE again = open(0);
    EXPECT_EQ(BulkWrite(again, 0, buf, 2, &moved), 1);
}

TEST_F(PlatformLayer, StoppedSimulatorFailsEverythingWithoutSignals) {
    HANDLE h = open(0);
    uint8_t buf[512] = {0x7E};
    unsigned moved = 0;
    // Sets up the connection of pipe 0 while the simulator still lives, so the writes after the
    // stop go into a connection whose other end is gone.
    ASSERT_EQ(BulkWrite(h, 0, buf, 2, &moved), 1);
    sim->simctl("fault", "0", "3", "stall");
    BlockedRead read(h, 3);
    ASSERT_TRUE(read.stillBlockedAfter(200ms));
    // The read is still blocked here, so stopping the simulator has to end it as well; no cancel
    // is sent.
    EXPECT_EQ(sim->stop(), 0);
    EXPECT_EQ(read.result(), 0);
    // Writes into the dead connections: a SIGPIPE would end this process.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(BulkWrite(h, 0, buf, 2, &moved), 0);
        EXPECT_EQ(BulkWrite(h, 1, buf, 512, &moved), 0);
        EXPECT_EQ(BulkRead(h, 3, buf, 512, &moved), 0);
    }
    EXPECT_EQ(USB_Reset(h), 0);
    // The return values differ in sense: a transfer reports success with 1, while opening and
    // closing a device report it with 0. Closing must succeed even with nobody at the other end.
    EXPECT_EQ(DQ4410_DeviceClose(h), 0);
}

TEST_F(PlatformLayer, CloseEndsATransferBlockedOnAnotherThread) {
    HANDLE h = open(0);
    sim->simctl("fault", "0", "3", "stall");
    BlockedRead read(h, 3);
    ASSERT_TRUE(read.stillBlockedAfter(200ms));
    // No cancel comes first: closing has to end the read on the other thread by itself.
    EXPECT_EQ(DQ4410_DeviceClose(h), 0);
    EXPECT_EQ(read.result(), 0);
    // Polled and not checked once, since the simulator is another process and may drop the session
    // a little after the close has returned.
    EXPECT_TRUE(eventually([&] { return sessions(0) == 0; }));
}

TEST_F(PlatformLayer, HandleIsNeverALowDescriptor) {
    // With descriptor 0 closed, the system hands out 0 to the next open, as it picks the lowest
    // free number. The saved copy puts standard input back before the check, so a failure leaves
    // the process usable.
    int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    HANDLE h = open(0);
    ::dup2(saved, 0);
    ::close(saved);
    // The handle carries the descriptor's number. A 0 would look like a null handle, and 0 to 2
    // belong to the standard streams.
    EXPECT_GE(reinterpret_cast<intptr_t>(h), 3);
}

// ---- named objects ----------------------------------------------------------

class NamedObjects : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in place, so the template has to be a writable array. The "locks"
    // directory below it is deliberately not made here: the platform code creates it, and a test
    // below checks its mode.
    void SetUp() override {
        char tmpl[] = "/tmp/dq4410-locks-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_base = tmpl;
        m_locks = m_base + "/locks";
        ::setenv("DQ4410_LOCK_DIR", m_locks.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("DQ4410_LOCK_DIR");
        // The error_code form keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(m_base, ec);
    }
    std::string m_base, m_locks;
};

TEST_F(NamedObjects, ExistsWhileHeld) {
    // Starts as true, so the first EXPECT_FALSE also proves that the call wrote the flag.
    bool existed = true;
    HANDLE a = platform::createNamedObject("DQ4410_AI_0", &existed);
    ASSERT_TRUE(isValidHandle(a));
    EXPECT_FALSE(existed);
    // A name already held is no failure: the second call still gives a valid handle and reports
    // the holder through existed.
    HANDLE b = platform::createNamedObject("DQ4410_AI_0", &existed);
    ASSERT_TRUE(isValidHandle(b));
    EXPECT_TRUE(existed);
    platform::closeNamedObject(b);
    // Another name is independent.
    HANDLE c = platform::createNamedObject("DQ4410_AO_Chan2_0", &existed);
    EXPECT_FALSE(existed);
    platform::closeNamedObject(c);
    // Closing the holder releases the name.
    platform::closeNamedObject(a);
    HANDLE d = platform::createNamedObject("DQ4410_AI_0", &existed);
    EXPECT_FALSE(existed);
    platform::closeNamedObject(d);
}

TEST_F(NamedObjects, OtherProcessesSeeTheName) {
    bool existed = true;
    HANDLE a = platform::createNamedObject("DQ4410-Log:3", &existed);
    ASSERT_TRUE(isValidHandle(a));
    const std::string file = m_locks + "/DQ4410-Log:3";
    // flock(1) from another process cannot take what this process holds.
    EXPECT_EQ(runCommand({"/usr/bin/flock", "-n", file, "true"}).exitCode, 1);
    platform::closeNamedObject(a);
    EXPECT_EQ(runCommand({"/usr/bin/flock", "-n", file, "true"}).exitCode, 0);
}

TEST_F(NamedObjects, LockDirectoryIsPrivateAndNamesStayInside) {
    bool existed = true;
    // Joined to the lock directory as it stands, this name would lead out of it through "..".
    HANDLE a = platform::createNamedObject("../escape/..", &existed);
    ASSERT_TRUE(isValidHandle(a));
    struct stat st {};
    ASSERT_EQ(::stat(m_locks.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: access for the owner and nobody
    // else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(m_base + "/escape"));
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(m_locks)) {
        (void)e;
        ++files;
    }
    // One entry shows that the slashes and dots ended up in a single file name inside the
    // directory.
    EXPECT_EQ(files, 1u);
    platform::closeNamedObject(a);
}

TEST(LockDirectory, FollowsTheDeviceDirectory) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // Copied because setenv and unsetenv may invalidate the pointer that getenv returned.
    const std::string savedXdg = xdg ? xdg : "";
    ::unsetenv("DQ4410_LOCK_DIR");
    ::setenv("DQ4410_DEVICE_DIR", "/tmp/some-dev-dir", 1);
    EXPECT_EQ(platform::lockDirectory(), "/tmp/some-dev-dir/.locks");
    ::unsetenv("DQ4410_DEVICE_DIR");
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4321", 1);
    EXPECT_EQ(platform::deviceDirectory(), "/run/user/4321/dq4410");
    EXPECT_EQ(platform::lockDirectory(), "/run/user/4321/dq4410/.locks");
    ::unsetenv("XDG_RUNTIME_DIR");
    // The order of choice: DQ4410_DEVICE_DIR first, then XDG_RUNTIME_DIR, then a directory in /tmp
    // with the user's id in its name. The lock directory lies in ".locks" below whichever was
    // chosen.
    EXPECT_EQ(platform::deviceDirectory(), "/tmp/dq4410-" + std::to_string(::getuid()));
    if (xdg) ::setenv("XDG_RUNTIME_DIR", savedXdg.c_str(), 1);
}

// ---- the lock that serialises a pipe -----------------------------------------

// A thread that sends run after run on a pipe takes its lock again as soon as
// it lets go; a transfer waiting beside it (a digital write beside an AO
// write) must still get its turn within its time-out.
TEST(TimedMutex, AWaiterGetsItsTurnBesideAThreadThatTakesItBackAtOnce) {
    platform::TimedMutex pipe;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> runs{0};  // times the busy thread took the lock
    std::thread busy([&] {
        while (!stop.load()) {
            // Released at the end of the loop body and asked for again at once, so the lock is
            // free for a mere instant between two runs of about 1 ms.
            std::lock_guard<platform::TimedMutex> run(pipe);
            runs.fetch_add(1);
            std::this_thread::sleep_for(1ms);
        }
    });
    while (runs.load() == 0) std::this_thread::yield();
    int refused = 0;
    unsigned mostRunsBeforeTurn = 0;
    for (int i = 0; i < 50; ++i) {
        const unsigned before = runs.load();
        // defer_lock builds the guard without taking the lock, so that it can be asked for with a
        // time-out. If it was taken, the guard releases it at the end of the round.
        std::unique_lock<platform::TimedMutex> transfer(pipe, std::defer_lock);
        if (!transfer.try_lock_for(2000ms)) {
            ++refused;
            continue;
        }
        // runs grows only under the lock, which this thread now holds, so the difference is
        // steady. With 10 read before asking and 12 now, two runs went ahead, which is still
        // allowed.
        mostRunsBeforeTurn = std::max(mostRunsBeforeTurn, runs.load() - before);
    }
    stop = true;
    busy.join();
    EXPECT_EQ(refused, 0);
    // Taken in turn: at most the run under way and the one asked before.
    EXPECT_LE(mostRunsBeforeTurn, 2u);
}

// A waiter that gave up leaves no turn behind that nobody takes.
TEST(TimedMutex, ATurnGivenUpIsPassedOver) {
    platform::TimedMutex pipe;
    pipe.lock();
    bool late = true;
    // A thread of its own, as this one already holds the lock. The join in the same statement ends
    // it before late is read, and its request has timed out by then.
    std::thread([&] {
        std::unique_lock<platform::TimedMutex> transfer(pipe, std::defer_lock);
        late = transfer.try_lock_for(20ms);
    }).join();
    EXPECT_FALSE(late);
    std::promise<bool> next;
    std::thread waiter([&] {
        std::unique_lock<platform::TimedMutex> transfer(pipe, std::defer_lock);
        next.set_value(transfer.try_lock_for(10000ms));
    });
    // The waiter may have asked before or after this unlock; in both orders it must get the lock,
    // although an abandoned request came before it.
    pipe.unlock();
    EXPECT_TRUE(next.get_future().get());
    waiter.join();
    // The join has ended the waiter and with it its guard, so the lock must be free again.
    EXPECT_TRUE(pipe.try_lock());
    pipe.unlock();
}

// ---- events, pages, ticks ---------------------------------------------------

TEST(Events, AutoResetAndManualReset) {
    // By default one successful wait clears the event; constructed with true, it stays set until
    // Reset(). Wait(0) just looks and does not block.
    CEvent autoEvent;
    EXPECT_FALSE(autoEvent.Wait(0));
    autoEvent.Set();
    EXPECT_TRUE(autoEvent.Wait(0));
    EXPECT_FALSE(autoEvent.Wait(10));  // a successful wait cleared it
    CEvent manual(true);
    manual.Set();
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));
    manual.Reset();
    EXPECT_FALSE(manual.Wait(0));
    // Set from another thread wakes a waiter.
    std::thread t([&] {
        // The pause makes it likely that the main thread is already waiting. Should Set() come
        // first, the event stays set and the wait succeeds all the same.
        std::this_thread::sleep_for(50ms);
        autoEvent.Set();
    });
    EXPECT_TRUE(autoEvent.Wait(10000));
    t.join();
}

TEST(Events, CallerEventIsSignalledAndNeverClosed) {
    // Non-blocking, so that the read below would fail instead of hanging if no signal had arrived.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    HANDLE h = reinterpret_cast<HANDLE>(intptr_t(fd));
    platform::signalCallerEvent(h);
    platform::signalCallerEvent(h);
    // Null and the invalid handle must be passed over; cast back to a number, null would mean
    // descriptor 0.
    platform::signalCallerEvent(nullptr);
    platform::signalCallerEvent(DQ4410_INVALID_HANDLE);
    uint64_t count = 0;
    ASSERT_EQ(::read(fd, &count, sizeof count), ssize_t(sizeof count));
    // An eventfd adds up what is written and a read returns the sum: two signals of 1 give 2, and
    // the two calls without an event add nothing.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(::close(fd), 0);  // still ours to close
}

TEST(Pages, ZeroedAndWritable) {
    // 12293 bytes, five more than three blocks of 4096, so the last byte written below lies in a
    // fourth block.
    const size_t bytes = 3 * 4096 + 5;
    auto* p = static_cast<uint8_t*>(platform::allocPages(bytes));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(p[i], 0);
    p[0] = 1;
    p[bytes - 1] = 2;
    platform::freePages(p, bytes);
    EXPECT_EQ(platform::allocPages(0), nullptr);
}

TEST(Ticks, MillisecondsForward) {
    uint32_t a = platform::tickCount();
    std::this_thread::sleep_for(30ms);
    uint32_t b = platform::tickCount();
    // Unsigned subtraction survives a wrap of the counter: from 0xFFFFFFF0 to 0x0000000E it still
    // gives 30. The bound of 25 leaves room for a coarse clock after a sleep of 30 ms.
    EXPECT_GE(uint32_t(b - a), 25u);
    EXPECT_LT(uint32_t(b - a), 60000u);
}

}  // namespace
