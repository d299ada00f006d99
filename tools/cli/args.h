// Parsing of the values the commands take; each throws UsageError with a
// sentence the user can act on.
#pragma once

#include <string>

namespace dq4410cli {

struct ChannelSpan {
    unsigned first = 0;
    unsigned last = 0;
    unsigned count() const { return last - first + 1; }
};

// "3" or "0-15": consecutive channels within 0..15.
ChannelSpan ParseChannels(const std::string& text);

// Samples per second per channel: "15625", "10k", "2.5k", "1M".
double ParseRate(const std::string& text);

// AI range: "10" / "±10" / "-10:10" → 1, "5" → 0, "2.5" → 2, "0:10" → 3;
// the library's codes "r0".."r3" are accepted too.
unsigned ParseAiRange(const std::string& text);
// "-10..+10 V" for a range code.
std::string AiRangeLabel(unsigned code);

// "MIN:MAX" in volts.
void ParseVoltRange(const std::string& text, double* min, double* max);

// A 16-bit mask: decimal, 0x hex or 0b binary.
unsigned ParseMask(const std::string& text);

// Terminal configuration: "se" → 0, "diff" → 1.
unsigned ParseTerminal(const std::string& text);

}  // namespace dq4410cli
