// Host-paced AO output (DQ4410_AO_Play) on every card backend: the values
// that reach the card, the pace they came at, the limit of the path, two
// channels at once, stops; and the card's description
// (DQ4410_GetDeviceDescription) on each way of reaching it.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "ao_test_util.h"

using namespace dq4410::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kPi = 3.14159265358979323846;

class AOPaced : public CardFixture {
protected:
    // A rate every path holds with room to spare (the emulated USB bus costs
    // a few hundred microseconds a transfer).
    double rate() const { return backend() == Backend::Socket ? 1000.0 : 200.0; }

    // The data codes that reached channel ch, in order.
    std::vector<uint32_t> codesOn(unsigned ch) {
        std::vector<uint32_t> out;
        for (const Packet& p : outPackets()) {
            const auto f = dq4410::wire::SplitDacWord(p.word());
            if (p.bytes[0] == DQ4410_OUT_DAC_WORD && f.select == DQ4410_DAC_SELECT_DATA && f.channel == ch)
                out.push_back(dq4410::wire::DacCodeOf(f.data));
        }
        return out;
    }
    std::vector<double> report(unsigned ch) {
        std::vector<double> r(DQ4410_PLAY_REPORT_SIZE, -1.0);
        EXPECT_EQ(DQ4410_AO_GetPlayReport(h, ch, r.data(), unsigned(r.size())), 0);
        return r;
    }
};

// -5..5 V (range 3): code = (v + 5) * 409.5, cut toward zero.
uint32_t code5(double v) { return uint32_t((v + 5.0) * 409.5); }

// The achieved rate runs from the first sample's deadline to the last
// sample's completion, so at any load it lies between the rate asked and
// what the worst lateness can take off it: (n - 1) / ((n - 1) / rate + worst).
void ExpectAchievedRateWithinItsLateness(const std::vector<double>& rep, double rate) {
    const double n = rep[DQ4410_PLAY_WRITTEN];
    const double achieved = rep[DQ4410_PLAY_ACHIEVED_RATE];
    ASSERT_GT(n, 1);
    EXPECT_LE(achieved, rate * (1 + 1e-6)) << "faster than asked";
    EXPECT_GE(achieved, (n - 1) / ((n - 1) / rate + rep[DQ4410_PLAY_WORST_LATE]) * (1 - 1e-6))
        << "slower than its worst lateness explains";
}

TEST_P(AOPaced, ASineReachesTheCardSampleBySampleAtItsRate) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 2, -5, 5), 0);
    // 10 Hz over 20 samples a period, two periods and a half: the run cycles
    // through the samples until the total is out.
    const double r = rate();
    const unsigned perPeriod = unsigned(r / 10), total = perPeriod * 5 / 2;
    std::vector<double> sine(perPeriod);
    for (unsigned i = 0; i < perPeriod; ++i) sine[i] = 4.0 * std::sin(2 * kPi * i / perPeriod);
    clearLog();
    const auto start = Clock::now();
    ASSERT_EQ(DQ4410_AO_Play(h, 2, unsigned(sine.size()), sine.data(), r, total), 0);
    ASSERT_EQ(DQ4410_AO_WaitDoneEvent(h, 2, 30000.0), 0);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // Paced, not as fast as the transfers go: the last sample was due at
    // (total - 1) / rate.
    EXPECT_GE(took, (total - 1) / r - 0.002);
    const std::vector<uint32_t> got = codesOn(2);
    ASSERT_EQ(got.size(), total);
    for (unsigned i = 0; i < total; ++i) ASSERT_EQ(got[i], code5(sine[i % perPeriod])) << "sample " << i;
    const auto rep = report(2);
    EXPECT_EQ(rep[DQ4410_PLAY_WRITTEN], total);
    EXPECT_EQ(rep[DQ4410_PLAY_REFUSED], 0);
    EXPECT_EQ(rep[DQ4410_PLAY_RATE], r);
    EXPECT_EQ(rep[DQ4410_PLAY_RUNNING], 0);
    ExpectAchievedRateWithinItsLateness(rep, r);
    // Every sample completes after its deadline: lateness is measured, and
    // ordered as its figures must be.
    EXPECT_GT(rep[DQ4410_PLAY_MEAN_LATE], 0);
    EXPECT_LE(rep[DQ4410_PLAY_MEAN_LATE], rep[DQ4410_PLAY_WORST_LATE]);
    EXPECT_LE(rep[DQ4410_PLAY_P99_LATE], rep[DQ4410_PLAY_WORST_LATE]);
    EXPECT_GT(rep[DQ4410_PLAY_P99_LATE], 0);
}

