// The card service dq4410d in front of an emulated USB card: the service runs
// under umockdev's preload library against the bus of a dq4410-usbsim, and
// the programs that share the card (tests/service/service_client) reach it
// only through the service's nodes, as programs on a machine with a real
// card and the system service do.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "delay_proxy.h"
#include "sim_fixture.h"
#include "wire/protocol.h"

extern char** environ;

namespace dq4410::test {
namespace {

using namespace std::chrono_literals;

// A program started with its own environment, its output collected.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            const std::string key = var.substr(0, var.find('='));
            if (env.count(key) == 0) vars.push_back(var);
        }
        for (const auto& [k, v] : env) {
            if (!v.empty()) vars.push_back(k + "=" + v);  // empty: left out
        }
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        // A process group of its own, as the tests stop some programs
        // (SIGSTOP): a stopped process in an orphaned group is sent SIGHUP,
        // and this program's group (CTest's) becomes orphaned whenever the
        // shell that started CTest in the background ends.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawnp(&m_pid, args[0], &fa, &attr, args.data(), envp.data()) != 0) m_pid = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        m_out = fds[0];
    }
    ~Program() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    pid_t pid() const { return m_pid; }

    // Waits until the output holds `text` (true) or the program ends or time runs out.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (m_output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(int(left.count())))
                return m_output.find(text) != std::string::npos;
        }
        return true;
    }
    // Waits for the end; the exit code (128 + signal), or -1 on time-out.
    // Once ended, the same code again.
    int wait(std::chrono::milliseconds timeout = 60s) {
        if (m_pid <= 0) return m_exit;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (readSome(100)) {
            if (std::chrono::steady_clock::now() > until) return -1;
        }
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_exit;
    }
    void stop() {
        if (m_pid > 0) ::kill(m_pid, SIGTERM);
        wait(20s);
    }
    // The output so far (what came within `ms` included).
    const std::string& output(int ms = 0) {
        readSome(ms);
        return m_output;
    }

private:
    // False at the end of the output; true when something came or time ran out.
    bool readSome(int ms) {
        if (m_out < 0) return false;
        pollfd p{m_out, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return true;
        char buf[4096];
        const ssize_t k = ::read(m_out, buf, sizeof buf);
        if (k <= 0) return false;
        m_output.append(buf, size_t(k));
        return true;
    }

    pid_t m_pid = -1;
    int m_exit = -1;
    int m_out = -1;
    std::string m_output;
};

std::string tempDir() {
    char tmpl[] = "/tmp/dq4410-svc-XXXXXX";
    return ::mkdtemp(tmpl) ? tmpl : "";
}

// The programs run under umockdev-wrapper: its preload library then comes
// before AddressSanitizer's runtime in a sanitized program's library list,
// which is harmless, but the runtime refuses to start unless told so (as
// usbsim::runUnderUmockdev tells it for the programs it starts).
std::string preloadBeforeAsan() {
    const char* given = std::getenv("ASAN_OPTIONS");
    const std::string options = given ? given : "";
    return options + (options.empty() ? "" : ":") + "verify_asan_link_order=0";
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// One emulated USB card (port 1), the service on its own directory, and the
// simulated card's inputs set so programs can check what they get.
class ServiceTest : public ::testing::Test {
protected:
    virtual std::vector<std::string> serviceArgs() const { return {}; }
    virtual std::vector<std::string> busArgs() const { return {}; }
    virtual void prepareServiceDir() {}
    // What the bus and the service are started through (another user).
    virtual std::vector<std::string> runAs() const { return {}; }
    virtual void makeDirectories() {
        simDir = tempDir();
        serviceDir = tempDir();
    }

    void SetUp() override {
        makeDirectories();
        ASSERT_FALSE(simDir.empty() || serviceDir.empty());
        prepareServiceDir();
        std::vector<std::string> busArgv = runAs();
        for (const auto& a : {std::string(DQ4410_USBSIM_PATH), std::string("--dir"), simDir,
                              std::string("--cards"), std::string("1")})
            busArgv.push_back(a);
        for (const auto& a : busArgs()) busArgv.push_back(a);
        bus = std::make_unique<Program>(busArgv, std::map<std::string, std::string>{});
        ASSERT_TRUE(bus->waitFor("Ctrl-C ends")) << bus->output();
        const std::string& text = bus->output();
        const size_t at = text.find("UMOCKDEV_DIR=");
        ASSERT_NE(at, std::string::npos);
        const size_t end = text.find(' ', at);
        usbEnv = {{"UMOCKDEV_DIR", text.substr(at + 13, end - at - 13)},
                  {"DQ4410_USB_IDS", "1209:0001"},
                  {"DQ4410_BACKEND", ""},
                  {"DQ4410_DEVICE_DIR", ""},
                  {"ASAN_OPTIONS", preloadBeforeAsan()}};
        startService();
        ASSERT_TRUE(eventually([&] { return exists(serviceDir + "/card0.usb"); }, 30s))
            << service->output();
        std::vector<std::string> set = {DQ4410_SIMCTL_PATH, "--dir", simDir, "set", "0", "di=loopback"};
        for (unsigned c = 0; c < 16; ++c) set.push_back("ai" + std::to_string(c) + "=counter");
        ASSERT_EQ(runCommand(set).exitCode, 0);
    }
    void TearDown() override {
        if (service) service->stop();
        if (bus) bus->stop();
        std::error_code ec;
        std::filesystem::remove_all(simDir, ec);
        std::filesystem::remove_all(serviceDir, ec);
    }

    void startService() {
        std::vector<std::string> argv = runAs();
        for (const auto& a : {std::string("umockdev-wrapper"), std::string(DQ4410_SERVICE_PATH),
                              std::string("--dir"), serviceDir})
            argv.push_back(a);
        for (const auto& a : serviceArgs()) argv.push_back(a);
        service = std::make_unique<Program>(argv, usbEnv);
    }

    // A program on the service's cards only (no USB, no emulation).
    std::unique_ptr<Program> client(std::vector<std::string> args,
                                    std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), DQ4410_CLIENT_PATH);
        env.emplace("DQ4410_DEVICE_DIR", serviceDir);
        env.emplace("DQ4410_USB_IDS", "");
        env.emplace("DQ4410_BACKEND", "");
        env.emplace("UMOCKDEV_DIR", "");
        env.emplace("LD_PRELOAD", "");
        return std::make_unique<Program>(args, env);
    }
    std::string simctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {DQ4410_SIMCTL_PATH, "--dir", simDir};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv).output;
    }

    std::string simDir, serviceDir;
    std::map<std::string, std::string> usbEnv;
    std::unique_ptr<Program> bus, service;
};

