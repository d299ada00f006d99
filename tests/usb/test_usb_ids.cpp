// The card ID list: its text format and which source wins.
#include <gtest/gtest.h>

#include "platform/usb_ids.h"

namespace dq4410::platform {
namespace {

TEST(UsbIds, ParsesPairsCommentsAndSeparators) {
    struct Case {
        const char* text;
        std::vector<UsbId> ids;
        std::vector<std::string> bad;
    };
    const Case cases[] = {
        {"1234:4410", {{0x1234, 0x4410}}, {}},
        {"1234:4410,1234:4411", {{0x1234, 0x4410}, {0x1234, 0x4411}}, {}},
        {"# cards of the lab\n1234:4410  # the old one\n\nABCD:ef01\n",
         {{0x1234, 0x4410}, {0xabcd, 0xef01}},
         {}},
        {"1234:4410, 1234:4410", {{0x1234, 0x4410}}, {}},
        {"1:2", {{0x0001, 0x0002}}, {}},
        {"12345:4410,1234:,:4410,zz:0001,1234-4410",
         {},
         {"12345:4410", "1234:", ":4410", "zz:0001", "1234-4410"}},
        {"1234:4410,oops", {{0x1234, 0x4410}}, {"oops"}},
        {"", {}, {}},
        {"# nothing\n", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> bad;
        EXPECT_EQ(parseUsbIds(c.text, &bad), c.ids) << c.text;
        EXPECT_EQ(bad, c.bad) << c.text;
    }
}

TEST(UsbIds, FirstSourceWithEntriesWins) {
    const std::vector<UsbId> env = {{0x1111, 0x0001}}, file = {{0x2222, 0x0002}},
                             built = {{0x3333, 0x0003}};
    EXPECT_EQ(chooseUsbIds({"1111:0001", "2222:0002", "3333:0003"}), env);
    EXPECT_EQ(chooseUsbIds({"", "2222:0002", "3333:0003"}), file);
    EXPECT_EQ(chooseUsbIds({"", "# only a comment\n", "3333:0003"}), built);
    EXPECT_EQ(chooseUsbIds({"", "", ""}), std::vector<UsbId>{});
    // A source that says something wrong is not silently replaced by the next.
    std::vector<std::string> bad;
    EXPECT_EQ(chooseUsbIds({"typo", "2222:0002", ""}, &bad), std::vector<UsbId>{});
    EXPECT_EQ(bad, std::vector<std::string>{"typo"});
}

}  // namespace
}  // namespace dq4410::platform
