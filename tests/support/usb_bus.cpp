#include "usb_bus.h"

#include <cstdio>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "usbsim/usb_card_bus.h"

namespace dq4410::test {

static_assert(std::is_same_v<BusCards::CardId, usbsim::UsbCardBus::CardId>);

namespace {

usbsim::UsbCardBus*& busSlot() {
    static usbsim::UsbCardBus* bus = nullptr;
    return bus;
}

void endUsbBus() {
    delete busSlot();
    busSlot() = nullptr;
}

// The library looks at the bus once, as it first counts cards, and follows
// it from then on: the bus must be there before the first test.
class UsbBusEnvironment : public ::testing::Environment {
public:
    void SetUp() override { usbBus(); }
    void TearDown() override { endUsbBus(); }
};

bool needsBus(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--gtest_list_tests") return false;
        const std::string filter = "--gtest_filter=";
        if (a.rfind(filter, 0) == 0) {
            const std::string f = a.substr(filter.size());
            const std::string socket = "/Socket";
            if (f.size() >= socket.size() &&
                f.compare(f.size() - socket.size(), socket.size(), socket) == 0 &&
                f.find_first_of(":-") == std::string::npos)
                return false;
        }
    }
    return true;
}

}  // namespace

usbsim::UsbCardBus& usbBus() {
    if (!busSlot()) busSlot() = new usbsim::UsbCardBus();
    return *busSlot();
}

void BusCards::plugSimCards(const std::string& simDir, const std::vector<std::string>& ports) {
    for (size_t i = 0; i < ports.size(); ++i) {
        usbsim::UsbCardSpec desc;
        desc.simDir = simDir;
        desc.simCard = unsigned(i);
        desc.ports = ports[i];
        plug(desc);
    }
}

BusCards::CardId BusCards::plug(const usbsim::UsbCardSpec& desc) {
    const CardId card = usbBus().plug(desc);
    m_cards.push_back(card);
    return card;
}

void BusCards::unplugAll() {
    for (CardId card : m_cards) usbBus().unplug(card);
    m_cards.clear();
}

int runTestsOnBus(int argc, char** argv) {
    const bool onBus = needsBus(argc, argv);
    if (onBus && !usbsim::runUnderUmockdev(argv)) {
        std::fprintf(stderr, "cannot run under umockdev-wrapper\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (onBus) ::testing::AddGlobalTestEnvironment(new UsbBusEnvironment);
    return RUN_ALL_TESTS();
}

}  // namespace dq4410::test