TEST_P(AOPaced, TwoChannelsPlayAtOnceEachAtItsOwnPace) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, -5, 5), 0);
    ASSERT_EQ(DQ4410_AO_InitChan(h, 1, -5, 5), 0);
    const double ramp[] = {-4, -2, 0, 2, 4};
    const double level[] = {1.5};
    const double r = rate();
    const unsigned n0 = unsigned(r / 4), n1 = unsigned(r / 8);
    clearLog();
    ASSERT_EQ(DQ4410_AO_Play(h, 0, 5, ramp, r, n0), 0);
    ASSERT_EQ(DQ4410_AO_Play(h, 1, 1, level, r / 2, n1), 0);
    ASSERT_EQ(DQ4410_AO_WaitDoneEvent(h, 0, 30000.0), 0);
    ASSERT_EQ(DQ4410_AO_WaitDoneEvent(h, 1, 30000.0), 0);
    const auto a = codesOn(0), b = codesOn(1);
    ASSERT_EQ(a.size(), n0);
    ASSERT_EQ(b.size(), n1);
    for (unsigned i = 0; i < n0; ++i) ASSERT_EQ(a[i], code5(ramp[i % 5])) << i;
    for (unsigned i = 0; i < n1; ++i) ASSERT_EQ(b[i], code5(1.5)) << i;
    ExpectAchievedRateWithinItsLateness(report(0), r);
    ExpectAchievedRateWithinItsLateness(report(1), r / 2);
}

TEST_P(AOPaced, ARateThePathCannotHoldIsRefusedBeforeAnythingIsSent) {
    double limit = 0;
    ASSERT_EQ(DQ4410_AO_GetPlayLimit(h, &limit), 0);
    EXPECT_EQ(limit, backend() == Backend::Socket ? 20000.0 : 4000.0);
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, -5, 5), 0);
    ASSERT_EQ(DQ4410_AO_InitChan(h, 3, -5, 5), 0);
    const double v[] = {1.0};
    clearLog();
    EXPECT_EQ(DQ4410_AO_Play(h, 0, 1, v, limit * 1.01, 10), DQ4410_ERR_FREQUENCY);
    for (double bad : {0.0, -5.0, std::nan(""), double(INFINITY)})
        EXPECT_EQ(DQ4410_AO_Play(h, 0, 1, v, bad, 10), DQ4410_ERR_FREQUENCY) << bad;
    EXPECT_TRUE(outPackets().empty());
    // The card's channels share the path: an endless run at 60 % of it
    // leaves 40 % for the others.
    ASSERT_EQ(DQ4410_AO_Play(h, 0, 1, v, limit * 0.6, 0), 0);
    EXPECT_EQ(DQ4410_AO_Play(h, 3, 1, v, limit * 0.6, 10), DQ4410_ERR_FREQUENCY);
    EXPECT_EQ(DQ4410_AO_Play(h, 0, 1, v, 10, 10), DQ4410_ERR_AO_RUNNING);
    // Running comes before the rate: a channel that plays says so.
    EXPECT_EQ(DQ4410_AO_Play(h, 0, 1, v, limit, 10), DQ4410_ERR_AO_RUNNING);
    ASSERT_EQ(DQ4410_AO_Stop(h, 0, 0), 0);
    EXPECT_EQ(DQ4410_AO_Play(h, 3, 1, v, limit * 0.6, 1), 0);
    EXPECT_EQ(DQ4410_AO_WaitDoneEvent(h, 3, 5000.0), 0);
}