// Pipe-1 packets of the card's log: the DAC words and the digital-output masks.
struct OutputLog {
    std::vector<uint32_t> words;  // DAC words in arrival order; 0xFFFFFFFF: a DO packet
};
OutputLog outputLog(const std::string& packets) {
    OutputLog log;
    std::istringstream in(packets);
    std::string pipe, hex;
    while (in >> pipe >> hex) {
        if (pipe != "1" || hex.size() < 10) continue;
        if (hex.compare(0, 2, "03") == 0) {
            log.words.push_back(0xFFFFFFFFu);
        } else if (hex.compare(0, 2, "01") == 0) {
            uint32_t w = 0;
            for (int b = 3; b >= 0; --b)
                w = w << 8 | uint32_t(std::stoul(hex.substr(2 + 2 * b, 2), nullptr, 16));
            log.words.push_back(w);
        }
    }
    return log;
}

// Every range word is followed by its data word before any other DAC word,
// and each of channels 0 and 1 got codes 0, 1, 2, ... (count of them, mod
// 4096) in order.
void ExpectCodesInOrder(const OutputLog& log, unsigned count) {
    std::vector<uint32_t> codes[2];
    int pendingRange = -1;
    unsigned dacWords = 0;
    auto around = [&](size_t at) {
        std::ostringstream text;
        for (size_t i = at > 8 ? at - 8 : 0; i < std::min(at + 4, log.words.size()); ++i)
            text << std::hex << log.words[i] << (i == at ? "* " : " ");
        return text.str();
    };
    for (size_t i = 0; i < log.words.size(); ++i) {
        const uint32_t w = log.words[i];
        if (w == 0xFFFFFFFFu) continue;  // a DO mask may come between (harmless)
        const wire::DacFields f = wire::SplitDacWord(w);
        const uint32_t reg = f.select, channel = f.channel;
        ++dacWords;
        if (reg == 1) {
            ASSERT_EQ(pendingRange, -1) << "range word after a range word: " << around(i);
            pendingRange = int(channel);
        } else if (reg == 0) {
            ASSERT_EQ(pendingRange, int(channel)) << "data word without its range word: " << around(i);
            pendingRange = -1;
            ASSERT_LT(channel, 2u);
            codes[channel].push_back(wire::DacCodeOf(f.data));
        }
    }
    for (unsigned c = 0; c < 2; ++c) {
        ASSERT_EQ(codes[c].size(), count) << "channel " << c;
        for (unsigned k = 0; k < count; ++k)
            ASSERT_EQ(codes[c][k], k % 4096) << "channel " << c << " sample " << k;
    }
}

TEST_F(ServiceTest, TwoProgramsShareTheCard) {
    auto recorder = client({"record", "6"});
    ASSERT_TRUE(recorder->waitFor("recording")) << recorder->output();
    simctl({"clear", "0"});
    const unsigned count = 3000;
    auto writerA = client({"ao", "0", std::to_string(count), "dio"});
    auto writerB = client({"ao", "1", std::to_string(count)});
    EXPECT_EQ(writerA->wait(), 0) << writerA->output();
    EXPECT_EQ(writerB->wait(), 0) << writerB->output();
    EXPECT_EQ(recorder->wait(), 0) << recorder->output();
    EXPECT_NE(recorder->output().find("scans 93750"), std::string::npos) << recorder->output();

    const std::string state = simctl({"state", "0"});
    EXPECT_EQ(jsonValue(state, "packets_dropped"), "0");
    EXPECT_EQ(jsonValue(state, "samples_dropped"), "0");
    ExpectCodesInOrder(outputLog(simctl({"packets", "0"})), count);
}

