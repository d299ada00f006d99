// The block ring shared by the acquisition thread (writer) and the display
// view (reader): 32 preallocated slots of raw sample codes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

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

// Who may touch which slot of g_SampleRing. The acquisition thread fills one
// slot at a time and never one that the window is reading; the window reads
// only the newest complete slot. Small blocks come round the ring quickly
// (32 blocks of a few scans), so a slot shown while it is being refilled
// would give a picture made of two blocks. The mutex is held only for the
// bookkeeping, never across a read from the card or a conversion.
class CSlotClaims {
public:
    // Acquisition thread: the slot to fill after `previous`, the next one
    // that nobody reads and that is not the newest block; it counts as being
    // written until Publish or EndWrite.
    uint32_t BeginWrite(uint32_t previous);
    // Acquisition thread: the slot being written is complete and newest
    // (g_latestSlot := k).
    void Publish(uint32_t k);
    // Acquisition thread: the slot being written holds no new block (the
    // read failed or the run was stopped).
    void EndWrite();
    // Window: holds the newest complete slot for reading; false when there
    // is none (nothing read yet).
    bool BeginRead(uint32_t* k);
    void EndRead(uint32_t k);
    // Readers holding slot k now (for tests).
    uint32_t Readers(uint32_t k);

private:
    std::mutex m_mutex;
    std::array<uint32_t, SampleRing::kSlotCount> m_readers{};
    int64_t m_writing = -1;
    bool m_hasLatest = false;
};
extern CSlotClaims g_slotClaims;

// The window's hold on the newest block while it reads it.
class CSlotReadHold {
public:
    CSlotReadHold() { m_held = g_slotClaims.BeginRead(&m_slot); }
    ~CSlotReadHold() {
        if (m_held) g_slotClaims.EndRead(m_slot);
    }
    CSlotReadHold(const CSlotReadHold&) = delete;
    CSlotReadHold& operator=(const CSlotReadHold&) = delete;
    bool Held() const { return m_held; }
    uint32_t Slot() const { return m_slot; }

private:
    uint32_t m_slot = 0;
    bool m_held = false;
};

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
