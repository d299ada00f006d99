// Waiting for a peer's answer: polling first, sleeping when the peer is slow,
// whole messages however they arrive.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "wire/socket_io.h"

using namespace std::chrono_literals;

namespace {

struct SocketPair {
    int ours = -1, theirs = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
    }
    ~SocketPair() {
        if (ours >= 0) ::close(ours);
        if (theirs >= 0) ::close(theirs);
    }
    void send(const char* text) const {
        ASSERT_TRUE(dq4410::wire::sendAll(theirs, text, std::strlen(text)));
    }
};

// The peer sends `text` 30 ms from now, while this thread waits for it in
// wait.recvAll: whether it came whole (into got).
bool RecvSentLate(dq4410::wire::AnswerWait& wait, const SocketPair& s, char* got, const char* text) {
    std::thread late([&] {
        std::this_thread::sleep_for(30ms);
        s.send(text);
    });
    const bool ok = wait.recvAll(s.ours, got, std::strlen(text));
    late.join();
    return ok;
}

TEST(AnswerWait, MessageInPiecesArrivesWhole) {
    SocketPair s;
    dq4410::wire::AnswerWait wait;
    s.send("abcde");  // the first piece is there at once, the rest comes late
    std::thread late([&] {
        std::this_thread::sleep_for(30ms);
        s.send("fghijklmnop");
    });
    char got[17] = {};
    EXPECT_TRUE(wait.recvAll(s.ours, got, 16));
    late.join();
    EXPECT_STREQ(got, "abcdefghijklmnop");
}

TEST(AnswerWait, HeadAndTheDataBehindItArriveWholeHoweverTheyAreCut) {
    // The head is 6 bytes; the peer sends head and data in these pieces.
    const std::vector<std::vector<const char*>> cuts = {{"HEAD01data"},
                                                        {"HEAD01", "data"},
                                                        {"HE", "AD01da", "ta"},
                                                        {"HEAD01"},
                                                        {"HEA", "D01"}};
    for (const auto& pieces : cuts) {
        SocketPair s;
        dq4410::wire::AnswerWait wait;
        std::thread peer([&] {
            for (const char* p : pieces) {
                s.send(p);
                std::this_thread::sleep_for(20ms);
            }
        });
        char head[7] = {};
        char body[8] = {};
        size_t early = 99;
        ASSERT_TRUE(wait.recvHead(s.ours, head, 6, body, 4, &early));
        EXPECT_STREQ(head, "HEAD01");
        EXPECT_LE(early, 4u);
        peer.join();
        // What the peer sent after the head is the body, none of it lost.
        std::string expected;
        for (const char* p : pieces) expected += p;
        expected = expected.substr(6);
        ASSERT_GE(expected.size(), early);
        if (expected.size() > early) {
            ASSERT_TRUE(dq4410::wire::recvAll(s.ours, body + early, expected.size() - early));
        }
        EXPECT_EQ(std::string(body), expected);
    }
}

TEST(AnswerWait, SlowPeerStopsThePollingAndAQuickOneResumesIt) {
    SocketPair s;
    dq4410::wire::AnswerWait wait;
    EXPECT_TRUE(wait.polling());
    char got[4];
    EXPECT_TRUE(RecvSentLate(wait, s, got, "slow"));
    EXPECT_EQ(std::memcmp(got, "slow", 4), 0);
    EXPECT_FALSE(wait.polling());

    s.send("fast");
    EXPECT_TRUE(wait.recvAll(s.ours, got, 4));
    EXPECT_EQ(std::memcmp(got, "fast", 4), 0);
    EXPECT_TRUE(wait.polling());
}

// Times the calling thread has gone to sleep so far.
long SleepsOfThisThread() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

TEST(AnswerWait, ASleepingWaitIsWokenByTheAnswerNotByThePeerTakingInRequests) {
    // A host streaming samples has requests sent ahead on the connection
    // while it waits; each one the card takes in makes room to write on this
    // side, which must not cost the waiting thread a wake-up of its own.
    constexpr int kRequests = 5;
    SocketPair s;
    dq4410::wire::AnswerWait wait;
    char got[8];
    ASSERT_TRUE(RecvSentLate(wait, s, got, "12345678"));
    ASSERT_FALSE(wait.polling());
    for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(dq4410::wire::sendAll(s.ours, "r", 1));
    std::thread card([&] {
        for (int i = 0; i < kRequests; ++i) {
            std::this_thread::sleep_for(10ms);
            char r;
            ASSERT_EQ(::recv(s.theirs, &r, 1, 0), 1);
        }
        std::this_thread::sleep_for(10ms);
        s.send("answer!!");
    });
    const long before = SleepsOfThisThread();
    EXPECT_TRUE(wait.recvAll(s.ours, got, 8));
    const long sleeps = SleepsOfThisThread() - before;
    card.join();
    EXPECT_EQ(std::memcmp(got, "answer!!", 8), 0);
    // One sleep, until the answer (a stray one may happen on a busy machine);
    // woken by every request taken in, it would be kRequests + 1.
    EXPECT_LE(sleeps, 2) << "the wait slept " << sleeps << " times";
}

TEST(AnswerWait, PeerGoneIsAFailureWhetherPollingOrSleeping) {
    for (bool slowFirst : {false, true}) {
        SCOPED_TRACE(slowFirst ? "sleeping" : "polling");
        SocketPair s;
        dq4410::wire::AnswerWait wait;
        char got[8];
        if (slowFirst) {  // a slow answer first, so the next wait sleeps
            ASSERT_TRUE(RecvSentLate(wait, s, got, "12345678"));
            ASSERT_FALSE(wait.polling());
        }
        s.send("half");  // half a message, then the peer hangs up
        ::close(s.theirs);
        s.theirs = -1;
        EXPECT_FALSE(wait.recvAll(s.ours, got, 8));
    }
}

TEST(AnswerWait, ShutdownEndsAWaitThatSleeps) {
    SocketPair s;
    dq4410::wire::AnswerWait wait;
    std::thread cancel([&] {
        std::this_thread::sleep_for(30ms);
        ::shutdown(s.ours, SHUT_RDWR);
    });
    char got[4];
    EXPECT_FALSE(wait.recvAll(s.ours, got, 4));
    cancel.join();
}

}  // namespace
