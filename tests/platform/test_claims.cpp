// Claims that hold: every process that reaches one device directory, by
// whatever name, shares the claims of its cards; a lock directory that is
// not the user's own private one is refused (and left as it was), and the
// claim then fails instead of being skipped; nodes of a killed simulator
// are no cards.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "helpers.h"
#include "platform/platform.h"

using namespace dq4410;
using namespace dq4410::test;

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

std::string makeTempDir(const char* stem) {
    std::string tmpl = std::string("/tmp/") + stem + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return "";
    return tmpl;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool isEmptyDir(const std::string& path) {
    std::error_code ec;
    return fs::is_empty(path, ec) && !ec;
}

// The environment variables the library reads, restored after the test.
class SavedEnvironment {
public:
    SavedEnvironment() {
        for (const char* n : kNames) {
            const char* v = std::getenv(n);
            m_saved.push_back({n, v ? std::string(v) : std::string(), v != nullptr});
        }
    }
    ~SavedEnvironment() {
        for (const auto& s : m_saved) {
            if (s.set) ::setenv(s.name, s.value.c_str(), 1);
            else ::unsetenv(s.name);
        }
    }

private:
    static constexpr const char* kNames[] = {"DQ4410_DEVICE_DIR", "DQ4410_LOCK_DIR", "XDG_RUNTIME_DIR"};
    struct Saved {
        const char* name;
        std::string value;
        bool set;
    };
    std::vector<Saved> m_saved;
};

// ---- one device directory, many names ---------------------------------------

TEST(ClaimsAcrossNames, EveryNameOfTheDeviceDirectorySharesTheClaims) {
    SavedEnvironment saved;
    ::unsetenv("DQ4410_LOCK_DIR");
    const std::string xdg = makeTempDir("dq4410-xdg");
    ASSERT_FALSE(xdg.empty());
    const std::string dev = xdg + "/dq4410";  // the default device directory under xdg
    {
        SimProcess sim(1, false, {"--dir", dev}, false);
        const std::string link = xdg + "/link";
        ASSERT_EQ(::symlink(dev.c_str(), link.c_str()), 0);
        ::setenv("DQ4410_DEVICE_DIR", dev.c_str(), 1);
        HANDLE h = DQ4410_INVALID_HANDLE;
        ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
        ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
        ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0.0, 5.0), 0);

        struct Name {
            const char* what;
            std::vector<std::string> env;
        };
        const Name names[] = {
            {"the same path", {"DQ4410_DEVICE_DIR=" + dev}},
            {"a symbolic link to it", {"DQ4410_DEVICE_DIR=" + link}},
            {"a trailing slash and a dot", {"DQ4410_DEVICE_DIR=" + dev + "/./"}},
            {"the default under XDG_RUNTIME_DIR", {"-u", "DQ4410_DEVICE_DIR", "XDG_RUNTIME_DIR=" + xdg}},
        };
        auto peer = [](const Name& n) {
            std::vector<std::string> argv = {"/usr/bin/env", "-u", "DQ4410_LOCK_DIR"};
            argv.insert(argv.end(), n.env.begin(), n.env.end());
            argv.push_back(DQ4410_CLAIM_PEER_PATH);
            return runCommand(argv).output;
        };
        for (const Name& n : names) EXPECT_EQ(peer(n), "ai -20035 ao -20053\n") << n.what;
        // Once this process lets go, each of them gets the card.
        ASSERT_EQ(DQ4410_DeviceClose(h), 0);
        for (const Name& n : names) EXPECT_EQ(peer(n), "ai 0 ao 0\n") << n.what;
    }
    std::error_code ec;
    fs::remove_all(xdg, ec);
}

