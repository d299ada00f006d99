// The continuous engine under faults: a reader that falls behind, a card that
// goes away or keeps failing, waits ended by Stop or close from another
// thread, control calls from several threads at once, and bad arguments.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "ai_test_util.h"

namespace dq4410::test {
namespace {

using namespace std::chrono_literals;

// A call on a thread of its own that may never return (the fault under
// test): the test waits for it with a limit and never joins a thread that
// hangs.
class Background {
public:
    explicit Background(std::function<int32_t()> call) : m_state(std::make_shared<State>()) {
        std::thread([s = m_state, call = std::move(call)] {
            const int32_t rc = call();
            {
                std::lock_guard<std::mutex> g(s->mutex);
                s->rc = rc;
            }
            s->cv.notify_all();
        }).detach();
    }
    // The call's answer, or nothing when it has not returned within limit.
    std::optional<int32_t> Result(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(m_state->mutex);
        m_state->cv.wait_for(g, limit, [&] { return m_state->rc.has_value(); });
        return m_state->rc;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<int32_t> rc;
    };
    std::shared_ptr<State> m_state;
};

// AI worker threads of this process, by their name (an ended worker leaves
// the list at once, joined or not).
int WorkerCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            n += name == "dq4410-ai";
        }
        ::closedir(d);
    }
    return n;
}

// What another process gets from DQ4410_AI_InitChan on card 0.
std::string OtherProcessInit() { return runCommand({DQ4410_CLAIM_HELPER, "--once"}).output; }

class AIFaults : public AICard {};
// Samples lost in the card's FIFO: no host buffers them between.
class AIFaultsFifo : public AICard {};
// Tests that start simulators of their own, whose cards the library finds.
class AIFaultsOwnSimulator : public AICard {};
// Cards unplugged and plugged back.
class AIFaultsUnplug : public AICard {};
// A single-shot read that fell behind.
class AISingleOverflow : public AICard {};

class AIFaultsFast : public FastSim<AICard> {};
// Command pipes that refuse or stall the run-control packets.
class AIRunControlFaults : public AICard {};
// A sample pipe that refuses the run's settling read.
class AISettlingFaults : public AICard {};

// ---- overflow ---------------------------------------------------------------

TEST_P(AIFaultsFifo, ReaderThatFallsBehindTheBufferGetsOverflowUntilStop) {
    // 16 channels x 15 625 Hz: the buffer holds 18 751 scans, 1.2 s.
    constexpr unsigned n = 16, w = 1000;
    ASSERT_TRUE(CounterRun(n - 1, 15625, 1, 0));
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    std::vector<unsigned> buf(n * w);
    unsigned got = 0;
    uint64_t scan = 0;
    // Keeping pace: every read answers 0, every scan in order.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 10.0), 0) << i;
        ASSERT_EQ(got, w);
        ASSERT_EQ(buf[0], Counter(0, scan)) << i;
        scan += w;
    }
    EXPECT_EQ(StateNumber("samples_dropped"), 0u);
    // The reader pauses longer than the buffer lasts: the card drops samples.
    std::this_thread::sleep_for(3s);
    EXPECT_GT(StateNumber("samples_dropped"), 0u);
    // A read of no scans asks whether the run lost samples, wherever the gap.
    EXPECT_EQ(DQ4410_AI_Read(h, 0, &got, buf.data(), unsigned(buf.size()), 1, 0.0), DQ4410_ERR_AI_OVERFLOW);
    EXPECT_EQ(got, 0u);
    // The reads deliver what is buffered, the scans before the gap in order:
    // those before it answer 0, the one that reaches it ends there and says
    // so, and so does every later read of this run.
    int32_t rc = 0;
    for (int i = 0; rc == 0; ++i) {
        ASSERT_LT(i, 100) << "no read reached the gap";
        rc = DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 10.0);
        ASSERT_TRUE(rc == 0 || rc == DQ4410_ERR_AI_OVERFLOW) << rc;
        ASSERT_EQ(got == w, rc == 0) << "only the read at the gap is short";
        if (got == 0) break;
        EXPECT_EQ(buf[0], Counter(0, scan)) << i;
        EXPECT_EQ(buf[size_t(got - 1) * n + 15], Counter(15, scan + got - 1)) << i;
        scan += got;
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 10.0),
                  DQ4410_ERR_AI_OVERFLOW)
            << i;
        ASSERT_EQ(got, w);
        if (i == 0) {
            EXPECT_NE(buf[0], Counter(0, scan)) << "the scans after the gap";
        }
    }
    // Until Stop and Start.
    ASSERT_EQ(DQ4410_AI_Stop(h), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 10.0), 0) << i;
        EXPECT_EQ(buf[0], Counter(0, uint64_t(i) * w));
    }
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

