// The simulator's command-line contract.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helpers.h"
#include "wire/framing.h"
#include "wire/socket_io.h"

using namespace dq4410;
using namespace dq4410::test;

namespace {

// lstat looks at the entry itself, so a link counts even if its target is gone. Any failure of the
// call reads as "not there".
bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

TEST(Simulator, NodesAppearAndGoWithTheSimulator) {
    std::string dir;
    {
        SimProcess sim(3);
        // Copied to the outer scope's string so the path can be used for checks after the
        // simulator has stopped.
        dir = sim.dir();
        for (const char* n : {"card0", "card1", "card2", "control"})
            EXPECT_TRUE(exists(dir + "/" + n)) << n;
        EXPECT_FALSE(exists(dir + "/card3"));
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // stop() hands back the exit code, and the nodes are looked for right after it: a
        // simulator that has ended must already have removed them.
        EXPECT_EQ(sim.stop(), 0);  // SIGTERM: clean exit
        for (const char* n : {"card0", "card1", "card2", "control"})
            EXPECT_FALSE(exists(dir + "/" + n)) << n;
    }
}

TEST(Simulator, CreatesItsDirectoryPrivate) {
    // This one has no cards and merely supplies a directory; neither "more" nor "more/devices"
    // exists in it yet.
    SimProcess outer(0, false, {}, false);
    const std::string dir = outer.dir() + "/more/devices";
    // A second simulator in a directory it has to create, parent and all.
    pid_t pid = -1;
    {
        std::vector<std::string> argv = {simdPath(), "--dir", dir, "--cards", "1"};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Sends the standard output of the child to /dev/null, so it does not mix with the output
        // of the tests.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(spawnProgram(&pid, argv, &fa), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    // The control node is the sign of readiness: card0 is checked below without waiting, which
    // relies on the card nodes being there by the time control is.
    EXPECT_TRUE(eventually([&] { return exists(dir + "/control"); }));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((outer.dir() + "/more").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(exists(dir + "/card0"));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // True only for a process that ended by itself. Had SIGINT killed it by default, this would be
    // false, and the node would have stayed behind.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exists(dir + "/card0"));
}

// A directory that another user owns or may write to, or a link, is refused
// and left exactly as it was: never re-moded, no node made in it.
TEST(Simulator, RefusesAnUnsafeExistingDirectoryAndLeavesItAlone) {
    char tmpl[] = "/tmp/dq4410-simdir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    // The target of the link case has acceptable permissions, so a refusal there can come from the
    // link alone.
    const std::string privateDir = base + "/private";
    ASSERT_EQ(::mkdir(privateDir.c_str(), 0700), 0);
    struct Case {
        const char* what;
        mode_t mode;      // of a directory made for the case
        bool otherOwner;  // given to another user (root only)
        bool link;        // a symbolic link to a private directory instead
    };
    const Case cases[] = {
        {"writable by everyone", 0777, false, false},
        {"writable by the group", 0770, false, false},
        {"owned by another user", 0700, true, false},
        {"a symbolic link", 0, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Giving a directory away takes root, so for other users this case is skipped and not
        // failed.
        if (c.otherOwner && ::geteuid() != 0) continue;
        const std::string dir = base + "/dev" + std::to_string(n++);
        if (c.link) {
            ASSERT_EQ(::symlink(privateDir.c_str(), dir.c_str()), 0);
        } else {
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
            // mkdir filters its mode through the umask, so 0777 could come out as 0755 with a
            // umask of 022. chmod sets the exact bits the case is about.
            ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
            if (c.otherOwner) {
                ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
            }
        }
        struct stat before {};
        // lstat, so that in the link case the link itself is compared before and after, not the
        // directory it points to.
        ASSERT_EQ(::lstat(dir.c_str(), &before), 0);
        // Bounded: a simulator that wrongly accepts the directory would serve it.
        CommandResult r = runCommand({"/usr/bin/timeout", "10", simdPath(), "--dir", dir, "--cards", "1"});
        // timeout reports 124 when it has to end the program, so 1 means that the simulator gave
        // up by itself.
        EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.output;
        EXPECT_NE(r.output.find("cannot use"), std::string::npos) << c.what << ": " << r.output;
        struct stat after {};
        ASSERT_EQ(::lstat(dir.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
        EXPECT_FALSE(exists(dir + "/card0")) << c.what;
        // A simulator that followed the link would have made its node here.
        EXPECT_FALSE(exists(privateDir + "/card0")) << c.what;
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

TEST(Simulator, SecondSimulatorOnTheSameDirectoryRefuses) {
    SimProcess sim(1);
    // Runs without a time limit: the call comes back because the second simulator refuses and
    // exits.
    CommandResult r = runCommand({simdPath(), "--dir", sim.dir()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("another simulator"), std::string::npos) << r.output;
    // The first one is unharmed.
    EXPECT_EQ(sim.stateValue(0, "plugged"), "true");
}

// The simulator's frame is the card service's: a pipe opens only for the
// process that opened its session, with the session's token.
TEST(Simulator, APipeOpensOnlyForItsSessionsProgramWithItsToken) {
    SimProcess sim(1);
    const std::string node = sim.dir() + "/card0";
    // Returns the connected descriptor, which the caller then has to close, or -1 if no connection
    // or no reply came. A refusal is a reply too: the descriptor is valid and reply->status holds
    // the reason.
    auto hello = [&](const wire::Hello& h, wire::HelloReply* reply) {
        const int fd = wire::connectNode(node);
        if (fd < 0) return -1;
        if (!wire::greet(fd, h, reply, wire::deadlineAfterMs(5000))) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    wire::HelloReply session{};
    // Kept open until the end of the test, so the pipe requests below name a session that is still
    // in use.
    const int main = hello({wire::kMagic, wire::kVersion, wire::kOpenDevice, 0, 0}, &session);
    ASSERT_GE(main, 0);
    ASSERT_EQ(session.status, wire::kOk);
    EXPECT_NE(session.token, wire::SessionToken{});
    auto pipeStatus = [&](const wire::SessionToken& token) {
        wire::HelloReply reply{};
        const int fd = hello({wire::kMagic, wire::kVersion, wire::kOpenPipe, session.session,
                              wire::kPipeStatus, token},
                             &reply);
        if (fd >= 0) ::close(fd);
        // ~0u marks a missing reply, which keeps it apart from the statuses the test compares
        // with.
        return fd < 0 ? ~0u : reply.status;
    };
    wire::SessionToken wrong = session.token;
    // Flips one bit in the eighth byte. The seven before it still match, so a comparison that
    // looked only at the start of the token would let it pass.
    wrong[7] ^= 1;
    EXPECT_EQ(pipeStatus(wrong), uint32_t(wire::kGone));
    EXPECT_EQ(pipeStatus(wire::SessionToken{}), uint32_t(wire::kGone));
    EXPECT_EQ(pipeStatus(session.token), uint32_t(wire::kOk));
    // Another process with the right token: refused.
    const pid_t child = ::fork();
    // The child inherits session and token but has a process id of its own. It reports through its
    // exit code, 0 for the expected refusal, and leaves with _exit so that it does not run on
    // through the test program's own shutdown.
    if (child == 0) ::_exit(pipeStatus(session.token) == wire::kGone ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A hello of the version before (20 bytes, no token) is refused at once.
    uint8_t old[20] = {};
    // Three fields of four bytes at offsets 0, 4 and 8: magic, version 1 and the kind of request.
    // The remaining eight bytes stay zero.
    wire::put32(old, wire::kMagic);
    wire::put32(old + 4, 1);
    wire::put32(old + 8, wire::kOpenDevice);
    const int fd = wire::connectNode(node);
    ASSERT_GE(fd, 0);
    uint8_t answer[wire::HelloReply::kRefusalSize];
    ASSERT_TRUE(wire::sendAll(fd, old, sizeof old));
    // The simulator has to answer after these 20 bytes. If it waited for the rest of a longer
    // hello, this would run into the 5 s deadline and fail.
    ASSERT_TRUE(wire::recvAll(fd, answer, sizeof answer, wire::deadlineAfterMs(5000)));
    EXPECT_EQ(wire::get32(answer), uint32_t(wire::kBadRequest));
    ::close(fd);
    ::close(main);
}

// The lock that keeps a second simulator off is the user's alone; the sign
// the library reads is fresh at every start and gone at the stop.
TEST(Simulator, ItsLockIsPrivateAndItsSignGoesWithIt) {
    SimProcess sim(1);
    const std::string dir = sim.dir();
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/.server.lock").c_str(), &st), 0);
    // Readable and writable by the owner, with nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Held open (so its inode stays its own) and read-locked once the
    // simulator has let go of it, as a reader waiting for it would.
    const int old = ::open((dir + "/.simd.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    ASSERT_EQ(::fstat(old, &st), 0);
    // Remembered to tell the file of the next start from this one, though both have the same path.
    const ino_t first = st.st_ino;
    EXPECT_EQ(sim.stop(), 0);
    // The name is gone, but the open descriptor still reaches the old file, which the lock below
    // needs.
    EXPECT_FALSE(exists(dir + "/.simd.lock"));
    // Zeroed because F_OFD_SETLK demands l_pid to be 0. Start and length of 0 cover the whole
    // file.
    struct flock l {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    // F_OFD_SETLK does not wait: it would return -1 if the simulator's write lock were still in
    // place, so 0 proves that it was let go.
    EXPECT_EQ(::fcntl(old, F_OFD_SETLK, &l), 0);
    // Started again on the same directory: a sign of its own.
    std::vector<std::string> argv = {simdPath(), "--dir", dir, "--cards", "1"};
    pid_t pid = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(spawnProgram(&pid, argv, &fa), 0);
    posix_spawn_file_actions_destroy(&fa);
    // card0 is the sign that the new start is far enough along; the sign file is then expected to
    // exist without further waiting.
    EXPECT_TRUE(eventually([&] { return exists(dir + "/card0"); }));
    ASSERT_EQ(::stat((dir + "/.simd.lock").c_str(), &st), 0);
    EXPECT_NE(st.st_ino, first);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(old);
}

TEST(Simulator, StaleNodesOfAKilledSimulatorAreReplaced) {
    SimProcess first(2, false, {}, false);
    const std::string dir = first.dir();
    ::kill(first.pid(), SIGKILL);
    // SIGKILL cannot be caught, so the simulator had no chance to tidy up. The exit code is
    // ignored here, as it cannot be that of a clean stop.
    first.stop();
    ASSERT_TRUE(exists(dir + "/card1"));
    // One card where the dead simulator had two: card1 has to vanish, which shows that leftovers
    // are removed and not just overwritten.
    std::vector<std::string> argv = {simdPath(), "--dir", dir, "--cards", "1"};
    pid_t pid = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(spawnProgram(&pid, argv, &fa), 0);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_TRUE(eventually([&] { return !exists(dir + "/card1") && exists(dir + "/card0"); }));
    // A leftover card0 would satisfy the check above from the start. An answer to "cards" proves
    // that a live simulator stands behind the control node.
    EXPECT_TRUE(eventually([&] {
        return runCommand({simctlPath(), "--dir", dir, "cards"}).output == "1\n";
    }));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

TEST(Simulator, BadSimulatorArguments) {
    // Values that are no number, missing, out of range, and an unknown option. Each must end the
    // program before it serves anything, or runCommand would not return.
    const std::vector<std::vector<std::string>> cases = {
        {"--cards", "x"}, {"--cards"}, {"--cards", "65"}, {"--fifo", "0"},
        {"--fifo", "-5"}, {"--nope"},  {"--dir"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {simdPath()};
        argv.insert(argv.end(), c.begin(), c.end());
        CommandResult r = runCommand(argv);
        // Exit code 2 means wrong arguments; a simulator that understood them but cannot run exits
        // with 1, as in the tests above.
        EXPECT_EQ(r.exitCode, 2) << c[0];
        EXPECT_NE(r.output.find("dq4410-simd: "), std::string::npos) << r.output;
    }
}

using Simctl = SimFixture;

TEST_F(Simctl, BadArgumentsGiveOneLineAndExit2) {
    // The fixture has cards 0 and 1, so 2 and 7 name no card, and pipes run from 0 to 3, so 4 is
    // one too far. The counts after "stall-after:" and "fail-once-after:" must be present and must
    // be numbers, not negative ones.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"state"},
        {"state", "2"},
        {"state", "x"},
        {"state", "-1"},
        {"state", "0", "extra"},
        {"packets"},
        {"fault", "0", "4", "fail"},
        {"fault", "0", "1", "explode"},
        {"fault", "0", "1"},
        {"fault", "0", "1", "stall-after:"},
        {"fault", "0", "1", "stall-after:-1"},
        {"fault", "0", "1", "stall-after:two"},
        {"fault", "0", "1", "fail-once-after:"},
        {"fault", "0", "1", "fail-once-after:x"},
        {"unplug", "7"},
        {"frobnicate", "0"},
        {"set", "0", "novalue"},
        {"set", "0", "no_such_key=1"},
        {"--bogus", "state", "0"},
    };
    for (const auto& c : cases) {
        // --dir points to a running simulator, so a failure comes from the arguments and not from
        // a missing server.
        std::vector<std::string> argv = {simctlPath(), "--dir", sim->dir()};
        argv.insert(argv.end(), c.begin(), c.end());
        CommandResult r = runCommand(argv);
        std::string what = c.empty() ? "(none)" : c[0] + (c.size() > 1 ? " " + c[1] : "");
        EXPECT_EQ(r.exitCode, 2) << what << ": " << r.output;
        ASSERT_FALSE(r.output.empty()) << what;
        // rfind with position 0 tries a match at the very start and nowhere else, so this is a
        // test for the prefix.
        EXPECT_EQ(r.output.rfind("dq4410-simctl: ", 0), 0u) << r.output;
    }
}

TEST_F(Simctl, NoSimulatorIsExit1) {
    // The arguments are well formed, and just the server is missing: hence 1 and not the 2 of a
    // usage error.
    CommandResult r = runCommand({simctlPath(), "--dir", sim->dir() + "/nothing", "state", "0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("no simulator"), std::string::npos);
}

TEST_F(Simctl, PacketLogOldestFirstAndClear) {
    HANDLE h = DQ4410_INVALID_HANDLE;
    ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    uint8_t a[3] = {0xAB, 0xCD, 0xEF};
    uint8_t b[1] = {0x01};
    unsigned moved = 0;
    ASSERT_EQ(BulkWrite(h, 0, a, 3, &moved), 1);
    ASSERT_EQ(BulkWrite(h, 0, b, 1, &moved), 1);
    std::string out = sim->simctl("packets", "0");
    EXPECT_EQ(sim->lastExitCode(), 0);
    // Opening the device has already put a packet on pipe 1 into the log, ahead of anything this
    // test sends.
    const std::string powerUp = packetLine(1, {0x01, 0x1F, 0x00, 0x10, 0x00}, 512);
    // One line per packet: pipe number, space, bytes in lower-case hex without gaps, so AB CD EF
    // on pipe 0 reads "0 abcdef".
    EXPECT_EQ(out, powerUp + "\n0 abcdef\n0 01\n");
    // The packet from the opening plus the two writes.
    EXPECT_EQ(sim->stateValue(0, "packets"), "3");
    sim->simctl("clear", "0");
    EXPECT_EQ(sim->lastExitCode(), 0);
    EXPECT_EQ(sim->simctl("packets", "0"), "");
    // Clearing empties the log without disturbing the open handle: the next write is recorded as
    // the first line.
    ASSERT_EQ(BulkWrite(h, 0, b, 1, &moved), 1);
    EXPECT_EQ(sim->simctl("packets", "0"), "0 01\n");
    EXPECT_EQ(DQ4410_DeviceClose(h), 0);
}

TEST_F(Simctl, StateIsOneJsonLine) {
    CommandResult r = sim->simctlResult("state", "1");
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_FALSE(r.output.empty());
    EXPECT_EQ(r.output.front(), '{');
    // The first newline is also the last character, so there is exactly one line. With no newline
    // at all the search gives npos and the check fails.
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1);
    EXPECT_EQ(jsonValue(r.output, "plugged"), "true");
    EXPECT_EQ(jsonValue(r.output, "card"), "1");
    // The list is indexed by pipe number, with one entry for each of the four pipes.
    EXPECT_EQ(jsonValue(r.output, "faults"), "[\"none\",\"none\",\"none\",\"none\"]");
    sim->simctl("fault", "1", "2", "stall");
    sim->simctl("fault", "1", "0", "fail");
    // Pipe 0 fails and pipe 2 stalls: setting the second fault did not clear the first.
    EXPECT_EQ(sim->stateValue(1, "faults"), "[\"fail\",\"none\",\"stall\",\"none\"]");
    sim->simctl("unplug", "1");
    EXPECT_EQ(sim->stateValue(1, "plugged"), "false");
    sim->simctl("unplug", "1");  // again: no change, no error
    EXPECT_EQ(sim->lastExitCode(), 0);
    sim->simctl("plug", "1");
    EXPECT_EQ(sim->stateValue(1, "plugged"), "true");
}

TEST(JsonValue, Lookup) {
    // Holds what could mislead a simple search: a comma inside a string, and a second key "a"
    // nested in a list.
    const std::string j = R"({"a":1,"b":"x,y","c":[1,{"a":2}],"d":{"e":true},"f":false})";
    EXPECT_EQ(jsonValue(j, "a"), "1");
    // A string comes back without its quotes, while lists and objects come back as their raw text.
    EXPECT_EQ(jsonValue(j, "b"), "x,y");
    EXPECT_EQ(jsonValue(j, "c"), "[1,{\"a\":2}]");
    EXPECT_EQ(jsonValue(j, "d"), "{\"e\":true}");
    EXPECT_EQ(jsonValue(j, "e"), "");  // nested keys are not top-level
    EXPECT_EQ(jsonValue(j, "f"), "false");
    // A key that is missing gives the same empty result as a nested one, not an error.
    EXPECT_EQ(jsonValue(j, "zz"), "");
}

}  // namespace