TEST(LockDirectory, IsNamedByTheRealDeviceDirectory) {
    SavedEnvironment saved;
    ::unsetenv("DQ4410_LOCK_DIR");
    const std::string base = makeTempDir("dq4410-names");
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(::mkdir((base + "/dev").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((base + "/dev").c_str(), (base + "/link").c_str()), 0);
    const std::string expected = base + "/dev/.locks";
    for (const std::string& name :
         {base + "/dev", base + "/dev/", base + "/link", base + "/./link/.", base + "/dev/../dev"}) {
        ::setenv("DQ4410_DEVICE_DIR", name.c_str(), 1);
        EXPECT_EQ(platform::lockDirectory(), expected) << name;
    }
    ::setenv("DQ4410_LOCK_DIR", "/somewhere/else", 1);
    EXPECT_EQ(platform::lockDirectory(), "/somewhere/else");
    std::error_code ec;
    fs::remove_all(base, ec);
}

// ---- claims belong to the card, not to its index ----------------------------------

// A claim_peer that holds what it claimed until released.
class HoldingPeer {
public:
    explicit HoldingPeer(unsigned index)
        : m_child({DQ4410_CLAIM_PEER_PATH, std::to_string(index), "--hold"}) {}
    ~HoldingPeer() { release(); }
    // Its first line: what it claimed.
    std::string claimed() { return m_child.readLine(); }
    // Has it read the card's digital inputs: "dio <status>".
    std::string use() {
        if (!m_child.tell("use\n")) return "";
        return m_child.readLine();
    }
    // Lets go of the card; its last line.
    std::string release() {
        if (!m_child.started()) return "";
        m_child.closeInput();
        const std::string last = m_child.readLine();
        m_child.wait();
        return last;
    }

private:
    PipedChild m_child;
};

// Another process holds card 1. Once card 0 leaves, that card is index 0:
// this process opening index 0 gets the same card, and its claims are held.
TEST(ClaimsOfACard, FollowTheCardWhateverItsIndex) {
    SimProcess sim(2);
    HoldingPeer peer(1);
    ASSERT_EQ(peer.claimed(), "ai 0 ao 0");
    sim.simctl("unplug", "0");
    HANDLE h = DQ4410_INVALID_HANDLE;
    ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), DQ4410_ERR_AI_HELD_ELSEWHERE);
    EXPECT_EQ(DQ4410_AO_InitChan(h, 0, 0.0, 5.0), DQ4410_ERR_AO_HELD_ELSEWHERE);
    EXPECT_EQ(DQ4410_AO_InitChan(h, 1, 0.0, 5.0), 0) << "another channel is free";
    // Card 0 comes back: the other process's card is index 1 again, and
    // card 0 has no claim on it.
    ASSERT_EQ(DQ4410_DeviceClose(h), 0);
    sim.simctl("plug", "0");
    ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    EXPECT_EQ(DQ4410_AO_InitChan(h, 0, 0.0, 5.0), 0);
    ASSERT_EQ(DQ4410_DeviceClose(h), 0);
    EXPECT_EQ(peer.release(), "closed");
    // Let go, card 1 is free for anyone.
    ASSERT_EQ(DQ4410_DeviceOpen(1, &h), 0);
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    EXPECT_EQ(DQ4410_AO_InitChan(h, 0, 0.0, 5.0), 0);
    ASSERT_EQ(DQ4410_DeviceClose(h), 0);
}

// Opening by an index finds the card's open record, whatever index it was
// opened by: one record (one handle) per card.
TEST(ClaimsOfACard, OpeningTheSameCardUnderANewIndexGivesItsHandle) {
    SimProcess sim(2);
    HANDLE one = DQ4410_INVALID_HANDLE, again = DQ4410_INVALID_HANDLE;
    ASSERT_EQ(DQ4410_DeviceOpen(1, &one), 0);
    ASSERT_EQ(DQ4410_AI_InitChan(one, 0, 0, 0, 0), 0);
    sim.simctl("unplug", "0");
    ASSERT_EQ(DQ4410_DeviceOpen(0, &again), 0);
    EXPECT_EQ(again, one);
    EXPECT_EQ(DQ4410_AI_InitChan(again, 0, 0, 0, 0), 0) << "its own claim";
    EXPECT_EQ(DQ4410_DeviceClose(one), 0);
    EXPECT_EQ(DQ4410_DeviceClose(again), DQ4410_ERR_BAD_HANDLE);
}

