// The card's output side and digital lines: four DAC channels with their
// range and data registers, the digital-output latch, and the digital inputs
// (a set mask, or looped back from the outputs), served on the status pipe.
//
// Other parts read the outputs through aoVolts() and doLine(), for example
// an input channel wired to an AO channel or the trigger line wired to a
// digital output.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "simd/card.h"
#include "wire/protocol.h"

namespace dq4410::sim {

class AoDioPart : public CardPart {
public:
    static constexpr int kAOChannels = wire::kAOChannelCount;
    static constexpr int kLines = wire::kDigitalLines;

    struct DacState {
        int range;      // range code 0..5
        uint32_t code;  // 12-bit data register
        double volts;   // what the output pin carries
    };

    explicit AoDioPart(Card& card);

    const char* name() const override { return "aodio"; }
    void onOutput(std::span<const uint8_t> packet) override;
    bool servesPipe(unsigned pipe) const override { return pipe == kPipeStatus; }
    bool read(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* got,
              const CancelToken& cancel) override;
    void addState(Json& state) const override;
    void onPlug(bool plugged) override;

    // ---- for other parts and tests -------------------------------------------
    // Volts on AO channel k (0..3; 0 V for any other k).
    double aoVolts(int k) const;
    // Level of digital output line k (0..15; low for any other k).
    bool doLine(int k) const;
    uint16_t doMask() const;
    uint16_t diMask() const;
    DacState dac(int k) const;

    // Output volts of a range code and a 12-bit code; 0 for an unknown range.
    static double codeToVolts(int range, uint32_t code);

    // `set CARD di=<mask>` (decimal or 0x hex, 16 bits) or `di=loopback`.
    std::string setDi(const std::string& value);

private:
    mutable std::mutex m_mutex;
    std::array<int, kAOChannels> m_range{};
    std::array<uint32_t, kAOChannels> m_code{};
    bool m_powered = false;
    uint16_t m_do = 0;
    uint16_t m_diMask = 0;
    bool m_diLoopback = false;
};

}  // namespace dq4410::sim
