// The input signals of the simulated card's analog inputs.
#pragma once

#include <cstdint>
#include <string>

namespace dq4410::sim {

struct AISignal {
    enum class Kind { Dc, Sine, Square, Triangle, Noise, Counter, Ao };
    Kind kind = Kind::Dc;
    double volts = 0.0;      // dc level
    double hz = 0.0;         // periodic signals
    double amplitude = 0.0;  // periodic signals, noise
    double offset = 0.0;     // periodic signals
    int aoChannel = 0;       // Ao: the output channel followed

    // Parses "dc:<volts>", "sine|square|triangle:<hz>:<amplitude>[:<offset>]",
    // "noise:<amplitude>", "counter", "ao<k>" (k 0..3). Empty on success, else
    // the reason.
    static std::string parse(const std::string& text, AISignal* out);
    std::string describe() const;

    // Volts at time t seconds for channel c and scan s (noise is a fixed
    // function of both, so a repeated read is the same). Not for Counter/Ao.
    double volts_at(double t, unsigned channel, uint64_t scan) const;
};

// The default picture: a different lively waveform on every channel.
AISignal DefaultSignal(unsigned channel);

// The code 0..8191 of a voltage in an AI range of the card model (rounded,
// clamped); 0 for a range code the card does not have.
uint16_t VoltsToCode(unsigned range, double volts);

// The counter signal: channel c starts at c x 512 and rises by 1 each scan.
inline uint16_t CounterCode(unsigned channel, uint64_t scan) {
    return static_cast<uint16_t>((scan + uint64_t{channel} * 512) & 0x1FFF);
}

}  // namespace dq4410::sim
