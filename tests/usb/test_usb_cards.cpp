// What is USB's own in the library: a card back in its port, the cards' order on the bus beside the
// simulated cards, access rights to the device node, the ID list, endpoint
// layouts and claims. What a card does once open (acquisition, output, digital
// lines, faults, unplug) is tested by the AI, AO and DIO suites, which run on
// the USB backend too (tests/support/card_backend.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "usb_fixture.h"

namespace dq4410::test {
namespace {

using UsbCard = UsbCardTest;

// The card leaves and comes back while this program holds an idle handle of
// it (no transfer met its absence): once the bus shows another device in
// the card's port, opening it gives a fresh handle that works and takes the
// claims; the old one is dead.
TEST_F(UsbCard, AReturningCardGetsAFreshHandleBesideTheDeadOne) {
    HANDLE dead = Open(0);
    ASSERT_EQ(DQ4410_AI_InitChan(dead, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AO_InitChan(dead, 0, 0.0, 5.0), 0);
    ASSERT_EQ(usbSim->simctlResult("unplug", "0").exitCode, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the bus looks every 20 ms
    ASSERT_EQ(usbSim->simctlResult("plug", "0").exitCode, 0);
    HANDLE fresh = DQ4410_INVALID_HANDLE;
    EXPECT_TRUE(eventually([&] { return DQ4410_DeviceOpen(0, &fresh) == 0 && fresh != dead; }))
        << "the dead handle is handed out again";
    handles.push_back(fresh);
    std::vector<unsigned char> lines(16, 0);
    lines[2] = 1;
    EXPECT_EQ(DQ4410_DIO_Write(dead, 1, lines.data(), 16), DQ4410_ERR_DEVICE);
    EXPECT_EQ(DQ4410_DIO_Write(fresh, 1, lines.data(), 16), 0);
    EXPECT_EQ(usbSim->stateValue(0, "do"), "4");
    EXPECT_EQ(DQ4410_AI_InitChan(fresh, 0, 0, 0, 0), 0);
    EXPECT_EQ(DQ4410_AO_InitChan(fresh, 0, 0.0, 5.0), 0);
}

TEST_F(UsbCard, CardWithoutAccessRightsIsFoundAndSaysWhyItCannotOpen) {
    // The bus is readable to everyone, the card's node to nobody but root.
    const std::string node = usbBus().rootDir() + usbBus().deviceNode(cards[0]);
    ASSERT_EQ(::chmod(usbBus().rootDir().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(node.c_str(), 0600), 0);
    // umockdev's own socket for the node's requests stays reachable: the
    // refusal must come from the node itself.
    const std::string requests = usbBus().rootDir() + "/ioctl" + usbBus().deviceNode(cards[0]);
    ASSERT_EQ(::chmod(requests.c_str(), 0777), 0);
    CommandResult r = runCommand({"/usr/bin/umockdev-wrapper", DQ4410_ACCESS_HELPER});
    if (::getuid() != 0) {
        // Not root: the node must belong to someone else for the open to fail.
        ASSERT_EQ(::chmod(node.c_str(), 0), 0);
        r = runCommand({"/usr/bin/umockdev-wrapper", DQ4410_ACCESS_HELPER});
    }
    ::chmod(node.c_str(), 0666);
    ::chmod(usbBus().rootDir().c_str(), 0700);
    EXPECT_NE(r.output.find("count 1 open -20001"), std::string::npos) << r.output;
    EXPECT_NE(
        r.output.find("USB card 1209:0001 at 1-1 found, but this user may not open it (permission denied)"),
        std::string::npos)
        << r.output;
    EXPECT_EQ(usbSim->stateValue(0, "sessions"), "0");
}

// Two cards on the bus plugged out of port order, two simulated cards.
class UsbAndSimulatedCards : public UsbCardTest {
protected:
    std::vector<std::string> usbPorts() const override { return {"3", "1.2"}; }
    void SetUp() override {
        UsbCardTest::SetUp();
        socketSim = std::make_unique<SimProcess>(2);  // the library's device directory
        ::setenv("DQ4410_BACKEND", "all", 1);
    }
    void TearDown() override {
        UsbCardTest::TearDown();
        socketSim.reset();
    }
    std::unique_ptr<SimProcess> socketSim;
};

TEST_F(UsbAndSimulatedCards, UsbCardsComeFirstInPortOrderThenSimulatedCards) {
    ASSERT_EQ(DeviceCount(), 4u);
    // Which card answers each index: a distinct DO mask lands on it.
    struct Where {
        SimProcess* sim;
        unsigned card;
    };
    const Where order[] = {{usbSim.get(), 1},
                           {usbSim.get(), 0},
                           {socketSim.get(), 0},
                           {socketSim.get(), 1}};
    std::vector<HANDLE> opened;
    for (unsigned i = 0; i < 4; ++i) {
        HANDLE h = Open(i);
        ASSERT_NE(h, DQ4410_INVALID_HANDLE);
        ASSERT_NE(h, nullptr);
        for (HANDLE other : opened) EXPECT_NE(h, other);
        opened.push_back(h);
        std::vector<unsigned char> lines(16, 0);
        lines[i] = 1;
        ASSERT_EQ(DQ4410_DIO_Write(h, 1, lines.data(), 16), 0);
        EXPECT_EQ(order[i].sim->stateValue(order[i].card, "do"), std::to_string(1u << i)) << "index " << i;
        EXPECT_EQ(order[i].sim->stateValue(order[i].card, "sessions"), "1") << "index " << i;
    }
    HANDLE same = DQ4410_INVALID_HANDLE;
    EXPECT_EQ(DQ4410_DeviceOpen(0, &same), 0);
    EXPECT_EQ(same, opened[0]);
    // Closing a USB card ends its session; the handle is then unknown.
    EXPECT_EQ(DQ4410_DeviceClose(opened[1]), 0);
    EXPECT_EQ(DQ4410_DeviceClose(opened[1]), DQ4410_ERR_BAD_HANDLE);
    EXPECT_TRUE(eventually([&] { return usbSim->stateValue(0, "sessions") == "0"; }));
    handles.erase(handles.begin() + 1);
    // The choice of backend restricts the list.
    ::setenv("DQ4410_BACKEND", "usb", 1);
    EXPECT_EQ(DeviceCount(), 2u);
    ::setenv("DQ4410_BACKEND", "sim", 1);
    EXPECT_EQ(DeviceCount(), 2u);
    ::setenv("DQ4410_BACKEND", "all", 1);
}

// Claims belong to the card: a program that counts only the simulated cards
// (DQ4410_BACKEND=sim) claims what is index 0 for it; another that counts
// all cards has a USB card at index 0, which is free, and finds the
// simulated card's claims held at its own index for it.
TEST_F(UsbAndSimulatedCards, ClaimsFollowTheCardWhicheverCardsAProgramCounts) {
    ::setenv("DQ4410_BACKEND", "sim", 1);
    HANDLE h = Open(0);
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 0, 0, 0), 0);
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0.0, 5.0), 0);
    auto peer = [](unsigned index) {
        return runCommand({"/usr/bin/umockdev-wrapper", "/usr/bin/env", "DQ4410_BACKEND=all",
                           DQ4410_CLAIM_PEER_PATH, std::to_string(index)})
            .output;
    };
    EXPECT_EQ(peer(0), "ai 0 ao 0\n") << "the USB card at index 0 is nobody's";
    EXPECT_EQ(peer(2), "ai -20035 ao -20053\n") << "the simulated card is this program's";
    ::setenv("DQ4410_BACKEND", "all", 1);
}

// Devices the library must leave alone or refuse.
class UsbStrangers : public UsbCardTest {
protected:
    std::vector<std::string> usbPorts() const override { return {}; }
};

TEST_F(UsbStrangers, UnlistedDeviceIsNeverOpened) {
    SimProcess sim(1, false, {}, false);
    usbsim::UsbCardSpec desc;
    desc.simDir = sim.dir();
    desc.product = 0x0002;  // not on the list
    auto card = cards.plug(desc);
    // Give the hotplug event time to arrive; the count must stay 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(DeviceCount(), 0u);
    HANDLE h = DQ4410_INVALID_HANDLE;
    EXPECT_EQ(DQ4410_DeviceOpen(0, &h), DQ4410_ERR_NO_DEVICE);
    EXPECT_EQ(h, DQ4410_INVALID_HANDLE);
    EXPECT_EQ(sim.stateValue(0, "sessions"), "0");
    EXPECT_EQ(usbBus().opens(card), 0u);
    // Listed, the same device is found and opened.
    ::setenv("DQ4410_USB_IDS", "1209:0001,1209:0002", 1);
    EXPECT_EQ(DeviceCount(), 1u);
    h = Open(0);
    EXPECT_NE(h, DQ4410_INVALID_HANDLE);
    EXPECT_EQ(usbBus().opens(card), 1u);
}

TEST_F(UsbStrangers, WrongEndpointLayoutIsRefusedWithOneLine) {
    SimProcess sim(1, false, {}, false);
    struct Layout {
        const char* why;
        std::vector<usbsim::UsbEndpoint> endpoints;
    };
    const Layout layouts[] = {
        {"IN before OUT", {{0x81}, {0x02}, {0x83}, {0x04}}},
        {"three endpoints", {{0x01}, {0x02}, {0x83}}},
        {"interrupt IN", {{0x01}, {0x02}, {0x83, 3}, {0x84}}},
    };
    for (const Layout& l : layouts) {
        usbsim::UsbCardSpec desc;
        desc.simDir = sim.dir();
        desc.endpoints = l.endpoints;
        auto card = usbBus().plug(desc);
        ASSERT_TRUE(WaitForCount(1)) << l.why;
        ::testing::internal::CaptureStderr();
        HANDLE h = DQ4410_INVALID_HANDLE;
        EXPECT_EQ(DQ4410_DeviceOpen(0, &h), DQ4410_ERR_NO_DEVICE) << l.why;
        EXPECT_EQ(DQ4410_DeviceOpen(0, &h), DQ4410_ERR_NO_DEVICE) << l.why;
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(h, DQ4410_INVALID_HANDLE);
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << l.why << ": " << said;
        EXPECT_NE(said.find("1209:0001"), std::string::npos) << said;
        EXPECT_NE(said.find("not opened"), std::string::npos) << said;
        EXPECT_EQ(sim.stateValue(0, "sessions"), "0");
        EXPECT_EQ(usbBus().opens(card), 0u);
        usbBus().unplug(card);
        ASSERT_TRUE(WaitForCount(0));
    }
}

}  // namespace
}  // namespace dq4410::test
