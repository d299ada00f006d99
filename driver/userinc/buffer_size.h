// How the library sizes a sample buffer, and so how many scans the
// continuous engine keeps between two reads. Header-only: the engines
// allocate by it, and a program that takes a whole buffer in one read (as
// dq4410 record does) sizes its chunk by the same rule instead of a copy.
#pragma once

#include <algorithm>
#include <cstdint>

#include "wire/protocol.h"

namespace dq4410 {

// First sizing step, from the aggregate rate (samples/s over all channels).
inline uint64_t BaseBufferSize(uint32_t rate) {
    if (rate < 100) return 1000;
    if (rate < 10000) return 10000;
    if (rate < 10000000) return 100000;
    return 1000000;
}

// Elements of a buffer for rate, at least minSamples, in whole scans of
// channels elements: three times the larger of the rate's size and
// minSamples, rounded up past the next whole scan. channels > 0; whether
// such a block can exist is the allocator's question.
inline uint64_t BufferCapacity(uint32_t rate, uint64_t minSamples, uint32_t channels) {
    const uint64_t size = 3 * std::max(BaseBufferSize(rate), minSamples);
    return size + channels - (size % channels);
}

// The least elements the continuous engine asks for when timed for
// samplesPerChan scans on channels (channels > 0) at rate in all: that
// many scans and 10 samples, or, where the buffer could not hold one whole
// block above the worker's limit (many channels at a very low rate), room
// for three.
inline uint64_t AiBufferMinSamples(uint32_t rate, uint32_t samplesPerChan, uint32_t channels) {
    const uint64_t minSamples = uint64_t{samplesPerChan} * channels + 10;
    const uint64_t blockRoom = uint64_t{wire::kBlockScans + 3} * channels;
    if (3 * std::max(BaseBufferSize(rate), minSamples) + channels < blockRoom) return blockRoom;
    return minSamples;
}

// Whole scans the continuous engine's buffer holds after DQ4410_AI_CfgTiming
// of samplesPerChan at ratePerChannel on channels (channels > 0).
inline uint64_t AiBufferScans(double ratePerChannel, uint32_t samplesPerChan, uint32_t channels) {
    const uint32_t rate = static_cast<uint32_t>(channels * ratePerChannel);
    return BufferCapacity(rate, AiBufferMinSamples(rate, samplesPerChan, channels), channels) / channels;
}

}  // namespace dq4410
