// Counting, opening and closing cards; two processes on one card; unloading.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "helpers.h"

using namespace dq4410;
using namespace dq4410::test;

namespace {

TEST(DeviceCount, CountsThePresentCards) {
    for (unsigned cards : {0u, 1u, 2u, 3u}) {
        SimProcess sim(cards);
        unsigned n = 99;
        EXPECT_EQ(DQ4410_GetDeviceCount(&n), 0);
        EXPECT_EQ(n, cards);
    }
}

TEST(DeviceCount, NoDirectoryMeansNoCard) {
    ::setenv("DQ4410_DEVICE_DIR", "/nonexistent/dq4410-nothing-here", 1);
    unsigned n = 99;
    EXPECT_EQ(DQ4410_GetDeviceCount(&n), 0);
    EXPECT_EQ(n, 0u);
    HANDLE h = reinterpret_cast<HANDLE>(intptr_t(77));
    EXPECT_EQ(DQ4410_DeviceOpen(0, &h), DQ4410_ERR_NO_DEVICE);
    EXPECT_EQ(h, DQ4410_INVALID_HANDLE);
}

TEST(DeviceCount, NullPointer) { EXPECT_EQ(DQ4410_GetDeviceCount(nullptr), DQ4410_ERR_NULL_POINTER); }

TEST(DeviceCount, EnumerationFollowsTheDirectoryVariable) {
    SimProcess one(1, false, {}, false);
    SimProcess two(2, false, {}, false);
    unsigned n = 0;
    ::setenv("DQ4410_DEVICE_DIR", one.dir().c_str(), 1);
    EXPECT_EQ(DQ4410_GetDeviceCount(&n), 0);
    EXPECT_EQ(n, 1u);
    ::setenv("DQ4410_DEVICE_DIR", two.dir().c_str(), 1);
    EXPECT_EQ(DQ4410_GetDeviceCount(&n), 0);
    EXPECT_EQ(n, 2u);
}

using DeviceOpen = CardTest;

TEST_F(DeviceOpen, OpenTwiceGivesTheSameHandle) {
    HANDLE a = open(0);
    ASSERT_TRUE(isValidHandle(a));
    EXPECT_GE(reinterpret_cast<intptr_t>(a), 3);
    HANDLE again = open(0);
    EXPECT_EQ(again, a);
    HANDLE b = open(1);
    ASSERT_TRUE(isValidHandle(b));
    EXPECT_NE(b, a);
    // The second open of index 0 made no second connection to the card.
    EXPECT_EQ(sessions(0), 1);
    EXPECT_EQ(sessions(1), 1);
    EXPECT_EQ(g_DevList.size(), 2u);
    EXPECT_EQ(FindDevice(a)->m_nIndex, 0u);
    EXPECT_EQ(FindDevice(b)->m_nIndex, 1u);
}

TEST_F(DeviceOpen, BeyondThePresentCards) {
    for (unsigned index : {2u, 3u, 1000u}) {
        HANDLE h = reinterpret_cast<HANDLE>(intptr_t(1234));
        EXPECT_EQ(DQ4410_DeviceOpen(index, &h), DQ4410_ERR_NO_DEVICE) << index;
        EXPECT_EQ(h, DQ4410_INVALID_HANDLE) << index;
    }
    EXPECT_TRUE(g_DevList.empty());
    EXPECT_EQ(DQ4410_DeviceOpen(0, nullptr), DQ4410_ERR_NULL_POINTER);
}

TEST_F(DeviceOpen, CloseTwice) {
    HANDLE h = open(0);
    EXPECT_EQ(sessions(0), 1);
    EXPECT_EQ(DQ4410_DeviceClose(h), 0);
    EXPECT_EQ(DQ4410_DeviceClose(h), DQ4410_ERR_BAD_HANDLE);
    EXPECT_TRUE(g_DevList.empty());
    EXPECT_TRUE(eventually([&] { return sessions(0) == 0; }));
    // The index opens anew afterwards.
    HANDLE again = open(0);
    EXPECT_TRUE(isValidHandle(again));
    EXPECT_EQ(DQ4410_DeviceClose(DQ4410_INVALID_HANDLE), DQ4410_ERR_BAD_HANDLE);
    EXPECT_EQ(DQ4410_DeviceClose(nullptr), DQ4410_ERR_BAD_HANDLE);
}

// One thread opens and closes card 0 over and over while another opens
// card 1: a descriptor number that card 0's close gives back at once may
// come to card 1's open, and must then find card 1's record, never card
// 0's dying one (nor may the dying close take card 1's record with it).
TEST_F(DeviceOpen, AHandleClosedOnOneThreadNeverReachesACardOpenedOnAnother) {
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread closer([&] {
        while (!stop.load()) {
            HANDLE h = DQ4410_INVALID_HANDLE;
            if (DQ4410_DeviceOpen(0, &h) != 0 || DQ4410_DeviceClose(h) != 0) ++failures;
        }
    });
    int wrongCard = 0, reuses = 0;
    std::vector<HANDLE> seenByCloser;
    for (int i = 0; i < 1500 && wrongCard == 0; ++i) {
        HANDLE h = DQ4410_INVALID_HANDLE;
        ASSERT_EQ(DQ4410_DeviceOpen(1, &h), 0);
        const auto node = FindDevice(h);
        if (!node || node->m_sIdentity.find("/card1") == std::string::npos) ++wrongCard;
        const unsigned char lines[16] = {1};
        if (DQ4410_DIO_Write(h, 1, lines, 16) != 0) ++wrongCard;
        if (DQ4410_DeviceClose(h) != 0) ++wrongCard;
        if (FindDevice(h)) ++reuses;  // only the other thread's card may have it now
        if (FindDevice(h) && FindDevice(h)->m_sIdentity.find("/card0") == std::string::npos) ++wrongCard;
    }
    stop = true;
    closer.join();
    EXPECT_EQ(wrongCard, 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(g_DevList.empty());
    std::printf("[ handles ] %d handles were card 0's again right after card 1 let them go\n", reuses);
}

TEST_F(DeviceOpen, PhyIdLeavesTheCallersValue) {
    HANDLE h = open(0);
    unsigned phy = 0xABCD;
    EXPECT_EQ(DQ4410_GetDevicePhyID(h, &phy), 0);
    EXPECT_EQ(phy, 0xABCDu);
    phy = 0;
    EXPECT_EQ(DQ4410_GetDevicePhyID(h, &phy), 0);
    EXPECT_EQ(phy, 0u);
    ASSERT_EQ(DQ4410_DeviceClose(h), 0);
    EXPECT_EQ(DQ4410_GetDevicePhyID(h, &phy), DQ4410_ERR_BAD_HANDLE);
    EXPECT_EQ(DQ4410_GetDevicePhyID(reinterpret_cast<HANDLE>(intptr_t(4242)), &phy), DQ4410_ERR_BAD_HANDLE);
}

TEST_F(DeviceOpen, PowerUpPacketIsSentOnceAtOpen) {
    open(1);
    open(1);  // already open: nothing sent
    const std::vector<std::string> expected = {packetLine(1, {0x01, 0x1F, 0x00, 0x10, 0x00}, 512)};
    EXPECT_EQ(sim->packets(1), expected);
    EXPECT_EQ(sim->stateValue(1, "dac_powered"), "true");
    EXPECT_EQ(sim->packets(0), std::vector<std::string>{});
    EXPECT_EQ(sim->stateValue(0, "dac_powered"), "false");
}

TEST_F(DeviceOpen, OpenSucceedsWhenThePowerUpPacketFails) {
    sim->simctl("fault", "0", "1", "fail");
    HANDLE h = open(0);
    EXPECT_TRUE(isValidHandle(h));
    EXPECT_EQ(sim->packets(0), std::vector<std::string>{});
    EXPECT_EQ(sim->stateValue(0, "dac_powered"), "false");
}

TEST_F(DeviceOpen, IndexIsThePositionAmongPresentCards) {
    sim->simctl("unplug", "0");
    unsigned n = 0;
    EXPECT_EQ(DQ4410_GetDeviceCount(&n), 0);
    EXPECT_EQ(n, 1u);
    // Index 0 is now the simulator's card 1.
    HANDLE h = open(0);
    ASSERT_TRUE(isValidHandle(h));
    EXPECT_EQ(sim->packets(1).size(), 1u);
    EXPECT_EQ(sim->packets(0).size(), 0u);
    HANDLE none = nullptr;
    EXPECT_EQ(DQ4410_DeviceOpen(1, &none), DQ4410_ERR_NO_DEVICE);
    sim->simctl("plug", "0");
    EXPECT_EQ(DQ4410_GetDeviceCount(&n), 0);
    EXPECT_EQ(n, 2u);
}

TEST_F(DeviceOpen, DeadNodeIsNotOpened) {
    // A simulator killed outright leaves its nodes behind with nobody serving.
    ::kill(sim->pid(), SIGKILL);
    sim->stop();
    HANDLE h = reinterpret_cast<HANDLE>(intptr_t(1));
    EXPECT_EQ(DQ4410_DeviceOpen(0, &h), DQ4410_ERR_NO_DEVICE);
    EXPECT_EQ(h, DQ4410_INVALID_HANDLE);
}

TEST_F(DeviceOpen, TwoProcessesShareOneCard) {
    HANDLE h = open(0);
    sim->simctl("clear", "0");
    PipedChild peer({DQ4410_PEER_PATH, "a5"});
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.readLine(), "open 0");
    // Both processes hold the card at once and both talk to it.
    EXPECT_EQ(sessions(0), 2);
    uint8_t mine[2] = {0x7E, 0x11};
    unsigned moved = 0;
    EXPECT_EQ(BulkWrite(h, 0, mine, 2, &moved), 1);
    ASSERT_TRUE(peer.tell("go\n"));
    EXPECT_EQ(peer.readLine(), "talked 0");
    EXPECT_EQ(BulkWrite(h, 0, mine, 2, &moved), 1);
    EXPECT_EQ(peer.wait(), 0);
    // The peer opened after the clear, so its power-up packet leads.
    const std::vector<std::string> expected = {
        packetLine(1, {0x01, 0x1F, 0x00, 0x10, 0x00}, 512),
        "0 7e11",
        "0 7ea5",
        packetLine(1, {0x7E, 0xA5}, 512),
        "0 7e11",
    };
    EXPECT_EQ(sim->packets(0), expected);
    EXPECT_TRUE(eventually([&] { return sessions(0) == 1; }));
    // Our handle still works after the peer closed its own.
    EXPECT_EQ(BulkWrite(h, 0, mine, 2, &moved), 1);
}

TEST_F(DeviceOpen, UnloadingTheLibraryClosesEveryCard) {
    PipedChild unload({DQ4410_UNLOAD_PATH});
    ASSERT_TRUE(unload.started());
    ASSERT_EQ(unload.readLine(), "opened 2");
    EXPECT_EQ(sessions(0), 1);
    EXPECT_EQ(sessions(1), 1);
    ASSERT_TRUE(unload.tell("unload\n"));
    ASSERT_EQ(unload.readLine(), "unloaded");
    // The process still runs; only the unload can have closed the cards.
    EXPECT_TRUE(eventually([&] { return sessions(0) == 0 && sessions(1) == 0; }));
    EXPECT_EQ(unload.wait(), 0);
}

}  // namespace