TEST_F(ServiceTest, ASecondReaderOfTheSamplesIsRefused) {
    auto recorder = client({"record", "3"});
    ASSERT_TRUE(recorder->waitFor("recording")) << recorder->output();
    // The service names the program that holds the analog input.
    const std::string holders =
        runCommand({DQ4410_SIMCTL_PATH, "--dir", serviceDir, "holders", "0"}).output;
    EXPECT_NE(holders.find("ai " + std::to_string(recorder->pid()) + " service_client"), std::string::npos)
        << holders;
    // Claims kept apart, so only the service stands between the two.
    auto other = client({"record", "1"}, {{"DQ4410_LOCK_DIR", serviceDir + "/other-locks"}});
    EXPECT_EQ(other->wait(), 3) << other->output();
    EXPECT_NE(other->output().find("setup -20035"), std::string::npos) << other->output();
    EXPECT_EQ(recorder->wait(), 0) << recorder->output();
}

// dq4410 list names the program that holds the analog input of a card the
// service serves, and no holder once it is gone.
TEST_F(ServiceTest, TheListNamesTheProgramHoldingTheAnalogInput) {
    const std::map<std::string, std::string> env = {{"DQ4410_DEVICE_DIR", serviceDir},
                                                    {"DQ4410_USB_IDS", ""},
                                                    {"DQ4410_BACKEND", ""},
                                                    {"UMOCKDEV_DIR", ""},
                                                    {"LD_PRELOAD", ""}};
    auto recorder = client({"record", "3"});
    ASSERT_TRUE(recorder->waitFor("recording")) << recorder->output();
    Program list({DQ4410_CLI_PATH, "list"}, env);
    EXPECT_EQ(list.wait(), 0) << list.output();
    EXPECT_NE(list.output().find("held: ai " + std::to_string(recorder->pid()) + " service_client\n"),
              std::string::npos)
        << list.output();
    EXPECT_EQ(recorder->wait(), 0) << recorder->output();
    std::string last;
    EXPECT_TRUE(eventually(
        [&] {
            Program after({DQ4410_CLI_PATH, "list"}, env);
            after.wait();
            last = after.output();
            return last.find("held:") == std::string::npos && last.find("free") != std::string::npos;
        },
        20s))
        << last;
}

// Once it runs again, the program's worker takes the backlog the service
// held for it far faster than the program reads: its own buffer (1.2 s)
// fills while the service still holds the rest. Nothing is lost until the
// service's buffer is full too, so nothing is reported.
TEST_F(ServiceTest, AProgramStoppedBrieflyLosesNothing) {
    auto recorder = client({"record", "5"});
    ASSERT_TRUE(recorder->waitFor("recording")) << recorder->output();
    std::this_thread::sleep_for(500ms);
    ::kill(recorder->pid(), SIGSTOP);
    std::this_thread::sleep_for(1500ms);
    ::kill(recorder->pid(), SIGCONT);
    EXPECT_EQ(recorder->wait(), 0) << recorder->output();
    EXPECT_NE(recorder->output().find("scans 78125"), std::string::npos) << recorder->output();
}

// The service itself gets no CPU for longer than the card's FIFO lasts
// (0.26 s at the full rate): the card drops samples, and the program that
// reads them is told so, though the service's buffer never filled.
TEST_F(ServiceTest, AServiceStoppedLongerThanTheCardsFifoLastsTellsTheProgram) {
    auto recorder = client({"record", "5"});
    ASSERT_TRUE(recorder->waitFor("recording")) << recorder->output();
    std::this_thread::sleep_for(500ms);
    ::kill(service->pid(), SIGSTOP);
    std::this_thread::sleep_for(1000ms);
    ::kill(service->pid(), SIGCONT);
    // Told at its next read, not after a read's whole time-out (10 s).
    EXPECT_EQ(recorder->wait(5s), 3) << recorder->output();
    EXPECT_NE(recorder->output().find("read -20045"), std::string::npos) << recorder->output();
    EXPECT_NE(jsonValue(simctl({"state", "0"}), "samples_dropped"), "0");
}

// Runs stopped and started again at once in one program: each gets every
// scan from its first on, none of the run before (its samples still in the
// card, or taken by the read its program had asked ahead when it ended).
TEST_F(ServiceTest, ARunStartedRightAfterAnotherHasEveryScanFromItsFirst) {
    auto recorder = client({"record", "0.3", "8"});
    EXPECT_EQ(recorder->wait(), 0) << recorder->output();
    EXPECT_NE(recorder->output().find("scans 37496"), std::string::npos) << recorder->output();
}

TEST_F(ServiceTest, AProgramStoppedTooLongIsToldOfTheLoss) {
    auto recorder = client({"record", "20"});
    ASSERT_TRUE(recorder->waitFor("recording")) << recorder->output();
    std::this_thread::sleep_for(500ms);
    ::kill(recorder->pid(), SIGSTOP);
    std::this_thread::sleep_for(5s);
    ::kill(recorder->pid(), SIGCONT);
    EXPECT_EQ(recorder->wait(), 3) << recorder->output();
    EXPECT_NE(recorder->output().find("read -20045"), std::string::npos) << recorder->output();
}