// Where a run lost samples, the reads say so exactly there: the read that
// answers -20045 first hands out the scans before the gap and none after
// it, so the scan after its last is the first after the gap. Every read
// before it answers 0 with no gap inside; the later reads of the run keep
// answering -20045 (until Stop and Start), each still without a gap inside.
// Losses of both kinds: a sample pipe that stalls longer than the card's
// FIFO lasts (the card drops what it cannot hold), and a reader that stays
// away longer than the buffer and the FIFO last.
TEST_P(AIFaultsFifo, TheFirstReadThatAnswersTheOverflowEndsAtTheGap) {
    struct Case {
        const char* what;
        bool stall;  // else the reader pauses
        unsigned channels;
        double rate;
        unsigned w;
    };
    const Case cases[] = {
        {"sample pipe stalled, 1 channel", true, 1, 100000, 6249},
        {"sample pipe stalled, 4 channels", true, 4, 25000, 1000},
        {"reader away, 16 channels", false, 16, 15625, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned n = c.channels;
        ASSERT_TRUE(CounterRun(n - 1, c.rate, 1, 0));
        ASSERT_EQ(DQ4410_AI_Start(h), 0);
        std::vector<unsigned> buf(size_t{n} * c.w);
        uint64_t scan = 0;           // scans handed out so far
        int64_t expected = -1;       // the counter of channel 0 in the next scan
        int64_t firstOverflow = -1;  // the scans handed out before the first -20045 read's end
        int64_t jumpAt = -1;         // the first scan whose counter jumped
        int reads = 0;
        const auto t0 = std::chrono::steady_clock::now();
        bool faulted = false;
        while (SecondsSince(t0) < 6.0 && (jumpAt < 0 || firstOverflow < 0 || reads < 5)) {
            if (!faulted && scan > 3 * uint64_t(c.w)) {
                faulted = true;
                if (c.stall) {
                    sim->simctl("fault", "0", "2", "stall");
                    std::this_thread::sleep_for(2s);
                    sim->simctl("fault", "0", "2", "none");
                } else {
                    std::this_thread::sleep_for(3s);
                }
            }
            unsigned got = 0;
            const int32_t rc = DQ4410_AI_Read(h, c.w, &got, buf.data(), unsigned(buf.size()), 1, 5.0);
            ASSERT_TRUE(rc == 0 || rc == DQ4410_ERR_AI_OVERFLOW) << rc;
            if (firstOverflow >= 0) {
                ++reads;
                EXPECT_EQ(rc, DQ4410_ERR_AI_OVERFLOW) << "sticky until Stop";
            }
            for (unsigned i = 0; i < got; ++i) {
                const unsigned v = buf[size_t{i} * n];
                // The other channels of each scan go with channel 0.
                ASSERT_EQ(buf[size_t{i} * n + n - 1], Counter(n - 1, v)) << "scan " << scan + i;
                if (expected >= 0 && v != unsigned(expected)) {
                    ASSERT_EQ(i, 0u) << "a gap inside a read, at scan " << scan + i << ", read answered "
                                     << rc;
                    ASSERT_GE(firstOverflow, 0) << "a gap after a read that answered 0";
                    if (jumpAt < 0) jumpAt = int64_t(scan);
                }
                expected = (v + 1) & 0x1FFF;
            }
            scan += got;
            if (rc == DQ4410_ERR_AI_OVERFLOW && firstOverflow < 0) firstOverflow = int64_t(scan);
        }
        EXPECT_GT(StateNumber("samples_dropped"), 0u);
        ASSERT_GE(firstOverflow, 0) << "the loss was told";
        EXPECT_EQ(jumpAt, firstOverflow) << "the counter jumps right after the first -20045 read";
        std::printf("[ gap ] %s: first -20045 read ended at scan %lld, the counter jumps at %lld\n", c.what,
                    static_cast<long long>(firstOverflow), static_cast<long long>(jumpAt));
        ASSERT_EQ(DQ4410_AI_Stop(h), 0);
    }
}

// A reader that falls behind by more than the buffer holds, but by less than
// the buffer and the card's FIFO together: the rest waits in the card, and
// the reader that catches up gets every scan, with no overflow reported.
TEST_P(AIFaultsOwnSimulator, AReaderBehindByLessThanTheBufferAndTheCardsFifoLosesNothing) {
    // A card whose FIFO lasts 4 s at 16 x 15 625 Hz, and a library told so.
    constexpr unsigned n = 16, w = 1000;
    DQ4410_DeviceClose(h);
    h = DQ4410_INVALID_HANDLE;
    sim = std::make_unique<SimProcess>(1, false, std::vector<std::string>{"--fifo", "1000000"});
    struct FifoVariable {
        FifoVariable() { setTestVariable("DQ4410_FIFO_SAMPLES", "1000000"); }
        ~FifoVariable() { setTestVariable("DQ4410_FIFO_SAMPLES", nullptr); }
    } fifoVariable;
    ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    ASSERT_TRUE(CounterRun(n - 1, 15625, 1, 0));
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    std::vector<unsigned> buf(n * w);
    unsigned got = 0;
    uint64_t scan = 0;
    auto readInOrder = [&](int reads) {
        for (int i = 0; i < reads; ++i) {
            ASSERT_EQ(DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 10.0), 0)
                << "scan " << scan;
            ASSERT_EQ(got, w);
            for (unsigned s = 0; s < w; ++s)
                ASSERT_EQ(buf[size_t(s) * n + 15], Counter(15, scan + s)) << "scan " << scan + s;
            scan += w;
        }
    };
    readInOrder(10);
    // 2.2 s behind: the buffer is full after 1.2 s, the card holds the rest.
    std::this_thread::sleep_for(2200ms);
    EXPECT_EQ(StateNumber("samples_dropped"), 0u);
    EXPECT_GT(StateNumber("fifo"), 0u) << "samples wait in the card";
    // Catching up (34 000 scans behind) and keeping pace after.
    readInOrder(60);
    EXPECT_EQ(StateNumber("samples_dropped"), 0u);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

// ---- a card that is gone or keeps failing -----------------------------------

struct DeadCase {
    const char* what;
    std::function<void(SimProcess&)> fault;
    bool cardLeft;  // gone for good, not just failing
};

TEST_P(AIFaultsOwnSimulator, CardThatIsGoneOrKeepsFailingEndsTheRunAtOnce) {
    const DeadCase cases[] = {
        {"unplugged", [](SimProcess& s) { s.simctl("unplug", "0"); }, true},
        {"simulator killed",
         [](SimProcess& s) {
             ::kill(s.pid(), SIGKILL);
             s.stop();
         },
         true},
        {"sample pipe fails", [](SimProcess& s) { s.simctl("fault", "0", "2", "fail"); }, false},
    };
    for (const DeadCase& c : cases) {
        SCOPED_TRACE(c.what);
        DQ4410_DeviceClose(h);
        sim = std::make_unique<SimProcess>(1);
        ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
        ASSERT_TRUE(CounterRun(0, 20000, 1, 0));
        ASSERT_EQ(DQ4410_AI_Start(h), 0);
        EXPECT_TRUE(eventually([&] { return WorkerCount() == 1; }, 5s));
        std::vector<unsigned> buf(100000);
        unsigned got = 0;
        ASSERT_EQ(DQ4410_AI_Read(h, 256, &got, buf.data(), unsigned(buf.size()), 1, 10.0), 0);

        c.fault(*sim);
        // A read with a long time-out does not wait for samples that cannot come.
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(DQ4410_AI_Read(h, 100000, &got, buf.data(), unsigned(buf.size()), 1, 20.0),
                  DQ4410_ERR_DEVICE);
        EXPECT_LT(SecondsSince(t0), 5.0);
        // And every later read of the run at once.
        t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(DQ4410_AI_Read(h, 100, &got, buf.data(), unsigned(buf.size()), 1, 20.0),
                  DQ4410_ERR_DEVICE);
        EXPECT_LT(SecondsSince(t0), 1.0);
        EXPECT_EQ(got, 0u);
        // The worker gave up: no thread keeps retrying.
        EXPECT_TRUE(eventually([&] { return WorkerCount() == 0; }, 5s));
        // The run ends either way; the stop packet reached only a card that
        // is still there.
        EXPECT_EQ(DQ4410_AI_Stop(h), c.cardLeft ? DQ4410_ERR_DEVICE : 0);
        if (c.cardLeft) {
            EXPECT_EQ(DQ4410_AI_Start(h), DQ4410_ERR_DEVICE) << "a card that left cannot start";
        } else {
            // A card that is still there starts again once it works.
            sim->simctl("fault", "0", "2", "none");
            ASSERT_EQ(DQ4410_AI_Start(h), 0);
            EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf.data(), unsigned(buf.size()), 1, 10.0), 0);
            EXPECT_EQ(buf[0], Counter(0, 0));
            EXPECT_EQ(DQ4410_AI_Stop(h), 0);
        }
    }
}

