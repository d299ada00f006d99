// The cross-process claim of a card's analog input: a second process is
// refused while the first has the card open, and succeeds once it closed it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ai_test_util.h"

extern char** environ;

namespace dq4410::test {
namespace {

// The helper process: started, asked for its InitChan result, told to close.
class Helper {
public:
    Helper() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        char* argv[] = {const_cast<char*>(DQ4410_CLAIM_HELPER), nullptr};
        if (posix_spawn(&m_pid, argv[0], &fa, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Helper() {
        Close();
        if (m_out >= 0) ::close(m_out);
    }
    // The next line the helper prints.
    std::string Line() {
        std::string line;
        char c;
        while (::read(m_out, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    std::string Close() {
        if (m_pid <= 0) return "";
        if (::write(m_in, "\n", 1) != 1) {
        }
        ::close(m_in);
        m_in = -1;
        std::string last = Line();
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return last;
    }
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
};

class AIClaim : public AICard {};

TEST_P(AIClaim, SecondProcessIsRefusedUntilTheFirstClosesTheCard) {
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 1, 0, 0), 0) << "a repeated call in one process";
    {
        Helper other;
        ASSERT_TRUE(other.Started());
        EXPECT_EQ(other.Line(), "init -20035");
        EXPECT_EQ(other.Close(), "closed");
    }
    ASSERT_EQ(DQ4410_DeviceClose(h), 0);
    h = DQ4410_INVALID_HANDLE;
    Helper other;
    ASSERT_TRUE(other.Started());
    EXPECT_EQ(other.Line(), "init 0") << "the claim went with the close";
    EXPECT_EQ(other.Close(), "closed");
}

TEST_P(AIClaim, RefusedProcessHoldsNoClaimAndRetriesLater) {
    Helper first;
    ASSERT_TRUE(first.Started());
    ASSERT_EQ(first.Line(), "init 0");
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), DQ4410_ERR_AI_HELD_ELSEWHERE);
    // Refused: nothing is claimed here, so the other calls see no claim.
    EXPECT_EQ(DQ4410_AI_CfgTiming(h, 0, 1000, 1, 10), DQ4410_ERR_AI_NOT_INITIALISED);
    unsigned got = 0, buf[4];
    EXPECT_EQ(DQ4410_AI_Read(h, 1, &got, buf, 4, 1, 0.1), DQ4410_ERR_AI_NOT_INITIALISED);
    EXPECT_EQ(first.Close(), "closed");
    EXPECT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    EXPECT_EQ(DQ4410_AI_CfgTiming(h, 0, 1000, 1, 10), 0);
}

TEST_P(AIClaim, ThreadsClaimingAtOnceShareTheClaimAndTheCloseFreesIt) {
    // Threads of one process share its claim: none may be refused as if
    // another process held it, nor drop the claim another just recorded
    // (which would leave the lock held by nobody's record until the process
    // ends, refusing every later claim of the card, this process's too).
    constexpr int kThreads = 4;
    for (int round = 0; round < 40; ++round) {
        std::atomic<int> ready{0};
        std::vector<int32_t> got(kThreads, 1);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                got[i] = DQ4410_AI_InitChan(h, 0, 0, 0, 0);
            });
        }
        for (std::thread& t : threads) t.join();
        for (int i = 0; i < kThreads; ++i) ASSERT_EQ(got[i], 0) << "round " << round << ", thread " << i;
        ASSERT_EQ(DQ4410_DeviceClose(h), 0);
        ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
    }
    ASSERT_EQ(DQ4410_DeviceClose(h), 0);
    h = DQ4410_INVALID_HANDLE;
    Helper other;
    ASSERT_TRUE(other.Started());
    EXPECT_EQ(other.Line(), "init 0") << "the claim went with the close";
    EXPECT_EQ(other.Close(), "closed");
}

DQ4410_CARD_TESTS(AIClaim, kSharedCard);

}  // namespace
}  // namespace dq4410::test