TEST_F(ServiceTest, UnplugFailsTheRunAndReplugServesTheCardAgain) {
    auto recorder = client({"record", "60"});
    ASSERT_TRUE(recorder->waitFor("recording")) << recorder->output();
    std::this_thread::sleep_for(500ms);
    const auto unplugged = std::chrono::steady_clock::now();
    simctl({"unplug", "0"});
    EXPECT_EQ(recorder->wait(20s), 3) << recorder->output();
    EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 8s);
    EXPECT_NE(recorder->output().find("read -20015"), std::string::npos) << recorder->output();
    EXPECT_TRUE(eventually([&] { return !exists(serviceDir + "/card0"); }, 10s));
    auto none = client({"open"});
    none->wait();
    EXPECT_NE(none->output().find("count 0 open -20001"), std::string::npos) << none->output();

    // The emulated bus loses a card that comes back before every program on
    // it has seen it leave (a real one takes longer than this to replug).
    std::this_thread::sleep_for(3s);
    simctl({"plug", "0"});
    ASSERT_TRUE(eventually([&] { return exists(serviceDir + "/card0.usb"); }, 30s)) << service->output(100);
    // A recording started at once gets every scan from the run's first on:
    // nothing of the run that the unplug ended comes into the new one.
    auto again = client({"record", "3"});
    EXPECT_EQ(again->wait(), 0) << again->output();
    EXPECT_NE(again->output().find("scans 46875"), std::string::npos) << again->output();
    auto open = client({"open"});
    open->wait();
    EXPECT_NE(open->output().find("count 1 open 0"), std::string::npos) << open->output();
}

// A card taken out and put back between two looks of the service at the bus,
// while nobody used it: the service sees that another device now sits in the
// card's port and serves that one, and the next program works at once.
TEST_F(ServiceTest, ACardRepluggedBetweenTwoLooksAtTheBusIsServedAgain) {
    auto served = [&] {
        const std::string& text = service->output(100);
        size_t n = 0;
        for (size_t at = text.find("serving "); at != std::string::npos; at = text.find("serving ", at + 1))
            ++n;
        return n;
    };
    ASSERT_EQ(served(), 1u) << service->output();
    // Several times: one of the service's looks may fall into the gap.
    for (unsigned round = 1; round <= 3; ++round) {
        simctl({"unplug", "0"});
        std::this_thread::sleep_for(60ms);  // the bus takes the card off (it looks every 20 ms)
        simctl({"plug", "0"});
        ASSERT_TRUE(eventually([&] { return served() == round + 1; }, 10s))
            << "round " << round << ": " << service->output();
        auto user = client({"record", "1"});
        EXPECT_EQ(user->wait(), 0) << "round " << round << ": " << user->output();
        EXPECT_NE(user->output().find("scans 15625"), std::string::npos) << user->output();
    }
}

// A program that still holds its handle of a card that left and came back
// opens the card again: a fresh handle, which takes the analog input and the
// AO channel that the dead one held.
TEST_F(ServiceTest, AProgramReopensAReturningCardWhileHoldingTheDeadHandle) {
    auto user = client({"reopen"});
    ASSERT_TRUE(user->waitFor("holding")) << user->output();
    simctl({"unplug", "0"});
    EXPECT_TRUE(eventually([&] { return !exists(serviceDir + "/card0"); }, 10s));
    // As above: the emulated bus loses a card that comes back while the
    // service is still busy with its leaving.
    std::this_thread::sleep_for(3s);
    simctl({"plug", "0"});
    EXPECT_EQ(user->wait(), 0) << user->output();
    EXPECT_NE(user->output().find("fresh 0 ai 0 ao 0 dio 0"), std::string::npos)
        << user->output() << service->output(100);
}

TEST_F(ServiceTest, TheInProcessBackendReachesAServedCardThroughTheService) {
    auto recorder = client({"record", "4"});
    ASSERT_TRUE(recorder->waitFor("recording")) << recorder->output();
    // A program that sees the bus and the service: the card once, through the node.
    std::map<std::string, std::string> env = usbEnv;
    env["DQ4410_DEVICE_DIR"] = serviceDir;
    Program both({"umockdev-wrapper", DQ4410_CLIENT_PATH, "open"}, env);
    EXPECT_EQ(both.wait(), 0);
    EXPECT_NE(both.output().find("count 1 open 0"), std::string::npos) << both.output();
    // One that does not know the service finds the card on the bus and
    // cannot take it from the service.
    const std::string elsewhere = tempDir();
    env["DQ4410_DEVICE_DIR"] = elsewhere;
    Program alone({"umockdev-wrapper", DQ4410_CLIENT_PATH, "open"}, env);
    EXPECT_EQ(alone.wait(), 0);
    EXPECT_NE(alone.output().find("count 1 open -20001"), std::string::npos) << alone.output();
    std::filesystem::remove_all(elsewhere);
    EXPECT_EQ(recorder->wait(), 0) << recorder->output();
}