// A card unplugged in the middle of a run and plugged back: the run that the
// unplug ended fails, and a run on the card opened again gets every scan
// from its first on, none of the old run's. Twice over, on one card record.
TEST_P(AIFaultsUnplug, ARunAfterUnplugAndReplugHasEveryScanFromItsFirst) {
    constexpr unsigned n = 16, w = 1000;
    std::vector<unsigned> buf(n * w);
    unsigned got = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(CounterRun(n - 1, 15625, 1, 0));
        ASSERT_EQ(DQ4410_AI_Start(h), 0);
        ASSERT_EQ(DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 10.0), 0);
        sim->simctl("unplug", "0");
        int32_t rc = 0;
        for (int i = 0; i < 100 && rc == 0; ++i)
            rc = DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 10.0);
        EXPECT_EQ(rc, DQ4410_ERR_DEVICE);
        EXPECT_EQ(DQ4410_AI_Stop(h), DQ4410_ERR_DEVICE) << "no card took the stop packet";
        EXPECT_EQ(DQ4410_DeviceClose(h), 0);
        h = DQ4410_INVALID_HANDLE;
        // A USB card leaves and comes back through the bus's hotplug events.
        ASSERT_TRUE(waitForCount(simCards() - 1));
        sim->simctl("plug", "0");
        ASSERT_TRUE(waitForCount(simCards()));
        ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
        ASSERT_TRUE(CounterRun(n - 1, 15625, 1, 0));
        ASSERT_EQ(DQ4410_AI_Start(h), 0);
        for (uint64_t scan = 0; scan < 31250; scan += w) {
            ASSERT_EQ(DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 10.0), 0)
                << "scan " << scan;
            ASSERT_EQ(got, w);
            for (unsigned s = 0; s < w; ++s)
                for (unsigned c = 0; c < n; ++c)
                    ASSERT_EQ(buf[size_t(s) * n + c], Counter(c, scan + s)) << "scan " << scan + s;
        }
        EXPECT_EQ(DQ4410_AI_Stop(h), 0);
        EXPECT_EQ(StateNumber("samples_dropped"), 0u);
    }
}

// Unplugged mid-run, the card fails every call at once and its handle stays
// dead; plugged back, it is a new device that opens again.
TEST_P(AIFaultsUnplug, UnplugMidRunFailsAtOnceAndTheHandleStaysDead) {
    ASSERT_TRUE(CounterRun(3, 10000, 1, 0));
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    std::vector<unsigned> buf(4 * 256);
    unsigned got = 0;
    ASSERT_EQ(DQ4410_AI_Read(h, 256, &got, buf.data(), unsigned(buf.size()), 1, 10.0), 0);
    ASSERT_EQ(sim->simctlResult("unplug", "0").exitCode, 0);
    EXPECT_TRUE(waitForCount(simCards() - 1));
    std::vector<unsigned char> lines(16, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DQ4410_DIO_Write(h, 1, lines.data(), 16), DQ4410_ERR_DEVICE);
    EXPECT_EQ(DQ4410_DIO_Read(h, 0, lines.data(), 16), DQ4410_ERR_DEVICE);
    EXPECT_LT(SecondsSince(t0), 2.0);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DQ4410_AI_Stop(h), DQ4410_ERR_DEVICE) << "no card took the stop packet";
    EXPECT_LT(SecondsSince(t0), 3.0);
    // Back in the port, the card is a new device: the old handle stays dead,
    // a new open works.
    ASSERT_EQ(sim->simctlResult("plug", "0").exitCode, 0);
    ASSERT_TRUE(waitForCount(simCards()));
    EXPECT_EQ(DQ4410_DIO_Write(h, 1, lines.data(), 16), DQ4410_ERR_DEVICE);
    EXPECT_EQ(DQ4410_DeviceClose(h), 0);
    h = DQ4410_INVALID_HANDLE;
    ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    lines[3] = 1;
    EXPECT_EQ(DQ4410_DIO_Write(h, 1, lines.data(), 16), 0);
    EXPECT_EQ(sim->stateValue(0, "do"), "8");
}

// The card leaves while InitChan disarms the trigger, its last transfer: the
// call still answers (the disarm's result is not the call's) and, the handle
// being dead, gives the card's AI claim up, so another process gets the card
// back in the port without this one doing anything.
TEST_P(AIFaultsUnplug, InitChanWhoseDisarmFindsTheCardGoneAnswersAndGivesTheClaimUp) {
    if (!has(kStallablePipes)) GTEST_SKIP() << "the test holds the disarm with a stall";
    // Set-up word, front-end word, stop, record: then the disarm stalls.
    sim->simctl("fault", "0", "0", "stall-after:4");
    Background init([this] { return DQ4410_AI_InitChan(h, 0, 3, 0, 0); });
    ASSERT_TRUE(eventually([&] { return sim->stateValue(0, "faults").rfind("[\"stall\"", 0) == 0; }))
        << "the disarm never reached the card";
    ASSERT_EQ(sim->simctlResult("unplug", "0").exitCode, 0);
    const std::optional<int32_t> rc = init.Result(10s);
    ASSERT_TRUE(rc.has_value()) << "InitChan hangs once its disarm failed on a card that left";
    EXPECT_EQ(*rc, DQ4410_OK);
    EXPECT_TRUE(waitForCount(simCards() - 1));
    sim->simctl("fault", "0", "0", "none");
    ASSERT_EQ(sim->simctlResult("plug", "0").exitCode, 0);
    ASSERT_TRUE(waitForCount(simCards()));
    // Before any other call of this process on the card (a failing one would
    // give the claims up too).
    if (has(kSharedCard)) {
        EXPECT_EQ(OtherProcessInit(), "init 0\n");
    }
    // The dead handle answers the device error from now on.
    EXPECT_EQ(DQ4410_AI_DisableTrig(h), DQ4410_ERR_DEVICE);
}

// ---- a process that gets no CPU while the card streams ---------------------------

struct StreamOutcome {
    unsigned long long gaps = 0, scans = 0;
    int overflow = -1;
};

