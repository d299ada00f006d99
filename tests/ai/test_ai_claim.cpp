// The cross-process claim of a card's analog input: a second process is
// refused while the first has the card open, and succeeds once it closed it.
#include <vector>

#include "ai_test_util.h"

namespace dq4410::test {
namespace {

// The helper process: started, asked for its InitChan result, told to close.
class Helper {
public:
    Helper() : m_child({DQ4410_CLAIM_HELPER}) {}
    ~Helper() { Close(); }
    // The next line the helper prints.
    std::string Line() { return m_child.readLine(); }
    std::string Close() {
        if (!m_child.started()) return "";
        m_child.tell("\n");
        m_child.closeInput();
        std::string last = Line();
        m_child.wait();
        return last;
    }
    bool Started() const { return m_child.started(); }

private:
    PipedChild m_child;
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
    ASSERT_NO_FATAL_FAILURE(claimFromThreadsAtOnce([](HANDLE card) {
        return DQ4410_AI_InitChan(card, 0, 0, 0, 0);
    }));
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