// A run whose samples never left the card (its sample pipe failed every
// read) ends with them still in the card's FIFO, which only the next start
// clears: the next run through the service gets its own samples, from its
// first scan on.
TEST_F(ServiceTest, ARunGetsNoneOfTheSamplesAnEarlierRunLeftInTheCard) {
    simctl({"fault", "0", "2", "fail"});
    auto failed = client({"run", "0.5"});
    failed->wait();
    simctl({"fault", "0", "2", "none"});
    ASSERT_NE(jsonValue(simctl({"state", "0"}), "fifo"), "0") << "the failed run left nothing behind";
    auto recorder = client({"record", "1"});
    EXPECT_EQ(recorder->wait(), 0) << recorder->output();
    EXPECT_NE(recorder->output().find("scans 15625"), std::string::npos) << recorder->output();
}

// A program on another machine: the service's nodes reached through a slow
// link (a DelayProxy, half the round trip each way, passing the nodes only,
// as a forwarded link does), 16 x 15 625 Hz (0.5 MB/s) for 2 s. The service
// drains the card itself and holds 2.6 s of samples, so even a round trip
// past the card's FIFO (0.26 s) loses nothing, and the program must not say
// it did: it learns the service's buffer from the card's node.
class DelayedServiceTest : public ServiceTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(DelayedServiceTest, EveryScan) {
    DelayProxy link(serviceDir, GetParam() / 2);
    auto recorder = client({"record", "2"}, {{"DQ4410_DEVICE_DIR", link.dir()}});
    const int exit = recorder->wait(60s);
    std::string out = recorder->output();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const std::string dropped = jsonValue(simctl({"state", "0"}), "samples_dropped");
    std::printf("[ link ] %u ms round trip to the service: exit %d, %s (the card dropped %s)\n", GetParam(),
                exit, out.substr(out.rfind('\n') + 1).c_str(), dropped.c_str());
    EXPECT_NE(exit, 4) << "a gap nobody was told of: " << out;
    EXPECT_EQ(exit, 0) << out;
    EXPECT_NE(out.find("scans 31250"), std::string::npos) << out;
    EXPECT_EQ(dropped, "0") << "the service drains the card itself";
}

INSTANTIATE_TEST_SUITE_P(Link, DelayedServiceTest, ::testing::Values(100u, 200u, 400u),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                             return "RoundTrip" + std::to_string(i.param) + "ms";
                         });

// Two programs writing AO through the service over a slow link, one of them
// setting and reading the digital lines meanwhile: the samples go out ahead
// of the card's answers, a digital call on the same pipe waits for those
// while the card keeps answering (it never fails for their sake), and each
// channel's codes arrive whole and in order.
class DelayedServiceAOTest : public ServiceTest {};

TEST_F(DelayedServiceAOTest, WritesAndDigitalLinesShareTheLink) {
    DelayProxy link(serviceDir, 100);
    simctl({"clear", "0"});
    const unsigned count = 1500;
    const std::map<std::string, std::string> env = {{"DQ4410_DEVICE_DIR", link.dir()}};
    auto writerA = client({"ao", "0", std::to_string(count), "dio"}, env);
    auto writerB = client({"ao", "1", std::to_string(count)}, env);
    EXPECT_EQ(writerA->wait(60s), 0) << writerA->output();
    EXPECT_EQ(writerB->wait(60s), 0) << writerB->output();
    ExpectCodesInOrder(outputLog(simctl({"packets", "0"})), count);
}

// The card as fast as the host reads: at every stop the service cancels a
// read in flight and reads queued behind it, and each must end, so that the
// next run and the service's own end can go on.
class FastServiceTest : public ServiceTest {
protected:
    std::vector<std::string> busArgs() const override { return {"--fast"}; }
};

TEST_F(FastServiceTest, UnpacedRunsOneAfterAnotherEachEndWithEveryScan) {
    for (int run = 0; run < 5; ++run) {
        auto recorder = client({"record", "2"});
        ASSERT_EQ(recorder->wait(30s), 0) << "run " << run << ": " << recorder->output();
        EXPECT_NE(recorder->output().find("scans 31250"), std::string::npos) << recorder->output();
    }
    ::kill(service->pid(), SIGTERM);
    EXPECT_EQ(service->wait(20s), 0) << service->output();
}

// The service for the members of a group: card nodes 0660 with that group.
class GroupServiceTest : public ServiceTest {
protected:
    std::vector<std::string> serviceArgs() const override { return {"--group", "users"}; }
    void prepareServiceDir() override {
        const struct group* g = ::getgrnam("users");
        if (g) {
            m_group = g->gr_gid;
            [[maybe_unused]] int rc = ::chown(serviceDir.c_str(), uid_t(-1), m_group);
            ::chmod(serviceDir.c_str(), 0750);
        }
    }
    void SetUp() override {
        if (::geteuid() != 0 || !::getgrnam("users")) GTEST_SKIP() << "needs root and the group 'users'";
        ServiceTest::SetUp();
    }
    gid_t m_group = 0;
};