// Runs ai_stream_helper with `args` and returns what it printed; when stopFor
// is positive the helper is stopped (SIGSTOP, as Ctrl-Z does) that long, half
// a second after it said it started.
std::string HelperStopped(const std::vector<std::string>& args, double stopFor) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<std::string> all = {DQ4410_STREAM_HELPER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A process group of its own: a stopped process in an orphaned group is
    // sent SIGHUP, and this program's group (the one CTest and its parent
    // share) becomes orphaned whenever the shell that started CTest in the
    // background ends, killing the stopped helper with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return {};
    }
    std::string text;
    char buf[256];
    auto readSome = [&] {
        const ssize_t k = ::read(fds[0], buf, sizeof buf);
        if (k > 0) text.append(buf, size_t(k));
        return k > 0 || (k < 0 && errno == EINTR);
    };
    while (text.find('\n') == std::string::npos && readSome()) {
    }
    if (text.rfind("started\n", 0) == 0 && stopFor > 0) {
        std::this_thread::sleep_for(500ms);
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::duration<double>(stopFor));
        ::kill(pid, SIGCONT);
    }
    while (readSome()) {
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::printf("[ helper ] stopped %.1f s, exit status %d: %s", stopFor, status, text.c_str());
    return text;
}

// Runs ai_stream_helper at `rate` for `seconds`, stopped for stopFor.
StreamOutcome StreamInAnotherProcess(double rate, double seconds, double stopFor) {
    StreamOutcome out;
    const std::string text = HelperStopped({std::to_string(rate), std::to_string(seconds)}, stopFor);
    const size_t at = text.find("gaps ");
    if (at != std::string::npos) {
        std::sscanf(text.c_str() + at, "gaps %llu overflow %d scans %llu", &out.gaps, &out.overflow,
                    &out.scans);
    }
    return out;
}

// The card's FIFO (65 536 samples on the simulated card, the library's
// default too) lasts 0.33 s at 200 000 scans/s: a program stopped for a
// second loses samples there, and its reads must say so. Whatever happens,
// a gap in the data is never reported as success, and no overflow is
// reported where nothing was lost.
TEST_P(AIFaultsFifo, AProcessStoppedLongerThanTheCardsFifoLastsGetsOverflow) {
    SetAll("counter");
    DQ4410_DeviceClose(h);  // the card is the helper's
    h = DQ4410_INVALID_HANDLE;
    const StreamOutcome stopped = StreamInAnotherProcess(200000, 3.0, 1.0);
    ASSERT_GT(stopped.scans, 200000u);
    EXPECT_GT(stopped.gaps, 0u) << "the card dropped samples while the program was stopped";
    EXPECT_EQ(stopped.overflow, 1) << "and the reads said so";
    const StreamOutcome running = StreamInAnotherProcess(200000, 2.0, 0.0);
    ASSERT_GT(running.scans, 200000u);
    EXPECT_EQ(running.overflow, running.gaps > 0 ? 1 : 0) << "gaps " << running.gaps;
}

// A single-shot read of 16 channels at the default clock (250 000 samples/s
// in all) whose program is stopped longer than the card's FIFO lasts (0.26 s)
// and than a card service's buffer (2.6 s): samples were lost, and the read
// says so with the overflow, delivering the scans from before the gap, none
// after it.
TEST_P(AISingleOverflow, AStoppedSingleShotReadThatLostSamplesAnswersTheOverflow) {
    SetAll("counter");
    DQ4410_DeviceClose(h);  // the card is the helper's
    h = DQ4410_INVALID_HANDLE;
    constexpr unsigned kScans = 150000;  // 9.6 s of the card's clock
    const std::string text = HelperStopped({"single", std::to_string(kScans)}, 4.0);
    int rc = 1;
    unsigned scans = 0;
    unsigned long long gaps = 99;
    const size_t at = text.find("rc ");
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "rc %d scans %u gaps %llu", &rc, &scans, &gaps), 3) << text;
    EXPECT_EQ(rc, DQ4410_ERR_AI_OVERFLOW);
    EXPECT_GT(scans, 0u);
    EXPECT_LT(scans, kScans);
    EXPECT_EQ(gaps, 0u) << "only scans from before the loss are delivered";
    // The card is fine: the next read gets every scan.
    ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    std::vector<unsigned> buf(1000);
    unsigned got = 0;
    EXPECT_EQ(DQ4410_AI_Read(h, 1000, &got, buf.data(), 1000, 1, 10.0), 0);
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(buf[999], Counter(0, 999));
}

// ---- waits, reads and the claim when another thread stops or closes -----------

struct BlockedCall {
    const char* what;
    std::function<int32_t(HANDLE)> call;
};

struct Ending {
    const char* what;
    bool close;
    int32_t answer;  // of the blocked call
};

TEST_P(AIFaults, StopOrCloseFromAnotherThreadEndsEveryWaitAndFreesTheClaim) {
    const BlockedCall calls[] = {
        {"WaitDoneEvent(-1)", [](HANDLE d) { return DQ4410_AI_WaitDoneEvent(d, -1); }},
        {"WaitSamplesEvent(-1)", [](HANDLE d) { return DQ4410_AI_WaitSamplesEvent(d, -1); }},
        {"Read(60 s)",
         [](HANDLE d) {
             std::vector<unsigned> buf(100000);
             unsigned got = 0;
             return DQ4410_AI_Read(d, 100000, &got, buf.data(), 100000, 1, 60.0);
         }},
    };
    const Ending endings[] = {{"AI_Stop", false, DQ4410_ERR_AI_NOT_STARTED},
                              {"DeviceClose", true, DQ4410_ERR_DEVICE}};
    for (const Ending& e : endings) {
        for (const BlockedCall& c : calls) {
            SCOPED_TRACE(std::string(c.what) + " ended by " + e.what);
            if (h == DQ4410_INVALID_HANDLE) {
                ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
            }
            ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
            ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 1000, 1, 0), 0);
            ASSERT_EQ(DQ4410_AI_RegisterNSamplesEvent(h, 1000000, nullptr), 0);
            ASSERT_EQ(DQ4410_AI_Start(h), 0);
            const HANDLE card = h;
            Background blocked([card, call = c.call] { return call(card); });
            ASSERT_FALSE(blocked.Result(300ms).has_value()) << "nothing to return for yet";
            if (e.close) {
                ASSERT_EQ(DQ4410_DeviceClose(h), 0);
                h = DQ4410_INVALID_HANDLE;
                // The claim went with the close, whatever the other thread does.
                EXPECT_EQ(OtherProcessInit(), "init 0\n");
            } else {
                ASSERT_EQ(DQ4410_AI_Stop(h), 0);
            }
            const std::optional<int32_t> rc = blocked.Result(10s);
            ASSERT_TRUE(rc.has_value()) << "still blocked";
            EXPECT_EQ(*rc, e.answer);
            if (!e.close) {
                EXPECT_EQ(DQ4410_AI_Stop(h), DQ4410_ERR_AI_NOT_STARTED);
            }
        }
    }
    // This process can claim the card again too.
    ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
}