// A card unplugged and plugged back while this process still has the dead
// handle open: opening it again gives a fresh handle, which may take the
// claims the dead one held; the dead one stays dead and claims nothing back.
TEST(ClaimsOfACard, AReturningCardGetsAFreshHandleThatTakesTheDeadOnesClaims) {
    SimProcess sim(1);
    HANDLE dead = DQ4410_INVALID_HANDLE, fresh = DQ4410_INVALID_HANDLE;
    ASSERT_EQ(DQ4410_DeviceOpen(0, &dead), 0);
    ASSERT_EQ(DQ4410_AI_InitChan(dead, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AO_InitChan(dead, 0, 0.0, 5.0), 0);
    sim.simctl("unplug", "0");
    sim.simctl("plug", "0");
    ASSERT_EQ(DQ4410_DeviceOpen(0, &fresh), 0);
    EXPECT_NE(fresh, dead);
    HANDLE again = DQ4410_INVALID_HANDLE;
    ASSERT_EQ(DQ4410_DeviceOpen(0, &again), 0);
    EXPECT_EQ(again, fresh) << "the live handle, once there is one";

    unsigned char lines[16] = {};
    lines[5] = 1;
    EXPECT_EQ(DQ4410_DIO_Write(dead, 1, lines, 16), DQ4410_ERR_DEVICE);
    EXPECT_EQ(DQ4410_DIO_Write(fresh, 1, lines, 16), 0);
    EXPECT_EQ(sim.stateValue(0, "do"), "32");
    EXPECT_EQ(DQ4410_AI_InitChan(fresh, 0, 0, 0, 0), 0);
    EXPECT_EQ(DQ4410_AO_InitChan(fresh, 0, 0.0, 5.0), 0);
    const double volts = 2.5;
    EXPECT_EQ(DQ4410_AO_Write(fresh, 0, 1, 1, &volts, 0, 5.0), 0);
    // The dead handle answers as it did and takes no claim back: a channel
    // it claims now is still free for the fresh handle.
    EXPECT_EQ(DQ4410_AI_InitChan(dead, 0, 0, 0, 0), DQ4410_ERR_DEVICE);
    EXPECT_EQ(DQ4410_AO_InitChan(dead, 1, 0.0, 5.0), 0);
    EXPECT_EQ(DQ4410_AO_InitChan(fresh, 1, 0.0, 5.0), 0);
    // The claims are the fresh handle's, against every other process, also
    // once the dead handle is closed.
    EXPECT_EQ(runCommand({DQ4410_CLAIM_PEER_PATH}).output, "ai -20035 ao -20053\n");
    EXPECT_EQ(DQ4410_DeviceClose(dead), 0);
    EXPECT_EQ(runCommand({DQ4410_CLAIM_PEER_PATH}).output, "ai -20035 ao -20053\n");
    EXPECT_EQ(DQ4410_DeviceClose(fresh), 0);
    EXPECT_EQ(runCommand({DQ4410_CLAIM_PEER_PATH}).output, "ai 0 ao 0\n");
}

// Another process's handle of a card that left: once a call of its own has
// met the card's absence, its claims are free for this process's handle of
// the card that came back.
TEST(ClaimsOfACard, AnotherProcesssDeadHandleLetsGoOfItsClaimsOnceItsCallsFail) {
    SimProcess sim(1);
    HoldingPeer peer(0);
    ASSERT_EQ(peer.claimed(), "ai 0 ao 0");
    sim.simctl("unplug", "0");
    sim.simctl("plug", "0");
    HANDLE h = DQ4410_INVALID_HANDLE;
    ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), DQ4410_ERR_AI_HELD_ELSEWHERE) << "not known dead yet";
    EXPECT_EQ(peer.use(), "dio -20015");
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    EXPECT_EQ(DQ4410_AO_InitChan(h, 0, 0.0, 5.0), 0);
    EXPECT_EQ(peer.release(), "closed");
    EXPECT_EQ(DQ4410_DeviceClose(h), 0);
}

// ---- device directories that are not the user's own ---------------------------

