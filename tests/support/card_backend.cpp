/*
 * Gets a test from its backend parameter to an open card, and takes the chain down again. SetUp
 * starts a simulator, steers the library through environment variables, for the Usb and Service
 * backends plugs the simulated cards into the emulated bus, and for Service also spawns the
 * daemon. Those variables are process-wide state that the daemon inherits when spawned, so the
 * order of setting, spawning and clearing them matters. TearDown undoes the chain from the
 * library's end backwards, with the simulator last.
 */
#include "card_backend.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "usb_bus.h"

extern char** environ;

namespace dq4410::test {

namespace {

// lstat does not follow links, so a symbolic link whose target is gone still counts as present.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A failed call reads as zero cards, so pollers simply keep waiting through it.
unsigned deviceCount() {
    unsigned n = 0;
    return DQ4410_GetDeviceCount(&n) == 0 ? n : 0;
}

}  // namespace

const char* backendName(Backend b) {
    switch (b) {
    case Backend::Socket:
        return "Socket";
    case Backend::Usb:
        return "Usb";
    case Backend::Service:
        return "Service";
    }
    return "?";
}

unsigned capabilities(Backend b) {
    switch (b) {
    case Backend::Socket:
        return kOwnPackets | kFailingPipes | kStallablePipes | kDirectCard | kSharedCard | kUnplug |
               kCardFifoOnly | kSamplesOnDemand | kOwnSimulator;
    case Backend::Usb:
        // The emulated device takes one claim of its interface at a time.
        return kOwnPackets | kFailingPipes | kStallablePipes | kDirectCard | kUnplug | kCardFifoOnly;
    case Backend::Service:
        // The service holds a session of its own, finishes on the card the
        // transfers a program gave up on, and buffers the samples.
        return kOwnPackets | kFailingPipes | kStallablePipes | kSharedCard;
    }
    return 0;
}

std::vector<Backend> backendsWith(unsigned needs, std::vector<Backend> except) {
    std::vector<Backend> all = {Backend::Socket};
#if DQ4410_TEST_USB
    all.push_back(Backend::Usb);
#endif
#if DQ4410_TEST_SERVICE
    all.push_back(Backend::Service);
#endif
    std::vector<Backend> out;
    // Every wanted bit must be present, so a `needs` of 0 accepts each backend built in. With
    // kDirectCard | kUnplug, Socket and Usb pass, while Service has neither bit and drops out.
    for (Backend b : all)
        if ((capabilities(b) & needs) == needs &&
            std::find(except.begin(), except.end(), b) == except.end())
            out.push_back(b);
    return out;
}

// dq4410d on its own directory, its output kept in a file there.
class ServiceProcess {
public:
    // In a build without DQ4410_SERVICE_PATH nothing is spawned: m_pid stays -1 and running() is
    // false, which ends SetUp at its assertion.
    explicit ServiceProcess(const std::string& dir) : m_dir(dir) {
#ifdef DQ4410_SERVICE_PATH
        const std::string log = dir + "/service.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Must follow the open above: descriptor 2 becomes a copy of the new descriptor 1, so both
        // streams share one file offset and do not overwrite each other.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const std::string serviceDir = dir + "/service";
        std::vector<std::string> argv = {"umockdev-wrapper", DQ4410_SERVICE_PATH, "--dir", serviceDir};
        std::vector<char*> args;
        // These pointers reach into the strings of argv, which must therefore stay unchanged until
        // the spawn has returned.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&m_pid, args[0], &fa, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
#endif
    }
    ~ServiceProcess() { stop(); }
    // True from a successful spawn until stop(); a child that exits by itself does not change it.
    bool running() const { return m_pid > 0; }
    std::string dir() const { return m_dir + "/service"; }
    std::string output() const {
        std::ifstream in(m_dir + "/service.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Clearing m_pid makes a repeated call harmless: TearDown stops the service explicitly and the
    // destructor calls this again.
    void stop() {
        if (m_pid <= 0) return;
        stopChild(m_pid);
        m_pid = -1;
    }

private:
    std::string m_dir;
    pid_t m_pid = -1;
};

// The cards of `sim` on the emulated bus, card i at port i + 1.
struct CardTest::BusPlugs {
#if DQ4410_TEST_USB
    BusCards cards;
#endif
};

// Defined here because the unique_ptr members need BusPlugs and ServiceProcess complete, and the
// header only declares them.
CardTest::CardTest() = default;
CardTest::~CardTest() = default;

bool CardTest::waitForCount(unsigned n) {
    return eventually([&] { return deviceCount() == n; });
}

void CardTest::claimFromThreadsAtOnce(const std::function<int32_t(HANDLE)>& claim) {
    constexpr int kThreads = 4;
    for (int round = 0; round < 40; ++round) {
        std::atomic<int> ready{0};
        // Starts at 1, so a slot that never received a 0 from its claim fails the check below.
        std::vector<int32_t> got(kThreads, 1);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // Each thread counts itself in and spins until all four have, so that the claims
                // overlap.
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                got[i] = claim(h);
            });
        }
        for (std::thread& t : threads) t.join();
        for (int i = 0; i < kThreads; ++i) ASSERT_EQ(got[i], 0) << "round " << round << ", thread " << i;
        ASSERT_EQ(DQ4410_DeviceClose(h), 0);
        // Replaces `h`, which the threads capture by reference, so the next round claims on the
        // new handle.
        ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    }
}

