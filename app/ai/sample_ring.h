// The block ring shared by the acquisition thread (writer) and the display
// view (reader): 32 preallocated slots of raw sample codes.
#pragma once

#include <atomic>
#include <cstdint>

namespace morvik {

struct SampleRing {
    static constexpr uint32_t kSlotCount = 32;
    static constexpr uint32_t kSlotSamples = 100000;

    uint32_t blocks[kSlotCount][kSlotSamples];

    uint32_t* Slot(uint32_t k) { return blocks[k % kSlotCount]; }
};

// One ring per program, in static storage: no allocation while a run goes on.
extern SampleRing g_SampleRing;
// Index of the slot holding the newest complete block; written by the
// acquisition thread after the block is complete (release), read by the view.
extern std::atomic<uint32_t> g_latestSlot;

// Block geometry of a run derived from the settings record.
struct BlockGeometry {
    uint32_t channelCount = 0;
    uint32_t samplesPerChannel = 0;
    uint32_t blockSamples = 0;
};

// channelCount = last - first + 1; a block never reaches the slot size, so a
// stored PerChSample that is too large is reduced to 100000 / channels - 1.
BlockGeometry ComputeBlockGeometry(uint32_t firstCh, uint32_t lastCh, uint32_t perChSample);

}  // namespace morvik