// Each case makes the device directory of a running simulator unsafe, as
// another local user could: the library lists no card there (so nothing
// reaches that user's simulator), and says on standard error which directory
// it refused and why.
TEST(UnsafeDeviceDirectory, ListsNoCardAndSaysWhichDirectoryAndWhy) {
    SavedEnvironment saved;
    ::unsetenv("DQ4410_LOCK_DIR");
    const std::string base = makeTempDir("dq4410-devdir");
    ASSERT_FALSE(base.empty());
    {
        SimProcess sim(1, false, {}, false);
        struct Case {
            const char* what;
            bool byVariable;  // DQ4410_DEVICE_DIR names it, else the default under XDG_RUNTIME_DIR
            std::function<bool()> make;
            std::function<void()> undo;
            const char* reason;
            bool needsRoot;
        };
        const std::string link = base + "/dq4410";  // the default under XDG_RUNTIME_DIR=base
        const Case cases[] = {
            {"the default is a link to it", false,
             [&] { return ::symlink(sim.dir().c_str(), link.c_str()) == 0; },
             [&] { ::unlink(link.c_str()); }, "is a symbolic link", false},
            {"writable by everyone", true, [&] { return ::chmod(sim.dir().c_str(), 0777) == 0; },
             [&] { ::chmod(sim.dir().c_str(), 0700); }, "can be written by other users (mode 0777)", false},
            {"owned by another user", true,
             [&] { return ::chown(sim.dir().c_str(), kOtherUser, kOtherUser) == 0; },
             [&] { (void)::chown(sim.dir().c_str(), ::geteuid(), ::getegid()); }, "belongs to user 65534",
             true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a directory away
            if (c.byVariable) {
                ::setenv("DQ4410_DEVICE_DIR", sim.dir().c_str(), 1);
            } else {
                ::unsetenv("DQ4410_DEVICE_DIR");
                ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
            }
            ASSERT_TRUE(c.make());
            unsigned n = 7;
            EXPECT_EQ(DQ4410_GetDeviceCount(&n), 0);
            EXPECT_EQ(n, 0u);
            HANDLE h = DQ4410_INVALID_HANDLE;
            EXPECT_EQ(DQ4410_DeviceOpen(0, &h), DQ4410_ERR_NO_DEVICE);
            // Another program says why.
            const std::string out = runCommand({DQ4410_CLAIM_PEER_PATH}).output;
            const std::string dir = c.byVariable ? sim.dir() : link;
            EXPECT_NE(out.find("the device directory " + dir + " is refused: it " + c.reason),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("DQ4410_DEVICE_DIR"), std::string::npos) << out;
            EXPECT_NE(out.find("open -20001"), std::string::npos) << out;
            c.undo();
            // Fit again, the card is there.
            EXPECT_EQ(DQ4410_GetDeviceCount(&n), 0);
            EXPECT_EQ(n, c.byVariable ? 1u : 0u);
        }
    }
    std::error_code ec;
    fs::remove_all(base, ec);
}

// ---- lock directories that are not the user's own ------------------------------

class UnsafeLockDirectory : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        m_base = makeTempDir("dq4410-unsafe");
        ASSERT_FALSE(m_base.empty());
    }
    void TearDown() override {
        CardTest::TearDown();
        std::error_code ec;
        fs::remove_all(m_base, ec);
    }
    SavedEnvironment m_saved;
    std::string m_base;
};

