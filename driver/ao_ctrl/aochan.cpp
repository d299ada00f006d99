/*
 * Turns volts into DAC codes and sends them to the card. ChooseRange picks a range code, which
 * indexes g_AORanges; VoltsToCodes takes the limits, offset and scale from that entry. The codes
 * then go out singly through WriteDacCode or in runs through WriteDacCodes, whose packets
 * CDacRunPackets lays out. Both hold the card's AO lock from a sample's range packet to its data
 * packet, so the channels that share the lock cannot separate the two.
 */
#include "ao_ctrl/aochan.h"

#include <array>

#include "platform/platform.h"
#include "transport/transport.h"
#include "userinc/handle.h"

namespace dq4410 {

namespace {

// The card's range (wire/protocol.h) with what the conversion adds: every
// scale is 4095 over the width, so the lower limit is code 0 and the upper
// limit code 4095; bipolar ranges are offset binary (the offset lifts the
// lower limit to 0 V).
constexpr AORangeInfo RangeInfo(unsigned code) {
    const wire::AORangeLimits& r = wire::kAORanges[code];
    // For -5..5 V the offset is 5 and the scale 4095 / 10 = 409.5, so 0 V becomes 2047.5, which
    // VoltsToCodes cuts to 2047.
    return {r.lower, r.upper, r.lower < 0 ? -r.lower : 0.0, double(wire::kAOCodeMax) / (r.upper - r.lower)};
}

// The position in the table is the range code itself, the number ChooseRange returns and the range
// packet carries, so the order must not change.
constexpr AORangeInfo kRangeInfo[kAORangeCount] = {RangeInfo(0), RangeInfo(1), RangeInfo(2),
                                                   RangeInfo(3), RangeInfo(4), RangeInfo(5)};
static_assert(kRangeInfo[0].scale == 819.0 && kRangeInfo[1].scale == 409.5 &&
                  kRangeInfo[2].scale == 4095.0 / 10.8 && kRangeInfo[3].scale == 409.5 &&
                  kRangeInfo[4].scale == 204.75 && kRangeInfo[5].scale == 4095.0 / 21.6,
              "codes per volt of each range");
static_assert(kRangeInfo[0].offset == 0.0 && kRangeInfo[2].offset == 0.0 && kRangeInfo[3].offset == 5.0 &&
                  kRangeInfo[4].offset == 10.0 && kRangeInfo[5].offset == 10.8,
              "bipolar ranges are offset binary");

}  // namespace

const AORangeInfo g_AORanges[kAORangeCount] = {kRangeInfo[0], kRangeInfo[1], kRangeInfo[2],
                                               kRangeInfo[3], kRangeInfo[4], kRangeInfo[5]};

// m_pAO points into the object itself, which is why a channel must not be copied. Range -1 means
// none has been chosen.
_AO_CHAN::_AO_CHAN() : m_pAO(&m_Writer), m_hMutex(DQ4410_INVALID_HANDLE), m_nRange(-1) {}

_AO_CHAN::~_AO_CHAN() {
    if (isValidHandle(m_hMutex)) platform::closeNamedObject(m_hMutex);
    m_hMutex = DQ4410_INVALID_HANDLE;
}

// Leaves *pnCode untouched when it refuses the limits.
int32_t ChooseRange(double dMin, double dMax, int32_t* pnCode) {
    if (dMin < -10.8) return DQ4410_ERR_AO_MIN;
    if (dMax > 10.8) return DQ4410_ERR_AO_MAX;
    // Written so that a NaN limit is refused as well.
    if (!(dMin < dMax)) return DQ4410_ERR_AO_MIN_MAX;
    int32_t code;
    // The tests go from the largest limits down, and the first match wins. -3..8 passes over the
    // 10.8 V ranges and takes code 4, because 8 is above 5 and -3 below 0. The comparisons with 10
    // and 5 are strict, so 0..10 still fits code 1.
    if ((dMax > 10 && dMin < 0) || dMin < -10) {
        code = 5;
    } else if (dMax > 10 && dMin >= 0) {
        code = 2;
    } else if ((dMax > 5 && dMin < 0) || dMin < -5) {
        code = 4;
    } else if (dMax > 5 && dMin >= 0) {
        code = 1;
    } else if (dMax >= 0 && dMin < 0) {
        code = 3;
    } else if (dMin >= 0) {
        code = 0;
    } else {
        // Wholly below zero within -5..0: only the bipolar 5 V range can
        // produce these voltages (0..5 V would clamp every sample to 0 V).
        code = 3;
    }
    *pnCode = code;
    return DQ4410_OK;
}

int32_t VoltsToCodes(int32_t nRange, const double* pVolts, uint32_t nVolts, uint32_t* pCodes,
                     uint32_t nCapacity, uint32_t* pnConverted) {
    if (nRange < 0 || nRange >= kAORangeCount) {
        if (pnConverted) *pnConverted = 0;
        return DQ4410_OK;
    }
    const AORangeInfo& r = g_AORanges[nRange];
    // Cuts the input to what pCodes can hold; a caller learns of the cut only through
    // *pnConverted.
    const uint32_t n = nVolts < nCapacity ? nVolts : nCapacity;
    for (uint32_t i = 0; i < n; ++i) {
        double v = pVolts[i];
        // NaN counts as the lower limit rather than reaching the cast.
        if (!(v >= r.lower)) v = r.lower;
        if (v > r.upper) v = r.upper;
        // In the -5..5 V range 1 V gives (1 + 5) * 409.5 = 2457. The two tests below catch a
        // product that rounding pushed past either end, as casting a negative double to an
        // unsigned type is undefined.
        double code = (v + r.offset) * r.scale;
        if (code > double(wire::kAOCodeMax)) code = double(wire::kAOCodeMax);
        if (code < 0.0) code = 0.0;
        pCodes[i] = static_cast<uint32_t>(code);
    }
    if (pnConverted) *pnConverted = n;
    return DQ4410_OK;
}

int32_t WriteDacCode(HANDLE hDevice, CLock* pAOLock, uint32_t nChannel, int32_t nRange, uint32_t nCode) {
    if (!pAOLock) return DQ4410_ERR_BAD_HANDLE;
    CLock::Holder hold(*pAOLock);
    if (!SendPacket512(hDevice, wire::kOutDacWord, DacRangeWord(nChannel, static_cast<uint32_t>(nRange)))) {
        // Without its range packet the data packet is not sent, so no code goes out under a range
        // that was not confirmed.
        return DQ4410_ERR_DEVICE;
    }
    if (!SendPacket512(hDevice, wire::kOutDacWord, DacDataWord(nChannel, nCode))) {
        return DQ4410_ERR_DEVICE;
    }
    return DQ4410_OK;
}

CDacRunPackets::CDacRunPackets(uint32_t nChannel, int32_t nRange, const uint32_t* pCodes, uint32_t nCodes)
    : m_nCodes(nCodes < kDacCodesPerRun ? nCodes : kDacCodesPerRun),
      m_range(BuildPacket512(wire::kOutDacWord, DacRangeWord(nChannel, uint32_t(nRange)))) {
    for (uint32_t i = 0; i < m_nCodes; ++i) {
        m_data[i] = BuildPacket512(wire::kOutDacWord, DacDataWord(nChannel, pCodes[i]));
        // Sample i takes entries 2i and 2i + 1. All the even entries point to the one range
        // packet, built once, and the odd ones to the sample's own data.
        m_packets[2 * i] = {m_range.data(), uint32_t(m_range.size())};
        m_packets[2 * i + 1] = {m_data[i].data(), uint32_t(m_data[i].size())};
    }
}

uint32_t WriteDacCodes(HANDLE hDevice, CLock* pAOLock, uint32_t nChannel, int32_t nRange,
                       const uint32_t* pCodes, uint32_t nCodes) {
    // Built before the lock is taken, so other channels wait only for the transfers. Codes beyond
    // kDacCodesPerRun are dropped here and not counted as failed, so callers split longer runs
    // themselves.
    const CDacRunPackets run(nChannel, nRange, pCodes, nCodes);
    if (!pAOLock) return run.codes();
    std::array<bool, 2 * kDacCodesPerRun> taken;
    {
        CLock::Holder hold(*pAOLock);
        platform::writePackets(hDevice, wire::kPipeOut, run.packets(), run.packetCount(), taken.data());
    }
    return run.failedSamples([&](uint32_t i) { return taken[i]; });
}

}  // namespace dq4410
