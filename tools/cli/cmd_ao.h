// The paced form of `dq4410 ao`: a wave or a file of volts at a set rate.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace dq4410cli {

struct PacedAoOptions {
    std::string wave;  // sine:FREQ:AMP[:OFFSET], square:..., ramp:...
    std::string file;  // volts, one row per sample
    std::string rate;
    unsigned repeat = 0;  // periods of a wave, passes of a file; 0: until stopped
    double seconds = 0;   // 0: until stopped
    bool given() const;   // --wave or --file
};

void AddPacedAoOptions(CLI::App* ao, PacedAoOptions& o);
int RunPacedAo(unsigned device, unsigned channel, const std::string& range, const PacedAoOptions& o);

}  // namespace dq4410cli
