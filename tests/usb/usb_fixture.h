// Test support for cards on the (emulated) USB bus (usb_bus.h).
//
// The cards behind the bus are those of a private dq4410-simd that the
// library does not see as simulated cards (its directory is not the
// library's device directory), so every transfer of these tests goes through
// libusb, umockdev's usbfs emulation and the bridge to the card model.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dq4410.h"
#include "sim_fixture.h"
#include "usb_bus.h"
#include "usbsim/usb_card_bus.h"

namespace dq4410::test {

inline unsigned DeviceCount() {
    unsigned n = 0;
    EXPECT_EQ(DQ4410_GetDeviceCount(&n), 0);
    return n;
}

// Cards 0..N-1 of a private simulator, each plugged into the bus at the given
// port paths; the library sees only USB cards unless a test says otherwise.
class UsbCardTest : public ::testing::Test {
protected:
    virtual std::vector<std::string> usbPorts() const { return {"1"}; }
    virtual bool simFast() const { return false; }

    void SetUp() override {
        ::setenv("DQ4410_USB_IDS", kTestUsbIds, 1);
        ::setenv("DQ4410_BACKEND", "usb", 1);
        usbSim = std::make_unique<SimProcess>(unsigned(usbPorts().size()), simFast(),
                                              std::vector<std::string>{}, false);
        // Named objects (AI and AO claims) private to this test.
        ::setenv("DQ4410_LOCK_DIR", (usbSim->dir() + "/locks").c_str(), 1);
        cards.plugSimCards(usbSim->dir(), usbPorts());
        ASSERT_TRUE(WaitForCount(unsigned(cards.size())));
    }
    void TearDown() override {
        for (HANDLE& h : handles) {
            if (h != DQ4410_INVALID_HANDLE) DQ4410_DeviceClose(h);
        }
        cards.unplugAll();
        usbSim.reset();
    }

    // The bus announces devices through hotplug events: wait until the
    // library's enumeration has caught up.
    bool WaitForCount(unsigned n) {
        return eventually([&] { return DeviceCount() == n; });
    }

    HANDLE Open(unsigned index) {
        HANDLE h = DQ4410_INVALID_HANDLE;
        EXPECT_EQ(DQ4410_DeviceOpen(index, &h), 0);
        handles.push_back(h);
        return h;
    }

    std::unique_ptr<SimProcess> usbSim;
    BusCards cards;
    std::vector<HANDLE> handles;
};

}  // namespace dq4410::test
