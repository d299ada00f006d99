// Parsing of the values the commands take; each throws UsageError with a
// sentence the user can act on.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace dq4410cli {

// Checks of an option's text, run by the parser before it converts the
// value, so nothing CLI11 would quietly turn into 0 or wrap around ("",
// "nan", "-5" for a count) reaches a command. Their messages follow the
// option's name: "dq4410: --count '-5': ...".
// A finite number of seconds above 0.
CLI::Validator PositiveSeconds();
// A whole number, 0 or more, written in digits (no sign).
CLI::Validator WholeNumber();
// A whole number FIRST..LAST (an output channel).
CLI::Validator WholeNumberIn(unsigned first, unsigned last);
// A finite number (volts).
CLI::Validator FiniteNumber();
// A file name that is not empty.
CLI::Validator FileName();

struct ChannelSpan {
    unsigned first = 0;
    unsigned last = 0;
    unsigned count() const { return last - first + 1; }
};

// "3" or "0-15": consecutive channels within 0..15.
ChannelSpan ParseChannels(const std::string& text);

// Samples per second per channel: "15625", "10k", "2.5k", "1M".
double ParseRate(const std::string& text);

// The card's clock takes at most 250 000 samples/s over all channels and at
// least what the 32-bit divider of its 40 MHz clock reaches; throws
// UsageError naming the limit for this many channels.
void CheckRate(double rate, unsigned channels);

// A number with its thousands apart: 15625 -> "15 625", 83333.3 -> "83 333.3".
std::string GroupDigits(double value);

// External trigger of an acquisition.
enum class Trigger { None, Rising, Falling, High, Low };
// "none", "rising", "falling", "high", "low".
Trigger ParseTrigger(const std::string& text);

// AI range, a range of the card model by its volts: "10" / "±10" / "-10:10"
// → 1, "5" → 0, "2.5" → 2, "0:10" / "0-10" → 3; the library's codes "r0",
// "r1"... are accepted too.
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
