// main() of the programs whose suites run on every card backend. Tests of
// the USB and service backends need the emulated bus (usb_bus.h).
#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "usb_bus.h"

int main(int argc, char** argv) {
    // Before any thread starts (sim_fixture.h says why).
    dq4410::test::reserveTestVariables();
#if DQ4410_TEST_USB
    return dq4410::test::runTestsOnBus(argc, argv);
#else
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
#endif
}
