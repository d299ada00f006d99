// The emulated USB bus of a test program (umockdev, sim/usbsim) and the
// cards of a private dq4410-simd plugged into it. It serves the suites that
// run on every card backend (card_backend.h) and the USB backend's own
// tests alike, whichever variant of the library a program links: nothing
// here calls the library.
//
// One bus per test program: the library keeps its libusb context for the
// life of the process and follows the bus through its hotplug events. The
// bus is made before the first test and gone after the last (the tests
// close every card they open, so nothing of the library still talks to it
// by then). The functions are in dq4410_usb_bus, built where the
// emulated bus is.
#pragma once

#include <string>
#include <vector>

namespace dq4410::usbsim {
class UsbCardBus;
struct UsbCardSpec;
}  // namespace dq4410::usbsim

namespace dq4410::test {

// The vendor:product of the emulated cards (DQ4410_USB_IDS).
inline constexpr const char* kTestUsbIds = "1209:0001";

// The program's bus.
usbsim::UsbCardBus& usbBus();

// Cards of one simulator on the bus; the destructor unplugs those still in.
class BusCards {
public:
    using CardId = int;  // usbsim::UsbCardBus::CardId

    BusCards() = default;
    ~BusCards() { unplugAll(); }
    BusCards(const BusCards&) = delete;
    BusCards& operator=(const BusCards&) = delete;

    // Cards 0..N-1 of the simulator on `simDir`, card i at port path ports[i].
    void plugSimCards(const std::string& simDir, const std::vector<std::string>& ports);
    // One more device, as `desc` says.
    CardId plug(const usbsim::UsbCardSpec& desc);
    // Takes every card of this set off the bus for good.
    void unplugAll();

    CardId operator[](size_t i) const { return m_cards.at(i); }
    size_t size() const { return m_cards.size(); }

private:
    std::vector<CardId> m_cards;
};

// The main() of a program with tests on the bus. It starts the program
// again under umockdev's preload library (which lets libusb see the bus)
// unless it only lists its tests or runs those of the socket backend alone
// (a filter of one name ending in "/Socket"); there it makes the bus before
// the first test and ends it after the last.
int runTestsOnBus(int argc, char** argv);

}  // namespace dq4410::test