// Each case leaves a directory where the lock directory goes, as another
// local user could (or as a careless setting names it). The claims must be
// refused with their "held elsewhere" codes, later calls must see no claim,
// and the directory must be left exactly as it was.
TEST_F(UnsafeLockDirectory, ClaimsAreRefusedAndTheDirectoryLeftAlone) {
    const std::string devLocks = sim->dir() + "/.locks";
    const std::string privateDir = m_base + "/private";
    ASSERT_EQ(::mkdir(privateDir.c_str(), 0700), 0);
    auto dirWithMode = [](const std::string& p, mode_t mode) {
        return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), mode) == 0;
    };
    auto dirOfAnotherUser = [](const std::string& p) {
        return ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), kOtherUser, kOtherUser) == 0;
    };
    struct Case {
        const char* what;
        std::string path;         // where the unsafe thing is made
        bool viaLockDirVariable;  // named by DQ4410_LOCK_DIR, else the device directory's
        std::function<bool(const std::string&)> make;
        bool needsRoot;
    };
    const std::string named = m_base + "/locks";
    const Case cases[] = {
        {"writable by everyone", named, true, [&](const std::string& p) { return dirWithMode(p, 0777); },
         false},
        {"writable by the group", named, true, [&](const std::string& p) { return dirWithMode(p, 0770); },
         false},
        {"/tmp itself", "/tmp", true, [](const std::string&) { return true; }, false},
        {"a symbolic link to a private directory", named, true,
         [&](const std::string& p) { return ::symlink(privateDir.c_str(), p.c_str()) == 0; }, false},
        {"a plain file", named, true,
         [](const std::string& p) {
             std::FILE* f = std::fopen(p.c_str(), "w");
             return f && std::fclose(f) == 0;
         },
         false},
        {"owned by another user", named, true, dirOfAnotherUser, true},
        {"the device directory's, made by another user", devLocks, false, dirOfAnotherUser, true},
        {"the device directory's, writable by everyone", devLocks, false,
         [&](const std::string& p) { return dirWithMode(p, 0777); }, false},
        {"the device directory's, a symbolic link", devLocks, false,
         [&](const std::string& p) { return ::symlink(privateDir.c_str(), p.c_str()) == 0; }, false},
    };
    HANDLE h = open(0);
    for (const Case& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a directory away
        std::error_code ec;
        if (c.path != "/tmp") fs::remove_all(c.path, ec);
        ASSERT_TRUE(c.make(c.path)) << c.what;
        if (c.viaLockDirVariable) ::setenv("DQ4410_LOCK_DIR", c.path.c_str(), 1);
        else ::unsetenv("DQ4410_LOCK_DIR");
        struct stat before {};
        ASSERT_EQ(::lstat(c.path.c_str(), &before), 0) << c.what;
        const bool wasEmpty = isEmptyDir(c.path);

        EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), DQ4410_ERR_AI_HELD_ELSEWHERE) << c.what;
        EXPECT_EQ(DQ4410_AI_CfgTiming(h, 0, 1000, 1, 100), DQ4410_ERR_AI_NOT_INITIALISED) << c.what;
        EXPECT_EQ(DQ4410_AO_InitChan(h, 1, 0.0, 5.0), DQ4410_ERR_AO_HELD_ELSEWHERE) << c.what;
        const double v = 1.0;
        EXPECT_EQ(DQ4410_AO_Write(h, 1, 1, 1, &v, 0, 1.0), DQ4410_ERR_AO_NOT_INITIALISED) << c.what;

        struct stat after {};
        ASSERT_EQ(::lstat(c.path.c_str(), &after), 0) << c.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
        if (wasEmpty) {
            EXPECT_TRUE(isEmptyDir(c.path)) << c.what << ": a lock file was made in it";
        }
        EXPECT_TRUE(isEmptyDir(privateDir)) << c.what << ": a lock file was made behind the link";
        if (c.path != "/tmp") fs::remove_all(c.path, ec);
    }
    // A sound directory again: the next InitChan claims.
    ::unsetenv("DQ4410_LOCK_DIR");
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    EXPECT_EQ(DQ4410_AO_InitChan(h, 1, 0.0, 5.0), 0);
    EXPECT_EQ(modeOf(devLocks), 0700u);
}

TEST_F(UnsafeLockDirectory, APrivateDirectoryIsUsedAsItIs) {
    struct Case {
        const char* what;
        mode_t mode;  // 0: missing, made by the library
        mode_t expected;
    };
    const Case cases[] = {
        {"missing", 0, 0700},
        {"0700", 0700, 0700},
        {"readable by others", 0755, 0755},
        {"sticky and private", 01700, 01700},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string dir = m_base + "/locks" + std::to_string(n++);
        if (c.mode) {
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        }
        ::setenv("DQ4410_LOCK_DIR", dir.c_str(), 1);
        HANDLE h = open(0);
        EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0) << c.what;
        EXPECT_EQ(DQ4410_AO_InitChan(h, 0, 0.0, 5.0), 0) << c.what;
        EXPECT_EQ(modeOf(dir), c.expected) << c.what;
        EXPECT_FALSE(isEmptyDir(dir)) << c.what;
        EXPECT_EQ(DQ4410_DeviceClose(h), 0);
    }
}

// ---- nodes of a simulator that was killed -------------------------------------

TEST(DeviceCount, NodesOfAKilledSimulatorAreNoCards) {
    SimProcess sim(2);
    unsigned n = 99;
    ASSERT_EQ(DQ4410_GetDeviceCount(&n), 0);
    ASSERT_EQ(n, 2u);
    ASSERT_EQ(::kill(sim.pid(), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] {
        DQ4410_GetDeviceCount(&n);
        return n == 0;
    }));
    // The nodes are still there, left behind.
    struct stat st {};
    EXPECT_EQ(::lstat((sim.dir() + "/card0").c_str(), &st), 0);
    HANDLE h = reinterpret_cast<HANDLE>(intptr_t(77));
    EXPECT_EQ(DQ4410_DeviceOpen(0, &h), DQ4410_ERR_NO_DEVICE);
    EXPECT_EQ(h, DQ4410_INVALID_HANDLE);
}

}  // namespace
