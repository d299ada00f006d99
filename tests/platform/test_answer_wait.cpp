// Waiting for a peer's answer: polling first, sleeping when the peer is slow,
// whole messages however they arrive.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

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

TEST(AnswerWait, SlowPeerStopsThePollingAndAQuickOneResumesIt) {
    SocketPair s;
    dq4410::wire::AnswerWait wait;
    EXPECT_TRUE(wait.polling());
    char got[4];
    std::thread slow([&] {
        std::this_thread::sleep_for(30ms);
        s.send("slow");
    });
    EXPECT_TRUE(wait.recvAll(s.ours, got, 4));
    slow.join();
    EXPECT_EQ(std::memcmp(got, "slow", 4), 0);
    EXPECT_FALSE(wait.polling());

    s.send("fast");
    EXPECT_TRUE(wait.recvAll(s.ours, got, 4));
    EXPECT_EQ(std::memcmp(got, "fast", 4), 0);
    EXPECT_TRUE(wait.polling());
}

TEST(AnswerWait, PeerGoneIsAFailureWhetherPollingOrSleeping) {
    for (bool slowFirst : {false, true}) {
        SCOPED_TRACE(slowFirst ? "sleeping" : "polling");
        SocketPair s;
        dq4410::wire::AnswerWait wait;
        char got[8];
        if (slowFirst) {  // a slow answer first, so the next wait sleeps
            std::thread slow([&] {
                std::this_thread::sleep_for(30ms);
                s.send("12345678");
            });
            ASSERT_TRUE(wait.recvAll(s.ours, got, 8));
            slow.join();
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