TEST_P(AOPaced, AnEndlessRunEndsAtTheStopAndFreesTheChannel) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 1, 0, 5), 0);
    const double v[] = {1.0, 2.0};
    // One sample a second: the stop must not wait for the next deadline.
    ASSERT_EQ(DQ4410_AO_Play(h, 1, 2, v, 1.0, 0), 0);
    const auto due = Clock::now() + std::chrono::seconds(5);
    while (report(1)[DQ4410_PLAY_WRITTEN] < 1 && Clock::now() < due)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(DQ4410_AO_InitChan(h, 1, 0, 5), DQ4410_ERR_AO_RUNNING);
    EXPECT_EQ(report(1)[DQ4410_PLAY_RUNNING], 1);
    const auto start = Clock::now();
    ASSERT_EQ(DQ4410_AO_Stop(h, 1, 0), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    const auto rep = report(1);
    EXPECT_EQ(rep[DQ4410_PLAY_RUNNING], 0);
    EXPECT_EQ(rep[DQ4410_PLAY_WRITTEN], 1);  // the one due at the start
    // The channel writes as before, unpaced.
    const double one = 3.0;
    EXPECT_EQ(DQ4410_AO_Write(h, 1, 1, 1, &one, 0, 5.0), 0);
}

TEST_P(AOPaced, ChecksComeInTheirOrder) {
    const double v[] = {1.0, std::nan("")};
    double r[DQ4410_PLAY_REPORT_SIZE];
    HANDLE bad = reinterpret_cast<HANDLE>(intptr_t(4242));
    EXPECT_EQ(DQ4410_AO_Play(bad, 4, 1, v, 100, 1), DQ4410_ERR_CHANNEL);
    EXPECT_EQ(DQ4410_AO_Play(bad, 0, 1, v, 100, 1), DQ4410_ERR_BAD_HANDLE);
    EXPECT_EQ(DQ4410_AO_Play(h, 0, 1, v, 100, 1), DQ4410_ERR_AO_NOT_INITIALISED);
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0);
    EXPECT_EQ(DQ4410_AO_Play(h, 0, 0, v, 100, 1), DQ4410_ERR_OUT_OF_RANGE);
    EXPECT_EQ(DQ4410_AO_Play(h, 0, 1, nullptr, 100, 1), DQ4410_ERR_NULL_POINTER);
    EXPECT_EQ(DQ4410_AO_Play(h, 0, 2, v, 100, 1), DQ4410_ERR_OUT_OF_RANGE);
    EXPECT_EQ(DQ4410_AO_GetPlayReport(h, 4, r, 8), DQ4410_ERR_CHANNEL);
    EXPECT_EQ(DQ4410_AO_GetPlayReport(h, 0, nullptr, 8), DQ4410_ERR_NULL_POINTER);
    EXPECT_EQ(DQ4410_AO_GetPlayReport(bad, 0, r, 8), DQ4410_ERR_BAD_HANDLE);
    EXPECT_EQ(DQ4410_AO_GetPlayLimit(h, nullptr), DQ4410_ERR_NULL_POINTER);
    EXPECT_EQ(DQ4410_AO_GetPlayLimit(bad, r), DQ4410_ERR_BAD_HANDLE);
    // A short report takes what fits.
    r[1] = -7;
    EXPECT_EQ(DQ4410_AO_GetPlayReport(h, 0, r, 1), 0);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], -7);
}

