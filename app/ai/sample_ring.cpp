#include "ai/sample_ring.h"

namespace morvik {

SampleRing g_SampleRing;
std::atomic<uint32_t> g_latestSlot{0};

BlockGeometry ComputeBlockGeometry(uint32_t firstCh, uint32_t lastCh, uint32_t perChSample) {
    BlockGeometry g;
    // Edited settings can hold last < first; such a run is refused by the
    // library, but the arithmetic must not wrap into a huge block first.
    g.channelCount = lastCh >= firstCh ? lastCh - firstCh + 1 : 1;
    g.samplesPerChannel = perChSample;
    if (static_cast<uint64_t>(perChSample) * g.channelCount >= SampleRing::kSlotSamples)
        g.samplesPerChannel = SampleRing::kSlotSamples / g.channelCount - 1;
    g.blockSamples = g.channelCount * g.samplesPerChannel;
    return g;
}

}  // namespace morvik