// A single-shot read runs on the caller's thread; Stop or close from another
// thread ends it at once, whether it is collecting scans or waiting for a
// trigger that never comes, and the next read is not hurt by it.
TEST_P(AIFaults, StopOrCloseFromAnotherThreadEndsASingleShotRead) {
    SetAll("counter");
    struct Case {
        const char* what;
        bool trigger;  // armed, never fires: the read waits in its first transfer
        bool close;
        int32_t answer;
    };
    const Case cases[] = {
        {"collecting, AI_Stop", false, false, DQ4410_ERR_AI_NOT_STARTED},
        {"waiting for a trigger, AI_Stop", true, false, DQ4410_ERR_AI_NOT_STARTED},
        {"collecting, DeviceClose", false, true, DQ4410_ERR_DEVICE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (h == DQ4410_INVALID_HANDLE) {
            ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
        }
        ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
        if (c.trigger) {
            ASSERT_EQ(DQ4410_AI_CfgDigEdgeTrig(h, 0, 1, 0), 0);
        }
        // 20 s of scans at the default clock, no time-out.
        auto scans = std::make_shared<unsigned>(0);
        const HANDLE card = h;
        Background read([card, scans] {
            std::vector<unsigned> buf(400000);
            return DQ4410_AI_Read(card, 400000, scans.get(), buf.data(), 400000, 1, 0.0);
        });
        ASSERT_FALSE(read.Result(300ms).has_value()) << "nothing to return for yet";
        const auto t0 = std::chrono::steady_clock::now();
        if (c.close) {
            ASSERT_EQ(DQ4410_DeviceClose(h), 0);
            h = DQ4410_INVALID_HANDLE;
        } else {
            ASSERT_EQ(DQ4410_AI_Stop(h), 0);
        }
        const std::optional<int32_t> rc = read.Result(5s);
        ASSERT_TRUE(rc.has_value()) << "the read runs on";
        EXPECT_EQ(*rc, c.answer);
        EXPECT_LT(SecondsSince(t0), 2.0);
        EXPECT_LT(*scans, 400000u);
        if (c.close) continue;
        EXPECT_TRUE(eventually([&] { return sim->stateValue(0, "running") == "false"; })) << "stop packet";
        // The next read on the same card works.
        ASSERT_EQ(DQ4410_AI_DisableTrig(h), 0);
        std::vector<unsigned> buf(256);
        unsigned got = 0;
        EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf.data(), 256, 1, 10.0), 0);
        EXPECT_EQ(got, 256u);
        EXPECT_EQ(buf[0], Counter(0, 0));
    }
}

// Runs call on `threads` threads released at the same moment; their answers.
std::vector<int32_t> AllAtOnce(int threads, const std::function<int32_t()>& call) {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<int32_t> answers(size_t(threads), 1);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> g(m);
                cv.wait(g, [&] { return go; });
            }
            answers[size_t(i)] = call();
        });
    }
    std::this_thread::sleep_for(20ms);
    {
        std::lock_guard<std::mutex> g(m);
        go = true;
    }
    cv.notify_all();
    for (auto& t : pool) t.join();
    std::sort(answers.begin(), answers.end());
    return answers;
}

TEST_P(AIFaults, ConcurrentStartsMakeOneWorkerAndConcurrentStopsEndItOnce) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 20000, 1, 0), 0);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const std::vector<int32_t> starts = AllAtOnce(6, [&] { return DQ4410_AI_Start(h); });
        EXPECT_EQ(std::count(starts.begin(), starts.end(), 0), 1);
        EXPECT_EQ(std::count(starts.begin(), starts.end(), DQ4410_ERR_AI_RUNNING), 5);
        EXPECT_TRUE(eventually([&] { return WorkerCount() >= 1; }, 5s));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(WorkerCount(), 1) << "one worker";
        if (round % 3 == 0) {
            // A worker blocked in its transfer makes each Stop take its time.
            sim->simctl("fault", "0", "2", "stall");
            std::this_thread::sleep_for(50ms);
        }
        const std::vector<int32_t> stops = AllAtOnce(3, [&] { return DQ4410_AI_Stop(h); });
        EXPECT_EQ(stops, (std::vector<int32_t>{DQ4410_ERR_AI_NOT_STARTED, DQ4410_ERR_AI_NOT_STARTED, 0}));
        EXPECT_TRUE(eventually([&] { return WorkerCount() == 0; }, 5s));
        sim->simctl("fault", "0", "2", "none");
    }
    // Still a working engine.
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    unsigned got = 0, buf[256];
    EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf, 256, 1, 10.0), 0);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

// Threads that mix the two engines on one card: one runs continuous
// acquisitions, two others make single-shot reads with short time-outs. The
// single-shot reads meet the worker's transfers, its stop packets and each
// other on the sample pipe; each still returns within its time-out and the
// half second after it, whatever it answers.
TEST_P(AIFaults, SingleShotReadsKeepTheirTimeOutBesideContinuousRunsOnOneCard) {
    SetAll("counter");
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        int running = 0;
        double slowest = 0;
        int singleShotReads = 0;
        std::atomic<bool> stop{false};
    };
    auto s = std::make_shared<Shared>();
    const HANDLE card = h;
    constexpr double kTimeout = 0.3;
    auto launch = [&](std::function<void()> body) {
        {
            std::lock_guard<std::mutex> g(s->mutex);
            ++s->running;
        }
        // Detached: a thread that hangs must fail the test, not hang it.
        std::thread([s, body = std::move(body)] {
            body();
            std::lock_guard<std::mutex> g(s->mutex);
            --s->running;
            s->cv.notify_all();
        }).detach();
    };
    launch([s, card] {
        std::vector<unsigned> buf(4000);
        while (!s->stop.load()) {
            if (DQ4410_AI_InitChan(card, 0, 0, 0, 0) != 0) continue;
            if (DQ4410_AI_CfgTiming(card, 0, 20000, 1, 0) != 0) continue;
            if (DQ4410_AI_Start(card) != 0) continue;
            unsigned got = 0;
            DQ4410_AI_Read(card, 4000, &got, buf.data(), 4000, 1, 0.2);
            DQ4410_AI_Stop(card);
        }
    });
    for (int t = 0; t < 2; ++t) {
        launch([s, card] {
            std::vector<unsigned> buf(8000);
            while (!s->stop.load()) {
                if (DQ4410_AI_InitChan(card, 0, 0, 0, 0) != 0) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                unsigned got = 0;
                const auto t0 = std::chrono::steady_clock::now();
                // 0.4 s of scans at the default clock: more than the time-out.
                DQ4410_AI_Read(card, 8000, &got, buf.data(), 8000, 1, kTimeout);
                const double took = SecondsSince(t0);
                std::lock_guard<std::mutex> g(s->mutex);
                s->slowest = std::max(s->slowest, took);
                ++s->singleShotReads;
            }
        });
    }
    std::this_thread::sleep_for(4s);
    s->stop = true;
    std::unique_lock<std::mutex> g(s->mutex);
    const bool ended = s->cv.wait_for(g, 20s, [&] { return s->running == 0; });
    EXPECT_TRUE(ended) << "a call never returned";
    EXPECT_GT(s->singleShotReads, 0);
    // The time-out, the half second after it, and room for a loaded machine.
    EXPECT_LT(s->slowest, kTimeout + 0.5 + 1.0);
    std::printf("[ mixed ] %d single-shot reads, the slowest took %.0f ms\n", s->singleShotReads,
                s->slowest * 1000);
    std::fflush(stdout);
    if (!ended) std::_Exit(1);  // the hung call holds the card: nothing after it can run
}

