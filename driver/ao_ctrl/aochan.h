// AO channel records and the per-sample pieces: range choice, volts to
// codes, and the two-packet write of one code.
#pragma once

#include <array>
#include <cstdint>

#include "ao_ctrl/singlewrite.h"
#include "dq4410.h"
#include "platform/platform.h"
#include "userinc/lock.h"
#include "wire/protocol.h"

namespace dq4410 {

inline constexpr uint32_t kAOChannels = wire::kAOChannelCount;  // channels the card has
inline constexpr uint32_t kAORecords = 6;                       // records in _DEV_NODE
inline constexpr int32_t kAORangeCount = wire::kAORangeCount;

struct AORangeInfo {
    double lower;
    double upper;
    double offset;
    double scale;  // codes per volt: 4095 / (upper - lower)
};
extern const AORangeInfo g_AORanges[kAORangeCount];

// One AO channel. m_pAO, m_hMutex and m_nRange are written by AO_InitChan on
// the caller's thread and read by the channel's exports, with no lock (the
// output thread touches only m_Writer's own members).
struct _AO_CHAN {
    CSingleWrite m_Writer;
    IBaseAO* m_pAO;
    HANDLE m_hMutex;
    int32_t m_nRange;

    _AO_CHAN();
    ~_AO_CHAN();
    _AO_CHAN(const _AO_CHAN&) = delete;
    _AO_CHAN& operator=(const _AO_CHAN&) = delete;
};

// DQ4410_OK with *pnCode set, or DQ4410_ERR_AO_MIN / DQ4410_ERR_AO_MAX /
// DQ4410_ERR_AO_MIN_MAX.
int32_t ChooseRange(double dMin, double dMax, int32_t* pnCode);

// Converts min(nVolts, nCapacity) values (clamped to the range, cut toward
// zero); *pnConverted receives the number. Unknown range: converts nothing.
int32_t VoltsToCodes(int32_t nRange, const double* pVolts, uint32_t nVolts, uint32_t* pCodes,
                     uint32_t nCapacity, uint32_t* pnConverted);

// One sample: range packet then data packet under the card's AO lock
// pAOLock (the lock of the card record hDevice belongs to). 0,
// DQ4410_ERR_BAD_HANDLE (no lock: the channel belongs to no card),
// DQ4410_ERR_DEVICE (failed transfer).
int32_t WriteDacCode(HANDLE hDevice, CLock* pAOLock, uint32_t nChannel, int32_t nRange, uint32_t nCode);

// Up to kDacCodesPerRun samples of one channel (more are cut), each the two
// packets of WriteDacCode, in order, as one run of transfers under the card's
// AO lock (platform::writePackets): the card never waits for the host between
// them, and no other channel's packet comes between the two of a sample.
// Returns how many samples failed (either packet; all of them without a
// lock).
inline constexpr uint32_t kDacCodesPerRun = 16;

// The packets of up to kDacCodesPerRun samples of one channel (more are
// cut), each the two of WriteDacCode, range word first, in order.
class CDacRunPackets {
public:
    CDacRunPackets(uint32_t nChannel, int32_t nRange, const uint32_t* pCodes, uint32_t nCodes);
    CDacRunPackets(const CDacRunPackets&) = delete;  // the packets point into it
    CDacRunPackets& operator=(const CDacRunPackets&) = delete;
    const platform::OutPacket* packets() const { return m_packets.data(); }
    uint32_t packetCount() const { return 2 * m_nCodes; }
    uint32_t codes() const { return m_nCodes; }
    // Samples of which either packet was not taken (taken(i): packet i was).
    template <class Taken>
    uint32_t failedSamples(Taken taken) const {
        uint32_t failed = 0;
        for (uint32_t i = 0; i < m_nCodes; ++i) failed += taken(2 * i) && taken(2 * i + 1) ? 0 : 1;
        return failed;
    }

private:
    uint32_t m_nCodes;
    wire::Packet512 m_range;
    std::array<wire::Packet512, kDacCodesPerRun> m_data;
    std::array<platform::OutPacket, 2 * kDacCodesPerRun> m_packets;
};

uint32_t WriteDacCodes(HANDLE hDevice, CLock* pAOLock, uint32_t nChannel, int32_t nRange,
                       const uint32_t* pCodes, uint32_t nCodes);

}  // namespace dq4410
