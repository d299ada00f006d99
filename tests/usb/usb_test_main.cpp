// main() of the USB backend's own tests: all of them are on the emulated bus.
#include "sim_fixture.h"
#include "usb_bus.h"

int main(int argc, char** argv) {
    // Before any thread starts (sim_fixture.h says why).
    dq4410::test::reserveTestVariables();
    return dq4410::test::runTestsOnBus(argc, argv);
}
