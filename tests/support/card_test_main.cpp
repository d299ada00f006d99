// main() of the programs whose suites run on every card backend. Tests of
// the USB and service backends need umockdev's preload library, so the
// program starts itself again under umockdev-wrapper, unless it only lists
// its tests or runs those of the socket backend alone.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "card_backend.h"

#if DQ4410_TEST_USB
#include "usbsim/usb_card_bus.h"
#endif

namespace dq4410::test {
void endCardBus();
}

namespace {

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

class CardBusEnvironment : public ::testing::Environment {
public:
    void TearDown() override { dq4410::test::endCardBus(); }
};

}  // namespace

int main(int argc, char** argv) {
#if DQ4410_TEST_USB
    if (needsBus(argc, argv) && !dq4410::usbsim::runUnderUmockdev(argv)) {
        std::fprintf(stderr, "cannot run under umockdev-wrapper\n");
        return 1;
    }
#else
    (void)needsBus;
#endif
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new CardBusEnvironment);
    return RUN_ALL_TESTS();
}
