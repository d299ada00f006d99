// One GoogleTest fixture for the library's exports on every way a program
// reaches a card. Whichever the way, the card is a card of a private
// dq4410-simd (`sim`): dq4410-simctl sets its signals, faults, plugs and
// reads its state and packet log the same way on all of them.
//
//   Socket   the library's socket backend on the simulator's own directory.
//   Usb      the simulator's cards on an emulated USB bus (umockdev): the
//            library's in-process libusb backend drives them as real cards.
//   Service  the card service dq4410d owns the emulated USB cards; this
//            program reaches them only through the service's directory.
//
// A suite is a value-parameterised fixture derived from CardTest, its tests
// TEST_P, and it says on which backends it runs by what it needs of them:
//
//   class DIO : public CardTest {};
//   TEST_P(DIO, ...) { ... h ... sim->simctl("set", "0", "di=5") ... }
//   DQ4410_CARD_TESTS(DIO, kAnyBackend);
//
//   class DIOFaults : public DIO {};           // needs failing transfers
//   DQ4410_CARD_TESTS(DIOFaults, kFailingPipes);
//
// A suite that fails on a backend for a fault of that backend not yet
// mended names it, with the reason in a comment beside it:
//   DQ4410_CARD_TESTS(AIContinuousStalledStop, kAnyBackend, {Backend::Usb});
//
// The tests are named Card/DIO.Name/Socket, .../Usb, .../Service. Tests of
// the Service backend run with no other test beside them (CTest RUN_SERIAL:
// three processes stream through an emulated bus).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dq4410.h"
#include "sim_fixture.h"

namespace dq4410::test {

enum class Backend { Socket, Usb, Service };

// What a test may need of the way it reaches the card. A backend has a
// capability when the test's view of the card through it is the one the
// capability names.
enum Capability : unsigned {
    kAnyBackend = 0,
    // The packet log holds what this program sent and nothing else: no
    // other host (the card service) sends packets of its own.
    kOwnPackets = 1u << 0,
    // `fault PIPE fail` makes this program's transfers on PIPE fail.
    kFailingPipes = 1u << 1,
    // `fault PIPE stall` holds this program's transfers on PIPE until it
    // gives up on them.
    kStallablePipes = 1u << 2,
    // No host stands between this program and the card: a transfer it gave
    // up on never reaches the card later, and the card's `sessions` and
    // `running` follow this program alone.
    kDirectCard = 1u << 6,
    // Another process may open the card while this one holds it open.
    kSharedCard = 1u << 3,
    // `unplug` / `plug` take the card away from this program and bring it
    // back as a new device.
    kUnplug = 1u << 4,
    // The samples come to this program from the card's FIFO alone: no
    // buffer of another host lies between (overflow and pacing tests).
    kCardFifoOnly = 1u << 5,
    // Samples leave the card only for the transfer the library's worker
    // waits on (and the one it asked ahead): the card's `samples_sent` counts
    // what the library took. The USB backend keeps four transfers queued.
    kSamplesOnDemand = 1u << 7,
    // The test may replace `sim` with a simulator of its own, and the
    // library finds that one's cards on its directory.
    kOwnSimulator = 1u << 8,
};

const char* backendName(Backend b);
// The backends this build can run that have every capability in `needs`,
// but for those in `except` (a test that fails there for a fault not yet
// mended: say why beside it).
std::vector<Backend> backendsWith(unsigned needs, std::vector<Backend> except = {});
unsigned capabilities(Backend b);

struct BackendName {
    std::string operator()(const ::testing::TestParamInfo<Backend>& info) const {
        return backendName(info.param);
    }
};

class ServiceProcess;

class CardTest : public ::testing::TestWithParam<Backend> {
protected:
    CardTest();
    ~CardTest() override;

    virtual unsigned simCards() const { return 2; }
    virtual bool simFast() const { return false; }
    virtual std::vector<std::string> simExtraArgs() const { return {}; }

    // Starts the card(s) behind the test's backend and opens card 0 as `h`.
    void SetUp() override;
    void TearDown() override;

    Backend backend() const { return GetParam(); }
    bool has(unsigned caps) const { return (capabilities(backend()) & caps) == caps; }
    // Waits until the library counts n cards (the USB bus announces them
    // through hotplug events).
    bool waitForCount(unsigned n);
    // Threads of this program claiming at once share the claim: four
    // threads call claim(h) together and each must answer 0; then the card
    // is closed, which must free the claim, and opened again as `h`. Forty
    // rounds.
    void claimFromThreadsAtOnce(const std::function<int32_t(HANDLE)>& claim);

    std::unique_ptr<SimProcess> sim;  // the simulated cards behind the backend
    HANDLE h = DQ4410_INVALID_HANDLE;

private:
    void plugCards();

    struct BusPlugs;
    std::unique_ptr<BusPlugs> m_busCards;
    std::unique_ptr<ServiceProcess> m_service;
};

}  // namespace dq4410::test

// Runs the test suite `Suite` (a CardTest) on every backend that has the
// capabilities `needs`: DQ4410_CARD_TESTS(Suite, needs [, {excepted backends}]).
#define DQ4410_CARD_TESTS(Suite, ...)                                                                     \
    GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Suite);                                                 \
    INSTANTIATE_TEST_SUITE_P(Card, Suite, ::testing::ValuesIn(::dq4410::test::backendsWith(__VA_ARGS__)), \
                             ::dq4410::test::BackendName())