// ---- run-control packets the card does not take -------------------------------

struct CommandPipeFault {
    const char* what;
    const char* fault;  // on the command pipe
    double atMost;      // seconds the failing call may take
};

// A stalled packet fails once the library's request time-out (2 s) is up.
std::vector<CommandPipeFault> CommandPipeFaults() {
    return {{"refused", "fail", 1.5}, {"stalled", "stall", 2.0 + 2.5}};
}

// A stop packet that does not reach the card: Stop says so with the device
// error, yet the run and its worker end, and the engine starts again once
// the pipe works.
// The card's first 512 samples of a run are settling words, not samples: a
// settling read the card refused is made again, so they never reach a Read.
// (A card service keeps its own stream and ends the run on a failed read.)
TEST_P(AISettlingFaults, ASettlingReadTheCardRefusedIsMadeAgainAndNeverReadAsSamples) {
    constexpr unsigned n = 2, w = 3000;
    ASSERT_TRUE(CounterRun(n - 1, 100000, 1, 0));
    sim->simctl("fault", "0", "2", "fail-once-after:0");  // the run's first sample read
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    std::vector<unsigned> buf(n * w);
    unsigned got = 0;
    ASSERT_EQ(DQ4410_AI_Read(h, w, &got, buf.data(), unsigned(buf.size()), 1, 10.0), 0);
    ASSERT_EQ(got, w);
    for (unsigned s = 0; s < w; ++s) {
        ASSERT_EQ(buf[n * s], Counter(0, s)) << "scan " << s;
        ASSERT_EQ(buf[n * s + 1], Counter(1, s)) << "scan " << s;
    }
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

TEST_P(AIRunControlFaults, AStopWhoseStopPacketFailsAnswersTheDeviceErrorAndStillEndsTheRun) {
    ASSERT_TRUE(CounterRun(0, 20000, 1, 0));
    std::vector<unsigned> buf(256);
    unsigned got = 0;
    for (const CommandPipeFault& f : CommandPipeFaults()) {
        SCOPED_TRACE(f.what);
        ASSERT_EQ(DQ4410_AI_Start(h), 0);
        ASSERT_EQ(DQ4410_AI_Read(h, 256, &got, buf.data(), 256, 1, 10.0), 0);
        sim->simctl("fault", "0", "0", f.fault);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(DQ4410_AI_Stop(h), DQ4410_ERR_DEVICE);
        EXPECT_LT(SecondsSince(t0), f.atMost);
        // Ended all the same: no worker, nothing to read, nothing to stop.
        EXPECT_TRUE(eventually([&] { return WorkerCount() == 0; }, 5s));
        EXPECT_EQ(DQ4410_AI_Read(h, 1, &got, buf.data(), 256, 1, 0.0), DQ4410_ERR_AI_NOT_STARTED);
        EXPECT_EQ(DQ4410_AI_Stop(h), DQ4410_ERR_AI_NOT_STARTED);
        if (has(kDirectCard)) {
            EXPECT_EQ(sim->stateValue(0, "running"), "true") << "the card never heard the stop";
        }
        sim->simctl("fault", "0", "0", "none");
        // A fresh run from its first scan, and a Stop that reaches the card.
        ASSERT_EQ(DQ4410_AI_Start(h), 0);
        ASSERT_EQ(DQ4410_AI_Read(h, 256, &got, buf.data(), 256, 1, 10.0), 0);
        EXPECT_EQ(got, 256u);
        EXPECT_EQ(buf[0], Counter(0, 0));
        EXPECT_EQ(buf[255], Counter(0, 255));
        EXPECT_EQ(DQ4410_AI_Stop(h), 0);
        if (has(kDirectCard)) {
            EXPECT_TRUE(eventually([&] { return sim->stateValue(0, "running") == "false"; }));
        }
    }
}

// A finite run that ended by itself sent its stop packet as it ended: the
// Stop after it answers for that packet.
TEST_P(AIRunControlFaults, StopAfterAFiniteRunAnswersForTheStopPacketTheRunSentAsItEnded) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    // 2 s of scans: the fault is in place long before the run ends.
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 10000, 0, 20000), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    ASSERT_TRUE(eventually([&] { return sim->stateValue(0, "running") == "true"; }));
    sim->simctl("fault", "0", "0", "fail");
    EXPECT_EQ(DQ4410_AI_WaitDoneEvent(h, 10.0), 0);
    EXPECT_TRUE(eventually([&] { return WorkerCount() == 0; }, 5s));
    EXPECT_EQ(DQ4410_AI_Stop(h), DQ4410_ERR_DEVICE);
    sim->simctl("fault", "0", "0", "none");
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    EXPECT_EQ(DQ4410_AI_WaitDoneEvent(h, 10.0), 0);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

// A trigger call and a Start on two threads come one after the other: a
// Start made while the trigger call's record is still on its way to the card
// (the command pipe holds it) waits until the card has it, so the call never
// answers 0 for a record that reached a running card, and the run starts
// with the record as edited.
struct TriggerEdit {
    const char* what;
    std::function<int32_t(HANDLE)> call;
    uint8_t mode;  // byte 3 of the record the card then has
};