TEST_P(AOPaced, ClosingTheCardEndsAnEndlessRun) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0);
    const double v[] = {1.0};
    ASSERT_EQ(DQ4410_AO_Play(h, 0, 1, v, rate(), 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    ASSERT_EQ(DQ4410_DeviceClose(h), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    h = DQ4410_INVALID_HANDLE;
    // Nothing goes out for the closed card afterwards.
    const auto before = packetsSeen();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(packetsSeen(), before);
}

DQ4410_CARD_TESTS(AOPaced, kAnyBackend);

// A card that refuses the samples: the run goes on to its end, and the
// report counts every refused sample.
class AOPacedFaults : public AOPaced {};

TEST_P(AOPacedFaults, RefusedSamplesAreCountedAndTheRunEnds) {
    ASSERT_EQ(DQ4410_AO_InitChan(h, 0, 0, 5), 0);
    const double v[] = {1.0, 2.0};
    sim->simctl("fault", "0", "1", "fail");
    ASSERT_EQ(DQ4410_AO_Play(h, 0, 2, v, rate(), 20), 0);
    ASSERT_EQ(DQ4410_AO_WaitDoneEvent(h, 0, 30000.0), 0);
    sim->simctl("fault", "0", "1", "none");
    const auto rep = report(0);
    EXPECT_EQ(rep[DQ4410_PLAY_WRITTEN], 20);
    EXPECT_EQ(rep[DQ4410_PLAY_REFUSED], 20);
}

DQ4410_CARD_TESTS(AOPacedFaults, kFailingPipes);

// ---- the card's description -------------------------------------------------

class CardDescription : public CardTest {
protected:
    std::map<std::string, std::string> describe(unsigned index) {
        unsigned need = 0;
        EXPECT_EQ(DQ4410_GetDeviceDescription(index, nullptr, 0, &need), DQ4410_ERR_BUFFER_TOO_SMALL);
        std::vector<char> text(need);
        EXPECT_EQ(DQ4410_GetDeviceDescription(index, text.data(), need, &need), 0);
        EXPECT_EQ(text.size(), need);
        std::map<std::string, std::string> out;
        std::istringstream in(std::string(text.data()));
        std::string line;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            EXPECT_NE(eq, std::string::npos) << line;
            out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }
    static std::string myself() {
        std::ifstream comm("/proc/self/comm");
        std::string name;
        std::getline(comm, name);
        return std::to_string(::getpid()) + " " + name;
    }
};

TEST_P(CardDescription, SaysHowTheCardIsReachedAndWhoHoldsItsClaims) {
    auto d = describe(0);
    const std::regex usbPath("usb:[0-9]+-1");
    switch (backend()) {
    case Backend::Socket:
        EXPECT_EQ(d["backend"], "sim");
        EXPECT_EQ(d["served"], "no");
        EXPECT_EQ(d["node"], sim->dir() + "/card0");
        EXPECT_EQ(d.count("usb"), 0u);
        EXPECT_EQ(d["paced_ao_limit"], "20000");
        EXPECT_EQ(d["host_buffer_samples"], "0");
        break;
    case Backend::Usb:
        EXPECT_EQ(d["backend"], "usb");
        EXPECT_EQ(d["served"], "no");
        EXPECT_TRUE(std::regex_match(d["usb"], usbPath)) << d["usb"];
        EXPECT_EQ(d.count("node"), 0u);
        EXPECT_EQ(d["identity"], d["usb"]);
        EXPECT_EQ(d["paced_ao_limit"], "4000");
        break;
    case Backend::Service:
        EXPECT_EQ(d["backend"], "usb");
        EXPECT_EQ(d["served"], "yes");
        EXPECT_TRUE(std::regex_match(d["usb"], usbPath)) << d["usb"];
        EXPECT_NE(d["node"].find("/card"), std::string::npos) << d["node"];
        EXPECT_NE(d["host_buffer_samples"], "0");
        EXPECT_EQ(d["paced_ao_limit"], "4000");
        break;
    }
    EXPECT_EQ(d["fifo_samples"], "65536");
    for (const char* key : {"ai", "ao0", "ao1", "ao2", "ao3"}) EXPECT_EQ(d[key], "") << key;
    // Claims this process takes are named, with its id and name.
    ASSERT_EQ(DQ4410_AO_InitChan(h, 1, 0, 5), 0);
    ASSERT_EQ(DQ4410_AI_InitChan(h, 0, 1, DQ4410_AI_RANGE_10V, 0), 0);
    d = describe(0);
    EXPECT_EQ(d["ai"], myself());
    EXPECT_EQ(d["ao1"], myself());
    EXPECT_EQ(d["ao0"], "");
    // Card 1 is another card, with its own claims.
    auto other = describe(1);
    EXPECT_NE(other["identity"], d["identity"]);
    EXPECT_EQ(other["ai"], "");
    ASSERT_EQ(DQ4410_DeviceClose(h), 0);
    h = DQ4410_INVALID_HANDLE;
    EXPECT_EQ(describe(0)["ai"], "");
}

TEST_P(CardDescription, RefusesWhatItCannotFill) {
    unsigned need = 7;
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(DQ4410_GetDeviceDescription(0, small, 4, nullptr), DQ4410_ERR_NULL_POINTER);
    EXPECT_EQ(DQ4410_GetDeviceDescription(0, nullptr, 4, &need), DQ4410_ERR_NULL_POINTER);
    EXPECT_EQ(DQ4410_GetDeviceDescription(0, small, 4, &need), DQ4410_ERR_BUFFER_TOO_SMALL);
    EXPECT_GT(need, 4u);
    EXPECT_EQ(small[0], 'x');  // nothing written
    EXPECT_EQ(DQ4410_GetDeviceDescription(2, small, 4, &need), DQ4410_ERR_NO_DEVICE);
    EXPECT_EQ(need, 0u);
}

DQ4410_CARD_TESTS(CardDescription, kAnyBackend);

}  // namespace
