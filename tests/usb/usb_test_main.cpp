// main() of the USB backend's own tests: all of them are on the emulated bus.
#include "usb_bus.h"

int main(int argc, char** argv) { return dq4410::test::runTestsOnBus(argc, argv); }
