// The card as data: its AI ranges, its AO ranges, and one record of the
// facts every program needs (channels, clock, rates, FIFO, digital lines).
// The library, the simulated card, Morvik, the command-line tool and the
// recording formats all read them from here; the Python package keeps a copy
// that its tests check against `card_constants`, which prints this file.
//
// A new AI range is one row of kAIRanges (plus the translated texts that
// name it, and a row in the tests that list the table's users).
// Header-only, no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dq4410.h"

namespace dq4410::wire {

// ---- AI ranges ----------------------------------------------------------------
// The 13-bit codes 0..8191 span lower..upper: code 0 is the bottom, code 8191
// the top, a step is the span / 8191. A range from 0 V converts with one
// product (code x upper / 8191); any other with code x span / 8191 + lower.

inline constexpr uint32_t kAICodeMax = 8191;

struct AIRange {
    uint32_t code;            // the range argument of the AI calls, the recording header's range code
    uint16_t rangeBits;       // the range bits of the front-end word
    double lower, upper;      // volts
    const char* label;        // recordings, exports and the command-line tool: "-5..+5 V"
    const char* morvikLabel;  // Morvik's settings, dialog and replay: "-5V ~ +5V"
    const char* shortLabel;   // the Python package: "±5V"
};

inline constexpr std::array<AIRange, 4> kAIRanges = {{
    {DQ4410_AI_RANGE_5V, 0x0800, -5.0, 5.0, "-5..+5 V", "-5V ~ +5V", "±5V"},
    {DQ4410_AI_RANGE_10V, 0x0000, -10.0, 10.0, "-10..+10 V", "-10V ~ +10V", "±10V"},
    {DQ4410_AI_RANGE_2V5, 0x1000, -2.5, 2.5, "-2.5..+2.5 V", "-2.5V ~ +2.5V", "±2.5V"},
    {DQ4410_AI_RANGE_0_10V, 0x1800, 0.0, 10.0, "0..+10 V", "0V ~ +10V", "0-10V"},
}};
inline constexpr unsigned kAIRangeCount = unsigned(kAIRanges.size());

// The row of range code `code`; null for a code the card does not have.
constexpr const AIRange* FindAIRange(uint32_t code) {
    for (const AIRange& r : kAIRanges)
        if (r.code == code) return &r;
    return nullptr;
}

// Every code is its row's index, so a code below kAIRangeCount has a row.
constexpr bool CodesAreIndices() {
    for (unsigned i = 0; i < kAIRangeCount; ++i)
        if (kAIRanges[i].code != i) return false;
    return true;
}
static_assert(CodesAreIndices(), "AI range codes run 0, 1, 2... in table order");

constexpr double Span(const AIRange& r) { return r.upper - r.lower; }
constexpr bool StartsAtZero(const AIRange& r) { return r.lower == 0.0; }

// ---- AO ranges ------------------------------------------------------------------
// By the range code a DAC range word carries: the 12-bit codes 0..4095 span
// lower..upper (bipolar ranges offset binary).

inline constexpr uint32_t kAOCodeMax = 4095;
struct AORangeLimits {
    double lower, upper;
};
inline constexpr std::array<AORangeLimits, 6> kAORanges = {{
    {0.0, 5.0},
    {0.0, 10.0},
    {0.0, 10.8},
    {-5.0, 5.0},
    {-10.0, 10.0},
    {-10.8, 10.8},
}};
inline constexpr unsigned kAORangeCount = unsigned(kAORanges.size());

// ---- the card ------------------------------------------------------------------------

struct CardModel {
    const char* model;
    unsigned aiChannels;      // channels 0..aiChannels-1
    unsigned aiCodeBits;      // the low bits of a sample word that are its code
    double baseClock;         // Hz: the sample clock is this divided by the record's divider
    double maxAggregateRate;  // samples/s over all channels together
    uint32_t fifoSamples;     // the card's sample FIFO
    std::span<const AIRange> aiRanges;
    unsigned aoChannels;
    unsigned aoCodeBits;
    std::span<const AORangeLimits> aoRanges;
    unsigned digitalInputs, digitalOutputs;
};

inline constexpr CardModel kCard = {
    "DQ4410",  // model
    16,        // aiChannels
    13,        // aiCodeBits
    40000000.0, 250000.0,
    65536,  // fifoSamples
    kAIRanges,
    4,   // aoChannels
    12,  // aoCodeBits
    kAORanges,
    16,  // digitalInputs
    16,  // digitalOutputs
};

static_assert((1u << kCard.aiCodeBits) - 1 == kAICodeMax);
static_assert((1u << kCard.aoCodeBits) - 1 == kAOCodeMax);

}  // namespace dq4410::wire
