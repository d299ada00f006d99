// DQ4410_DeviceClose against an open on another thread, with the window
// between the card's descriptor closing and the close returning held open.
//
// This program defines close() itself (forwarding to the C library's), so
// every descriptor the library closes passes through it. Armed with a card's
// handle, it holds the closing thread just after the card's connection is
// really closed — the moment a concurrent open gets the same number back —
// until the test has opened and used another card there.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "call_gate.h"
#include "helpers.h"

namespace {

// The descriptor whose close is held; -1 when none.
std::atomic<int> g_holdFd{-1};
dq4410::test::CallGate g_hold;

// A stream socket connected to a card's node in the device directory.
bool isCardConnection(int fd) {
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) return false;
    sockaddr_un peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return false;
    if (peer.sun_family != AF_UNIX) return false;
    peer.sun_path[sizeof peer.sun_path - 1] = '\0';
    return std::strstr(peer.sun_path, "/card") != nullptr;
}

}  // namespace

extern "C" int close(int fd) {
    static const auto realClose = dq4410::test::nextDefinition<int (*)(int)>("close");
    const bool hold = fd >= 0 && fd == g_holdFd.load() && isCardConnection(fd);
    const int result = realClose(fd);
    if (hold) {
        g_holdFd.store(-1);
        g_hold.holdCaller();
    }
    return result;
}

namespace {

using namespace dq4410;
using namespace dq4410::test;

using CloseOrder = CardTest;

// Card 0 is closed on one thread; while its descriptor number is free again
// and that close has not returned, card 1 is opened on this thread and gets
// the same number. That handle must reach card 1's record and card 1 alone.
TEST_F(CloseOrder, AnOpenInsideAClosesWindowGetsItsOwnCard) {
    HANDLE first = open(0);
    ASSERT_TRUE(isValidHandle(first));
    g_hold.reset();
    g_holdFd.store(int(reinterpret_cast<intptr_t>(first)));

    std::atomic<int32_t> closeResult{1};
    std::thread closer([&] { closeResult = DQ4410_DeviceClose(first); });
    auto release = [&] {
        g_hold.release();
        g_holdFd.store(-1);
    };
    if (!g_hold.waitForCaller()) {
        release();
        closer.join();
        FAIL() << "the close never reached card 0's connection";
    }

    // Inside the window.
    HANDLE second = DQ4410_INVALID_HANDLE;
    const int32_t opened = DQ4410_DeviceOpen(1, &second);
    const auto record = FindDevice(second);
    const std::string identity = record ? record->m_sIdentity : std::string("(none)");
    const unsigned char lines[16] = {1, 0, 1};
    const int32_t written = DQ4410_DIO_Write(second, 1, lines, 16);
    release();
    closer.join();

    EXPECT_EQ(opened, 0);
    // The number came straight back: the window was really used.
    EXPECT_EQ(second, first);
    EXPECT_NE(identity.find("/card1"), std::string::npos) << "the new handle reached " << identity;
    EXPECT_EQ(written, 0);
    EXPECT_EQ(closeResult.load(), 0);

    // Afterwards: only card 1 is listed, and its handle works on card 1.
    ASSERT_EQ(g_DevList.size(), 1u);
    EXPECT_NE(g_DevList.front()->m_sIdentity.find("/card1"), std::string::npos);
    EXPECT_EQ(std::stoul(sim->stateValue(1, "do")), 5u);
    EXPECT_EQ(sim->stateValue(0, "do"), "0");
    const unsigned char more[16] = {0, 1};
    EXPECT_EQ(DQ4410_DIO_Write(second, 1, more, 16), 0);
    EXPECT_EQ(std::stoul(sim->stateValue(1, "do")), 2u);
    EXPECT_TRUE(eventually([&] { return sessions(0) == 0; }));
    EXPECT_EQ(sessions(1), 1);
    // Card 1 closes once; its handle (card 0's number too) is then refused.
    EXPECT_EQ(DQ4410_DeviceClose(second), 0);
    EXPECT_EQ(DQ4410_DeviceClose(first), DQ4410_ERR_BAD_HANDLE);
    EXPECT_TRUE(g_DevList.empty());
}

}  // namespace
