// How cards are named where they are found (wire/device_dir.h): card node
// names and paths, and USB paths with their port and their place on the bus,
// which sets the order of USB cards. The library's enumeration, the card
// service's holders and the CLI all read them through these helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/device_dir.h"

namespace dq4410::wire {
namespace {

TEST(CardNames, ACardNodeIsTheCardPrefixAndOneToNineDigits) {
    const struct {
        const char* name;
        bool isNode;
        unsigned number;
    } cases[] = {
        {"card0", true, 0},
        {"card12", true, 12},
        {"card007", true, 7},
        {"card123456789", true, 123456789},
        {"card1234567890", false, 0},  // ten digits: none of ours
        {"card", false, 0},
        {"cardx", false, 0},
        {"card1a", false, 0},
        {"card-1", false, 0},
        {"card 1", false, 0},
        {"card1.usb", false, 0},
        {"Card1", false, 0},
        {"control", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        unsigned number = 99;
        EXPECT_EQ(parseCardNodeName(c.name, &number), c.isNode) << c.name;
        EXPECT_EQ(number, c.isNode ? c.number : 99u) << c.name;
        EXPECT_EQ(parseCardNodeName(c.name), c.isNode) << c.name;
    }
}

TEST(CardNames, ACardNodePathSplitsIntoItsDirectoryAndNumber) {
    const struct {
        const char* path;
        bool isNode;
        const char* dir;
        unsigned number;
    } cases[] = {
        {"/run/dq4410/card3", true, "/run/dq4410", 3},
        {"/tmp/dq4410-remote/lab-1/card0", true, "/tmp/dq4410-remote/lab-1", 0},
        {"rel/card15", true, "rel", 15},
        {"card3", false, "", 0},  // no directory to ask
        {"/run/dq4410/card3.usb", false, "", 0},
        {"/run/card3/control", false, "", 0},
        {"/run/dq4410/", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string dir = "untouched";
        unsigned number = 99;
        EXPECT_EQ(splitCardNodePath(c.path, &dir, &number), c.isNode) << c.path;
        EXPECT_EQ(dir, c.isNode ? std::string(c.dir) : "untouched") << c.path;
        EXPECT_EQ(number, c.isNode ? c.number : 99u) << c.path;
    }
}

TEST(CardNames, AUsbPathGivesItsPortAndItsPlaceOnTheBus) {
    const struct {
        const char* path;
        bool isUsb;
        const char* port;
        std::vector<unsigned long> order;
    } cases[] = {
        {"usb:1-2.3", true, "1-2.3", {1, 2, 3}},
        {"usb:2-1", true, "2-1", {2, 1}},
        {"usb:1-10", true, "1-10", {1, 10}},
        {"usb:", true, "", {}},
        {"sim:/run/dq4410/card0", false, "", {}},
        {"/tmp/usb:1-2", false, "", {}},
        {"USB:1-2", false, "", {}},
        {"", false, "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUsbPath(c.path), c.isUsb) << c.path;
        EXPECT_EQ(usbPort(c.path), c.port) << c.path;
        EXPECT_EQ(usbBusOrder(c.path), c.order) << c.path;
    }
}

TEST(CardNames, BusOrderIsByNumberNotByText) {
    // As text "1-10" sorts before "1-9" and "10-1" before "2-1".
    EXPECT_LT(usbBusOrder("usb:1-9"), usbBusOrder("usb:1-10"));
    EXPECT_LT(usbBusOrder("usb:2-1"), usbBusOrder("usb:10-1"));
    EXPECT_LT(usbBusOrder("usb:1-2"), usbBusOrder("usb:1-2.1"));  // a hub's port after the hub
    EXPECT_LT(usbBusOrder("usb:1-2.4"), usbBusOrder("usb:1-3"));
}

}  // namespace
}  // namespace dq4410::wire