TEST_F(GroupServiceTest, OnlyMembersOfTheGroupMayUseTheCards) {
    struct stat st {};
    ASSERT_EQ(::stat((serviceDir + "/card0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, m_group);
    const std::string group = std::to_string(m_group);
    // They find the cards as those of the system service, in a directory
    // that is not their own.
    const std::map<std::string, std::string> env = {{"DQ4410_LOCK_DIR", "/nonexistent"},
                                                    {"DQ4410_DEVICE_DIR", ""},
                                                    {"DQ4410_SERVICE_DIR", serviceDir}};
    auto member = client({"as", "65534", "65534", group, "--", "open"}, env);
    member->wait();
    EXPECT_NE(member->output().find("count 1 open 0"), std::string::npos) << member->output();
    auto stranger = client({"as", "65534", "65534", "--", "open"}, env);
    stranger->wait();
    EXPECT_NE(stranger->output().find("open -20001"), std::string::npos) << stranger->output();
}

// ---- the service between users ------------------------------------------------
// The service as its own user (dq4410, which the library trusts for the
// system service's directory), serving a group with two members, A and B,
// and one user outside it: throwaway accounts made for the test and removed
// after. Only root can make them; the test is skipped otherwise.

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A system tool by its place (the tools that make accounts live in sbin).
std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

bool runQuiet(std::vector<std::string> argv) {
    argv[0] = tool(argv[0]);
    return !argv[0].empty() && runCommand(argv).exitCode == 0;
}

class SharedServiceTest : public ServiceTest {
protected:
    std::vector<std::string> serviceArgs() const override { return {"--group", m_group}; }
    // As the system's unit starts it: its own user, and a descriptor limit
    // that a flood of connections could reach (the system's default soft one).
    std::vector<std::string> runAs() const override {
        return {"prlimit",
                "--nofile=1024",
                "--",
                "setpriv",
                "--reuid=" + std::to_string(m_service.uid),
                "--regid=" + std::to_string(m_gid),
                "--clear-groups",
                "--"};
    }
    void makeDirectories() override {
        char tmpl[] = "/tmp/dq4410-shared-XXXXXX";
        m_base = ::mkdtemp(tmpl) ? tmpl : "";
        if (m_base.empty()) return;
        ::chmod(m_base.c_str(), 0755);
        simDir = m_base + "/sim";
        serviceDir = m_base + "/service";
        ::mkdir(simDir.c_str(), 0700);
        ::mkdir(serviceDir.c_str(), 0750);
        [[maybe_unused]] int rc = ::chown(simDir.c_str(), m_service.uid, m_gid);
        rc = ::chown(serviceDir.c_str(), m_service.uid, m_gid);
        for (const Account* who : {&m_a, &m_b, &m_outsider}) {
            const std::string home = m_base + "/" + who->name;
            ::mkdir(home.c_str(), 0700);
            rc = ::chown(home.c_str(), who->uid, who->gid);
        }
    }

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: makes throwaway users for the service and its programs";
        for (const char* t : {"useradd", "userdel", "groupadd", "groupdel", "setpriv", "prlimit"}) {
            if (tool(t).empty()) GTEST_SKIP() << "needs " << t;
        }
        // One such test at a time on the machine: they share the name dq4410.
        m_lock = ::open("/tmp/dq4410-shared-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(m_lock, 0);
        ASSERT_EQ(::flock(m_lock, LOCK_EX), 0);
        const std::string tag = std::to_string(::getpid());
        m_group = "dq4t" + tag;
        ASSERT_TRUE(runQuiet({"groupadd", "--system", m_group})) << "groupadd " << m_group;
        m_madeGroup = true;
        const struct group* g = ::getgrnam(m_group.c_str());
        ASSERT_NE(g, nullptr);
        m_gid = g->gr_gid;
        const struct group* none = ::getgrnam("nogroup");
        const std::string other = none ? "nogroup" : "users";
        if (!::getpwnam("dq4410")) {
            ASSERT_TRUE(runQuiet({"useradd", "--system", "-M", "-s", "/usr/sbin/nologin", "-g", m_group,
                                  "dq4410"}));
            m_madeServiceUser = true;
        }
        ASSERT_TRUE(fill(&m_service, "dq4410"));
        for (auto [who, suffix, member] : {std::tuple{&m_a, "a", true}, std::tuple{&m_b, "b", true},
                                           std::tuple{&m_outsider, "o", false}}) {
            const std::string name = m_group + suffix;
            std::vector<std::string> add = {"useradd",           "--system", "-M", "-s",
                                            "/usr/sbin/nologin", "-g",       other};
            if (member) add.insert(add.end(), {"-G", m_group});
            add.push_back(name);
            ASSERT_TRUE(runQuiet(add)) << "useradd " << name;
            m_made.push_back(name);
            ASSERT_TRUE(fill(who, name));
        }
        ServiceTest::SetUp();
    }
    void TearDown() override {
        ServiceTest::TearDown();
        std::error_code ec;
        if (!m_base.empty()) std::filesystem::remove_all(m_base, ec);
        for (const std::string& name : m_made) runQuiet({"userdel", name});
        if (m_madeServiceUser) runQuiet({"userdel", "dq4410"});
        if (m_madeGroup) runQuiet({"groupdel", m_group});
        if (m_lock >= 0) ::close(m_lock);
    }

    static bool fill(Account* who, const std::string& name) {
        const struct passwd* pw = ::getpwnam(name.c_str());
        if (!pw) return false;
        *who = Account{name, pw->pw_uid, pw->pw_gid};
        return true;
    }

    // The environment of a user's program: the service's cards only, the
    // user's own (private) lock directory.
    std::map<std::string, std::string> envOf(const Account& who) const {
        const std::string home = m_base + "/" + who.name;
        return {{"DQ4410_SERVICE_DIR", serviceDir},
                {"DQ4410_DEVICE_DIR", home + "/dev"},
                {"DQ4410_LOCK_DIR", home + "/locks"},
                {"XDG_RUNTIME_DIR", ""},
                {"DQ4410_USB_IDS", ""},
                {"DQ4410_BACKEND", ""},
                {"UMOCKDEV_DIR", ""},
                {"LD_PRELOAD", ""},
                {"HOME", home}};
    }
    // A program run as that user.
    std::unique_ptr<Program> as(const Account& who, const std::vector<std::string>& argv) const {
        std::vector<std::string> full = {"setpriv", "--reuid=" + std::to_string(who.uid),
                                         "--regid=" + std::to_string(who.gid), "--init-groups", "--"};
        full.insert(full.end(), argv.begin(), argv.end());
        return std::make_unique<Program>(full, envOf(who));
    }
    std::unique_ptr<Program> clientAs(const Account& who, std::vector<std::string> args) const {
        args.insert(args.begin(), DQ4410_CLIENT_PATH);
        return as(who, args);
    }
    // Card 0's AO channel's code as the card has it.
    unsigned aoCode(unsigned channel) {
        const std::string state = simctl({"state", "0"});
        size_t at = state.find("\"ao\":");
        for (unsigned c = 0; c <= channel && at != std::string::npos; ++c)
            at = state.find("\"code\":", at + 1);
        return at == std::string::npos ? ~0u : unsigned(std::stoul(state.substr(at + 7)));
    }
    std::string node() const { return serviceDir + "/card0"; }

    Account m_service, m_a, m_b, m_outsider;
    std::string m_group, m_base;
    gid_t m_gid = 0;
    int m_lock = -1;
    bool m_madeGroup = false, m_madeServiceUser = false;
    std::vector<std::string> m_made;
};

// B knows A's session id (they are counted from 1) but not its token: none of
// A's pipes opens for it, and A's recording is whole. A program's own token
// opens its pipes from itself only, not from another process.
TEST_F(SharedServiceTest, ASessionsPipesOpenOnlyForTheProgramThatOpenedIt) {
    auto recorder = clientAs(m_a, {"record", "3"});
    ASSERT_TRUE(recorder->waitFor("recording")) << recorder->output();
    auto thief = as(m_b, {DQ4410_PROBE_PATH, "steal", node()});
    EXPECT_EQ(thief->wait(), 0) << thief->output();
    const std::string& out = thief->output();
    EXPECT_NE(out.find("refused\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("stole"), std::string::npos) << out;
    EXPECT_NE(out.find("own admitted"), std::string::npos) << out;
    EXPECT_NE(out.find("child refused"), std::string::npos) << out;
    EXPECT_EQ(recorder->wait(), 0) << recorder->output();
    EXPECT_NE(recorder->output().find("scans 46875"), std::string::npos) << recorder->output();
}

// A holds AO channel 0 (and the analog input): B, another user whose named
// objects A's cannot see, is refused both by the service, and its raw DAC
// words do not reach the card; the channels nobody holds stay B's to take.
TEST_F(SharedServiceTest, TheServiceKeepsTheClaimsForEveryUser) {
    auto holder = clientAs(m_a, {"hold", "0", "1.0"});
    ASSERT_TRUE(holder->waitFor("holding")) << holder->output();
    ASSERT_EQ(aoCode(0), 819u);
    auto cli = as(m_b, {DQ4410_CLI_PATH, "ao", "0", "5"});
    EXPECT_NE(cli->wait(), 0) << cli->output();
    EXPECT_NE(cli->output().find("-20053"), std::string::npos) << cli->output();
    auto rawDac = clientAs(m_b, {"raw", "dac", "0", "4095"});
    EXPECT_EQ(rawDac->wait(), 0);
    EXPECT_NE(rawDac->output().find("dac 0"), std::string::npos) << rawDac->output();
    EXPECT_EQ(aoCode(0), 819u);
    auto ai = clientAs(m_b, {"record", "1"});
    EXPECT_EQ(ai->wait(), 3);
    EXPECT_NE(ai->output().find("setup -20035"), std::string::npos) << ai->output();
    auto free = as(m_b, {DQ4410_CLI_PATH, "ao", "1", "2"});
    EXPECT_EQ(free->wait(), 0) << free->output();
    // Once A lets go, B gets the channel.
    holder.reset();
    std::string last;
    EXPECT_TRUE(eventually(
        [&] {
            auto again = as(m_b, {DQ4410_CLI_PATH, "ao", "0", "5"});
            const int rc = again->wait();
            last = again->output();
            return rc == 0;
        },
        10s))
        << last;
}

// What changes the card for everyone (reset, interface, run control, the
// acquisition record) comes only from the holder of the analog input: B's
// raw calls fail as a refused transfer does, and A's recording is whole.
TEST_F(SharedServiceTest, OnlyTheHolderOfTheAnalogInputChangesTheCardForEveryone) {
    auto recorder = clientAs(m_a, {"record", "3"});
    ASSERT_TRUE(recorder->waitFor("recording")) << recorder->output();
    for (const char* action : {"reset", "interface", "stop", "record"}) {
        auto raw = clientAs(m_b, {"raw", action});
        EXPECT_EQ(raw->wait(), 0) << raw->output();
        EXPECT_NE(raw->output().find(std::string(action) + " 0"), std::string::npos) << raw->output();
    }
    EXPECT_EQ(recorder->wait(), 0) << recorder->output();
    EXPECT_NE(recorder->output().find("scans 46875"), std::string::npos) << recorder->output();
    // With nothing claimed, anyone may.
    auto reset = clientAs(m_b, {"raw", "reset"});
    EXPECT_EQ(reset->wait(), 0);
    EXPECT_NE(reset->output().find("reset 1"), std::string::npos) << reset->output();
}

// B opens more connections than a user may hold and announces writes it never
// sends: the service neither runs out of descriptors nor grows, and A's
// programs work meanwhile.
TEST_F(SharedServiceTest, OneUsersConnectionsAndWritesLeaveTheServiceToTheOthers) {
    auto inflight = as(m_b, {DQ4410_PROBE_PATH, "inflight", node(), "32", "8"});
    ASSERT_TRUE(inflight->waitFor("announced 32")) << inflight->output();
    auto flood = as(m_b, {DQ4410_PROBE_PATH, "flood", node(), "1100", "60"});
    ASSERT_TRUE(flood->waitFor("connected")) << flood->output();
    // B got no more than its share.
    EXPECT_EQ(flood->output().find("sessions 1100"), std::string::npos) << flood->output();
    auto cpuSeconds = [&] {
        std::ifstream in("/proc/" + std::to_string(service->pid()) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), {});
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) stime = std::stoull(f);
        }
        return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    };
    const double before = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto reader = clientAs(m_a, {"record", "1"});
    EXPECT_EQ(reader->wait(10s), 0) << reader->output();
    EXPECT_NE(reader->output().find("scans 15625"), std::string::npos) << reader->output();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Serving one recording takes a fraction of one core; a spinning accept
    // loop takes a whole one.
    EXPECT_LT((cpuSeconds() - before) / wall, 0.7);
    std::ifstream status("/proc/" + std::to_string(service->pid()) + "/status");
    std::string line;
    long rssKb = -1;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rssKb = std::stol(line.substr(6));
    }
    EXPECT_GT(rssKb, 0);
    EXPECT_LT(rssKb, 150 * 1024) << "the service holds " << rssKb << " kB";
}

// B waits for a read lock on what the library reads to tell a live service;
// it gets one when the service stops, and the service starts again all the
// same. The lock that keeps a second service off is one B cannot even open.
TEST_F(SharedServiceTest, AGroupMembersLockNeverKeepsTheServiceFromStarting) {
    auto locker = as(m_b, {DQ4410_PROBE_PATH, "lockwait", serviceDir, "30"});
    ASSERT_TRUE(locker->waitFor("waiting")) << locker->output();
    EXPECT_NE(locker->output().find("server lock closed"), std::string::npos) << locker->output();
    service->stop();
    EXPECT_TRUE(locker->waitFor("locked", 10s)) << locker->output();
    startService();
    ASSERT_TRUE(eventually([&] { return exists(serviceDir + "/card0.usb"); }, 30s)) << service->output();
    auto user = clientAs(m_a, {"open"});
    user->wait();
    EXPECT_NE(user->output().find("count 1 open 0"), std::string::npos) << user->output();
}

// The file modes loosened so anyone may reach the nodes: the service's own
// check of the peer's credentials still refuses the user outside its group.
TEST_F(SharedServiceTest, TheServiceRefusesAnOutsiderEvenPastTheFileModes) {
    ASSERT_EQ(::chmod(serviceDir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(node().c_str(), 0666), 0);
    ASSERT_EQ(::chmod((serviceDir + "/control").c_str(), 0666), 0);
    auto outsider = clientAs(m_outsider, {"open"});
    outsider->wait();
    EXPECT_NE(outsider->output().find("count 1 open -20001"), std::string::npos) << outsider->output();
    auto control = as(m_outsider, {DQ4410_SIMCTL_PATH, "--dir", serviceDir, "holders", "0"});
    EXPECT_NE(control->wait(), 0) << control->output();
    auto member = clientAs(m_a, {"open"});
    member->wait();
    EXPECT_NE(member->output().find("count 1 open 0"), std::string::npos) << member->output();
}

}  // namespace
}  // namespace dq4410::test