TEST_P(AIRunControlFaults, AStartWaitsForATriggerRecordOnItsWayToTheCard) {
    using namespace wire::acq;
    const std::vector<TriggerEdit> edits = {
        {"rising edge", [](HANDLE card) { return DQ4410_AI_CfgDigEdgeTrig(card, 0, 1, 0); },
         kModeExtClockOrTrig | kModePolarity},
        {"high level", [](HANDLE card) { return DQ4410_AI_CfgDigAreaTrig(card, 0, 1); },
         kModeExtClockOrTrig | kModeLevel | kModePolarity},
        {"disarm", [](HANDLE card) { return DQ4410_AI_DisableTrig(card); }, kModeLevel | kModePolarity},
    };
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 20000, 1, 0), 0);
    for (const TriggerEdit& e : edits) {
        SCOPED_TRACE(e.what);
        ClearPackets();
        sim->simctl("fault", "0", "0", "stall");
        const HANDLE card = h;
        Background edit([card, call = e.call] { return call(card); });
        ASSERT_FALSE(edit.Result(200ms).has_value()) << "the record is held on the command pipe";
        Background start([card] { return DQ4410_AI_Start(card); });
        const bool startedFirst = start.Result(300ms).has_value();
        sim->simctl("fault", "0", "0", "none");
        EXPECT_FALSE(startedFirst) << "the run started under a trigger call that had found it stopped";
        EXPECT_EQ(edit.Result(5s), std::optional<int32_t>(0));
        EXPECT_EQ(start.Result(5s), std::optional<int32_t>(0));
        EXPECT_TRUE(eventually([&] {
            const std::vector<std::string> p = CommandPackets();
            return p.size() >= 2 && p.back().rfind("0301", 0) == 0;
        })) << "the start packet";
        // The record went first; the run began with it.
        const std::vector<std::string> p = CommandPackets();
        ASSERT_EQ(p.size(), 2u);
        const std::vector<uint8_t> record = FromHex(p[0]);
        ASSERT_EQ(record.size(), wire::kAcqRecordLength);
        EXPECT_EQ(record[kOpcode], wire::kCmdAcqRecord);
        EXPECT_EQ(record[kMode], e.mode);
        EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    }
}

// A start packet that does not reach the card: the card streams nothing, so
// the run's reads answer the device error at once rather than wait out their
// time-out; the engine starts again once the pipe works.
TEST_P(AIRunControlFaults, AStartPacketTheCardDidNotTakeFailsTheReadsAtOnce) {
    ASSERT_TRUE(CounterRun(0, 20000, 1, 0));
    std::vector<unsigned> buf(256);
    unsigned got = 0;
    for (const CommandPipeFault& f : CommandPipeFaults()) {
        SCOPED_TRACE(f.what);
        sim->simctl("fault", "0", "0", f.fault);
        ASSERT_EQ(DQ4410_AI_Start(h), 0);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf.data(), 256, 1, 20.0), DQ4410_ERR_DEVICE);
        EXPECT_LT(SecondsSince(t0), f.atMost);
        EXPECT_EQ(got, 0u);
        // Its stop packet met the same pipe.
        EXPECT_EQ(DQ4410_AI_Stop(h), DQ4410_ERR_DEVICE);
        sim->simctl("fault", "0", "0", "none");
        ASSERT_EQ(DQ4410_AI_Start(h), 0);
        ASSERT_EQ(DQ4410_AI_Read(h, 256, &got, buf.data(), 256, 1, 10.0), 0);
        EXPECT_EQ(buf[0], Counter(0, 0));
        EXPECT_EQ(DQ4410_AI_Stop(h), 0);
    }
}

// The single-shot engine sends the same packets around every read.
TEST_P(AIRunControlFaults, ASingleShotReadWhoseRunControlPacketsFailAnswersTheDeviceError) {
    SetAll("counter");
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    std::vector<unsigned> buf(20000);
    unsigned got = 0;
    for (const CommandPipeFault& f : CommandPipeFaults()) {
        SCOPED_TRACE(f.what);
        // No start packet: nothing read, at once.
        sim->simctl("fault", "0", "0", f.fault);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf.data(), 256, 1, 20.0), DQ4410_ERR_DEVICE);
        EXPECT_LT(SecondsSince(t0), 2 * f.atMost);
        EXPECT_EQ(got, 0u);
        sim->simctl("fault", "0", "0", "none");
        // No stop packet: a read of 1 s at the default clock whose command
        // pipe fails while it collects delivers every scan, and says the card
        // was not stopped.
        std::thread fault([&] {
            std::this_thread::sleep_for(300ms);
            sim->simctl("fault", "0", "0", f.fault);
        });
        EXPECT_EQ(DQ4410_AI_Read(h, 20000, &got, buf.data(), 20000, 1, 20.0), DQ4410_ERR_DEVICE);
        fault.join();
        EXPECT_EQ(got, 20000u);
        EXPECT_EQ(buf[0], Counter(0, 0));
        EXPECT_EQ(buf[19999], Counter(0, 19999));
        sim->simctl("fault", "0", "0", "none");
        EXPECT_EQ(DQ4410_AI_Read(h, 256, &got, buf.data(), 256, 1, 10.0), 0);
        EXPECT_EQ(got, 256u);
        // (A card service finishes the packets a program gave up on, in an
        // order of its own: only a card reached directly ends up stopped.)
        if (has(kDirectCard)) {
            EXPECT_TRUE(eventually([&] { return sim->stateValue(0, "running") == "false"; }));
        }
    }
}

// ---- bad input --------------------------------------------------------------

TEST_P(AIFaults, NullBufferIsRefusedByBothEngines) {
    unsigned got = 7, buf[64];
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 1, 0, 0), 0);
    // The single-shot engine.
    EXPECT_EQ(DQ4410_AI_Read(h, 10, &got, nullptr, 20, 1, 1.0), DQ4410_ERR_NULL_POINTER);
    EXPECT_EQ(DQ4410_AI_Read(h, 10, &got, nullptr, 20, 0, 1.0), DQ4410_ERR_NULL_POINTER);
    EXPECT_EQ(DQ4410_AI_Read(h, 10, &got, buf, 20, 1, 1.0), 0) << "the card is fine";
    // The continuous one.
    ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 10000, 1, 0), 0);
    ASSERT_EQ(DQ4410_AI_Start(h), 0);
    for (unsigned fill : {0u, 1u}) {
        got = 7;
        EXPECT_EQ(DQ4410_AI_Read(h, 10, &got, nullptr, 20, fill, 1.0), DQ4410_ERR_NULL_POINTER) << fill;
        EXPECT_EQ(got, 0u);
    }
    EXPECT_EQ(DQ4410_AI_Read(h, 0, &got, nullptr, 0, 1, 1.0), 0) << "nothing asked, nothing needed";
    EXPECT_EQ(DQ4410_AI_Read(h, 10, &got, buf, 20, 1, 10.0), 0);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(DQ4410_AI_Stop(h), 0);
}

