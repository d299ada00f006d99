// The simulator programs' card options (CLI11): what dq4410-simd takes and
// dq4410-usbsim passes on; the parsing itself is server/command_line.h.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "server/command_line.h"

namespace dq4410::sim {

// What the simulated cards are: dq4410-simd takes these, dq4410-usbsim passes
// them on. Defaults stay with the caller.
struct CardOptions {
    std::string* dir;
    unsigned* cards;
    unsigned minCards, maxCards;
    bool* fast;
    uint32_t* fifoSamples;
};

// --dir DIR, --cards N, --fast, --fifo SAMPLES; a repeated option counts once,
// the last one given.
inline void addCardOptions(CLI::App& app, const CardOptions& o) {
    server::addDirOption(app, *o.dir);
    const std::string cardRange = std::to_string(o.minCards) + ".." + std::to_string(o.maxCards);
    app.add_option("--cards", *o.cards)
        ->type_name("N")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->transform(server::decimalCount(o.minCards, o.maxCards, "needs a number " + cardRange));
    app.add_flag("--fast", *o.fast);
    app.add_option("--fifo", *o.fifoSamples)
        ->type_name("SAMPLES")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->transform(server::decimalCount(1, 1ul << 28, "needs a sample count 1..268435456"));
}

}  // namespace dq4410::sim
