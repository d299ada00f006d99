// Shared pieces of the AI tests: card 0 opened on one of the card backends,
// the acquisition record and command packets as the simulated card saw them.
#pragma once

#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card_backend.h"
#include "card_fixture.h"
#include "dq4410.h"
#include "sim_fixture.h"
#include "wire/protocol.h"

namespace dq4410::test {

inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline uint32_t Divider(const std::vector<uint8_t>& r) { return wire::get32(&r[wire::acq::kDivider]); }

inline HANDLE EventHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

// True when the eventfd was signalled within ms (and consumes the signal).
inline bool EventSignalled(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    uint64_t v = 0;
    return ::read(fd, &v, sizeof v) == sizeof v && v > 0;
}

inline double SecondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Card 0 opened on `Base`'s card (a CardTest, or OpenCardFixture for a
// program that only ever runs on the socket backend).
template <class Base>
class AICardOn : public Base {
protected:
    // The 18 bytes of the record last received by the card.
    std::vector<uint8_t> Record() { return FromHex(this->sim->stateValue(0, "ai_record")); }
    uint64_t StateNumber(const std::string& key) { return std::stoull(this->sim->stateValue(0, key)); }

    // Hex of every command-pipe packet, in order.
    std::vector<std::string> CommandPackets() {
        std::vector<std::string> out;
        for (const std::string& line : this->sim->packets(0))
            if (line.rfind("0 ", 0) == 0) out.push_back(line.substr(2));
        return out;
    }
    void ClearPackets() { this->sim->simctl("clear", "0"); }

    void SetAll(const std::string& signal) {
        std::vector<std::string> args = {"set", "0"};
        for (int c = 0; c < 16; ++c) args.push_back("ai" + std::to_string(c) + "=" + signal);
        std::vector<std::string> argv = {simctlPath(), "--dir", this->sim->dir()};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(runCommand(argv).exitCode, 0);
    }

    // Every channel counting (SetAll("counter")), channels 0..last set up
    // (range 0, terminal 0) and timed on the internal clock at `rate` Hz in
    // sample mode `mode` for `samplesPerChan`:
    // ASSERT_TRUE(CounterRun(0, 20000, 1, 0)).
    ::testing::AssertionResult CounterRun(unsigned last, double rate, unsigned mode,
                                          unsigned samplesPerChan) {
        SetAll("counter");
        if (::testing::Test::HasFatalFailure())
            return ::testing::AssertionFailure() << "SetAll(\"counter\")";
        if (const int32_t rc = DQ4410_AI_InitChan(this->h, 0, last, 0, 0); rc != 0)
            return ::testing::AssertionFailure() << "DQ4410_AI_InitChan answered " << rc;
        if (const int32_t rc = DQ4410_AI_CfgTiming(this->h, 0, rate, mode, samplesPerChan); rc != 0)
            return ::testing::AssertionFailure() << "DQ4410_AI_CfgTiming answered " << rc;
        return ::testing::AssertionSuccess();
    }
};

// Card 0 on the backend of the test's parameter.
using AICard = AICardOn<CardTest>;

// The counter signal: channel c starts at c x 512 and rises by 1 each scan.
inline uint32_t Counter(unsigned channel, uint64_t scan) {
    return uint32_t((scan + channel * 512u) & 0x1FFF);
}

}  // namespace dq4410::test
