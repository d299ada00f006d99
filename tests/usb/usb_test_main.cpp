// The USB tests run under umockdev's preload library, which lets libusb see
// the emulated bus: the program starts itself again under umockdev-wrapper.
#include <cstdio>

#include <gtest/gtest.h>

#include "usb_fixture.h"

int main(int argc, char** argv) {
    if (!dq4410::usbsim::runUnderUmockdev(argv)) {
        std::fprintf(stderr, "cannot run under umockdev-wrapper\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new dq4410::test::UsbBusEnvironment);
    return RUN_ALL_TESTS();
}