TEST(AIConversionPointers, NullPointersAreRefusedWhereTheyAreNeeded) {
    unsigned codes[4] = {0, 8191, 4095, 1}, converted = 99;
    double volts[4] = {};
    struct Case {
        const char* what;
        const unsigned* codes;
        unsigned nCodes;
        double* volts;
        unsigned nVolts;
        unsigned* converted;
        int32_t rc;
    } const cases[] = {
        {"codes null", nullptr, 4, volts, 4, &converted, DQ4410_ERR_NULL_POINTER},
        {"volts null", codes, 4, nullptr, 4, &converted, DQ4410_ERR_NULL_POINTER},
        {"count null", codes, 4, volts, 4, nullptr, DQ4410_ERR_NULL_POINTER},
        {"count null, nothing to convert", codes, 0, volts, 4, nullptr, DQ4410_ERR_NULL_POINTER},
        {"codes null, none to read", nullptr, 0, volts, 4, &converted, 0},
        {"volts null, no room", codes, 4, nullptr, 0, &converted, 0},
        {"all there", codes, 4, volts, 4, &converted, 0},
    };
    for (const Case& c : cases) {
        converted = 99;
        EXPECT_EQ(DQ4410_AI_ConvLsbToVolt(0, c.codes, c.nCodes, c.volts, c.nVolts, c.converted), c.rc)
            << c.what;
        if (c.rc != 0 && c.converted) {
            EXPECT_EQ(converted, 99u) << c.what << ": nothing written";
        }
    }
    EXPECT_EQ(converted, 4u);
    EXPECT_EQ(volts[1], 5.0);
    EXPECT_EQ(DQ4410_AI_ConvLsbToVolt(4, nullptr, 4, nullptr, 4, nullptr), DQ4410_ERR_RANGE)
        << "range first";
}

// A file that must never receive the library's event signal.
struct VictimFile {
    VictimFile() {
        char tmpl[] = "/tmp/dq4410-victim-XXXXXX";
        fd = ::mkstemp(tmpl);
        path = tmpl;
    }
    ~VictimFile() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
    off_t Size() const { return ::lseek(fd, 0, SEEK_END); }
    int fd = -1;
    std::string path;
};

struct Registration {
    const char* what;
    std::function<int32_t(HANDLE card, HANDLE event)> reg;
    std::function<void(HANDLE card)> fire;  // makes the engine signal the event
};

class CallerEvents : public FastSim<AICard> {
protected:
    static std::vector<Registration> Registrations() {
        return {
            {"AI done", [](HANDLE d, HANDLE e) { return DQ4410_AI_RegisterEventDone(d, e); },
             [](HANDLE d) {
                 ASSERT_EQ(DQ4410_AI_Start(d), 0);
                 EXPECT_EQ(DQ4410_AI_WaitDoneEvent(d, 10.0), 0);
                 EXPECT_EQ(DQ4410_AI_Stop(d), 0);
             }},
            {"AI samples", [](HANDLE d, HANDLE e) { return DQ4410_AI_RegisterNSamplesEvent(d, 256, e); },
             [](HANDLE d) {
                 ASSERT_EQ(DQ4410_AI_Start(d), 0);
                 EXPECT_EQ(DQ4410_AI_WaitSamplesEvent(d, 10.0), 0);
                 EXPECT_EQ(DQ4410_AI_Stop(d), 0);
             }},
            {"AO done", [](HANDLE d, HANDLE e) { return DQ4410_AO_RegisterEventDone(d, 0, e); },
             [](HANDLE d) {
                 const double volts[3] = {0.5, 1.0, 1.5};
                 ASSERT_EQ(DQ4410_AO_Write(d, 0, 3, 0, volts, 0, 1.0), 0);
                 ASSERT_EQ(DQ4410_AO_Start(d, 0), 0);
                 EXPECT_EQ(DQ4410_AO_WaitDoneEvent(d, 0, 10000.0), 0);
             }},
        };
    }
    void SetUpEngines() {
        ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
        ASSERT_EQ(DQ4410_AI_CfgTiming(h, 0, 20000, 0, 256), 0);
        ASSERT_EQ(DQ4410_AO_InitChan(h, 0, -10.0, 10.0), 0);
    }
};

TEST_P(CallerEvents, SomethingThatIsNotAnEventIsRefused) {
    SetUpEngines();
    VictimFile file;
    ASSERT_GE(file.fd, 0);
    for (const Registration& r : Registrations()) {
        SCOPED_TRACE(r.what);
        const int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_EQ(r.reg(h, EventHandle(ev)), 0);
        EXPECT_EQ(r.reg(h, EventHandle(file.fd)), DQ4410_ERR_NULL_POINTER) << "a plain file";
        EXPECT_EQ(r.reg(h, EventHandle(9999)), DQ4410_ERR_NULL_POINTER) << "no such descriptor";
        // The refused calls left the event that was registered.
        r.fire(h);
        EXPECT_TRUE(EventSignalled(ev, 5000));
        EXPECT_EQ(file.Size(), 0);
        EXPECT_EQ(r.reg(h, nullptr), 0) << "none";
        ::close(ev);
    }
}

TEST_P(CallerEvents, AClosedEventWhoseNumberWentToAFileIsNeverWrittenTo) {
    SetUpEngines();
    for (const Registration& r : Registrations()) {
        SCOPED_TRACE(r.what);
        const int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(ev, 0);
        ASSERT_EQ(r.reg(h, EventHandle(ev)), 0);
        // The caller closes its event; the system hands the number to a file.
        ::close(ev);
        VictimFile file;
        ASSERT_GE(file.fd, 0);
        if (file.fd != ev) {
            ASSERT_EQ(::dup2(file.fd, ev), ev);
            ::close(file.fd);
            file.fd = ev;
        }
        r.fire(h);
        EXPECT_EQ(file.Size(), 0) << "the library wrote into the file";
    }
}

DQ4410_CARD_TESTS(AIFaults, kAnyBackend);
DQ4410_CARD_TESTS(AIFaultsFifo, kCardFifoOnly);
DQ4410_CARD_TESTS(AIFaultsOwnSimulator, kOwnSimulator);
DQ4410_CARD_TESTS(AIFaultsUnplug, kUnplug);
DQ4410_CARD_TESTS(CallerEvents, kAnyBackend);
DQ4410_CARD_TESTS(AIRunControlFaults, kFailingPipes | kStallablePipes);
DQ4410_CARD_TESTS(AISettlingFaults, kFailingPipes | kDirectCard);
DQ4410_CARD_TESTS(AISingleOverflow, kAnyBackend);

}  // namespace
}  // namespace dq4410::test
