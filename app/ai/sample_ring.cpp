#include "ai/sample_ring.h"

namespace morvik {

SampleRing g_SampleRing;
std::atomic<uint32_t> g_latestSlot{0};
CSlotClaims g_slotClaims;

uint32_t CSlotClaims::BeginWrite(uint32_t previous) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Neither a slot being read nor the newest complete block (a read that
    // fails half-way must not spoil it); at most a few slots are read at
    // once, so a free one is always near.
    const uint32_t latest = g_latestSlot.load(std::memory_order_relaxed);
    auto busy = [&](uint32_t k) { return m_readers[k] != 0 || (m_hasLatest && k == latest); };
    uint32_t k = (previous + 1) % SampleRing::kSlotCount;
    for (uint32_t tries = 0; tries < SampleRing::kSlotCount && busy(k); ++tries)
        k = (k + 1) % SampleRing::kSlotCount;
    m_writing = k;
    return k;
}

void CSlotClaims::Publish(uint32_t k) {
    std::lock_guard<std::mutex> lock(m_mutex);
    g_latestSlot.store(k, std::memory_order_release);
    m_hasLatest = true;
    m_writing = -1;
}

void CSlotClaims::EndWrite() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writing = -1;
}

bool CSlotClaims::BeginRead(uint32_t* k) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_hasLatest) return false;
    const uint32_t latest = g_latestSlot.load(std::memory_order_acquire);
    if (int64_t(latest) == m_writing) return false;
    ++m_readers[latest];
    *k = latest;
    return true;
}

void CSlotClaims::EndRead(uint32_t k) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_readers[k % SampleRing::kSlotCount] > 0) --m_readers[k % SampleRing::kSlotCount];
}

uint32_t CSlotClaims::Readers(uint32_t k) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_readers[k % SampleRing::kSlotCount];
}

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