void CardTest::plugCards() {
    m_busCards = std::make_unique<BusPlugs>();
#if DQ4410_TEST_USB
    std::vector<std::string> ports;
    for (unsigned i = 0; i < simCards(); ++i) ports.push_back(std::to_string(i + 1));
    m_busCards->cards.plugSimCards(sim->dir(), ports);
#endif
}

void CardTest::SetUp() {
    const bool toSocket = backend() == Backend::Socket;
    sim = std::make_unique<SimProcess>(simCards(), simFast(), simExtraArgs(), toSocket);
    // Claims (named objects) private to the test; on the socket backend the
    // card's own directory keeps them apart.
    if (toSocket) {
        setTestVariable("DQ4410_LOCK_DIR", nullptr);
    } else {
        setTestVariable("DQ4410_LOCK_DIR", (sim->dir() + "/locks").c_str());
    }
    switch (backend()) {
    case Backend::Socket:
        // Under the emulated bus only the simulated cards count.
        if (std::getenv("UMOCKDEV_DIR")) {
            setTestVariable("DQ4410_BACKEND", "sim");
        } else {
            setTestVariable("DQ4410_BACKEND", nullptr);
        }
        break;
    case Backend::Usb:
        setTestVariable("DQ4410_USB_IDS", kTestUsbIds);
        setTestVariable("DQ4410_BACKEND", "usb");
        setTestVariable("DQ4410_DEVICE_DIR", (sim->dir() + "/no-cards").c_str());
        plugCards();
        break;
    case Backend::Service:
        // The service finds the cards on the bus; this program only through
        // the service's nodes (the bus's IDs are not its IDs).
        plugCards();
        // Set before the spawn, because the service takes its copy of the environment then;
        // clearing it afterwards affects this program alone.
        setTestVariable("DQ4410_USB_IDS", kTestUsbIds);
        setTestVariable("DQ4410_DEVICE_DIR", nullptr);
        setTestVariable("DQ4410_BACKEND", nullptr);
        m_service = std::make_unique<ServiceProcess>(sim->dir());
        setTestVariable("DQ4410_USB_IDS", nullptr);
        ASSERT_TRUE(m_service->running());
        // With the default two cards this waits for card0.usb and then card1.usb, up to thirty
        // seconds each.
        for (unsigned i = 0; i < simCards(); ++i) {
            const std::string node = m_service->dir() + "/card" + std::to_string(i) + ".usb";
            ASSERT_TRUE(eventually([&] { return exists(node); }, std::chrono::seconds(30)))
                << node << "\n"
                << m_service->output();
        }
        setTestVariable("DQ4410_DEVICE_DIR", m_service->dir().c_str());
        break;
    }
    ASSERT_TRUE(waitForCount(simCards())) << deviceCount() << " cards";
    ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    ASSERT_NE(h, DQ4410_INVALID_HANDLE);
}

// GoogleTest calls this even after a fatal failure in SetUp, so `h` may still be invalid and the
// service absent.
void CardTest::TearDown() {
    if (h != DQ4410_INVALID_HANDLE) DQ4410_DeviceClose(h);
    h = DQ4410_INVALID_HANDLE;
    if (m_service) m_service->stop();
    m_busCards.reset();
    // Printed once the service has stopped, so the log is complete, and before m_service, which
    // knows its path, is released.
    if (m_service && HasFailure()) std::printf("dq4410d said:\n%s", m_service->output().c_str());
    m_service.reset();
    sim.reset();
}

}  // namespace dq4410::test
