// Emulated USB cards: a umockdev test bed whose USB device nodes answer the
// usbfs requests libusb makes (claim, submit / reap / discard URB, set
// interface, reset, ...) by passing every transfer to a card of dq4410-simd.
// A program that runs under umockdev's preload library (umockdev-wrapper)
// then drives the card through libusb's real Linux code, as it would a card
// on the bus.
//
//   UsbCardBus bus;                                   // sets $UMOCKDEV_DIR
//   auto card = bus.plug({simDir, 0, {0x1209, 0x0001}, "2"});
//   ... the library finds it at usb:1-2 ...
//   bus.unplug(card);
//
// Unplugging a card on the simulator (`dq4410-simctl unplug N`) unplugs its
// USB device too; plugging it back brings it back at a new address.
//
// The device node is a FIFO kept full while no URB waits to be reaped and
// given room when one does: libusb polls the node for writability, exactly as
// it polls a usbfs node, so its event thread sleeps between completions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dq4410::usbsim {

struct UsbEndpoint {
    uint8_t address;         // bit 7: IN
    uint8_t attributes = 2;  // 2: bulk, 3: interrupt
};

// The card's interface 0: bulk OUT, OUT, IN, IN, at addresses that differ
// from the pipe numbers (the library must go by descriptor order).
std::vector<UsbEndpoint> cardEndpoints();

struct UsbCardSpec {
    std::string simDir;        // the simulator's device directory
    unsigned simCard = 0;      // its card behind this USB device
    uint16_t vendor = 0x1209;  // pid.codes test ID; real cards use their own
    uint16_t product = 0x0001;
    std::string ports = "1";  // port path on bus 1, e.g. "2" or "1.3"
    std::vector<UsbEndpoint> endpoints = cardEndpoints();
};

class UsbCardBus {
public:
    // Builds the test bed and points this process (and the programs it
    // starts) at it through $UMOCKDEV_DIR.
    UsbCardBus();
    ~UsbCardBus();
    UsbCardBus(const UsbCardBus&) = delete;
    UsbCardBus& operator=(const UsbCardBus&) = delete;

    using CardId = int;
    // Adds the device; it follows its simulated card's plug state from then on.
    CardId plug(const UsbCardSpec& desc);
    // Removes it for good: transfers in flight fail with "no device".
    void unplug(CardId card);
    // Whether the device is on the bus now.
    bool present(CardId card) const;
    // How many times a program opened the card's device node and spoke to it.
    unsigned opens(CardId card) const;

    std::string rootDir() const;
    // The card's device node now (/dev/bus/usb/001/NNN), empty while unplugged;
    // the file behind it is rootDir() + deviceNode().
    std::string deviceNode(CardId card) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Runs this program again under umockdev's preload library unless it already
// runs under it; returns only when it does (or on failure, false).
bool runUnderUmockdev(char** argv);
// The preload library's name, for $LD_PRELOAD of programs started by hand.
const char* umockdevPreload();

}  // namespace dq4410::usbsim
