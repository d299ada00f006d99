// Sample clock and external trigger: each call edits the acquisition record
// and sends all of it again.
#include "ai_ctrl/aicfg.h"
#include "devctrl/devlist.h"
#include "devctrl/export_frame.h"
#include "transport/transport.h"

using namespace dq4410;

namespace {

using namespace dq4410::aicfg;

bool SendRecord(_DEV_NODE& node) {
    return SendCommand(node.m_hDevice, node.m_AICfg.data(), unsigned(node.m_AICfg.size()));
}

// The record exists on the card only once InitChan has built it; before that
// there is nothing meaningful to edit or send.
bool RecordBuilt(const _DEV_NODE& node) { return node.m_AICfg[kOpcode] == DQ4410_CMD_ACQ_RECORD; }

}  // namespace

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_CfgTiming(HANDLE hDevice, unsigned nClockSource,
                                                              double dSampleRate,
                                                              unsigned nSampleMode,
                                                              unsigned nSamplesPerChan) {
    return guarded([&]() -> int32_t {
        auto node = FindDevice(hDevice);
        if (!node) return -20002;
        if (!isValidHandle(node->m_hAIMutex)) return -20036;
        if (nClockSource != 0 && nClockSource != 1) return -20008;
        const uint32_t n = node->m_pAI->GetChannelCount();
        // A claim whose InitChan failed afterwards has no channels yet.
        if (n == 0 || !RecordBuilt(*node)) return -20036;
        if (!(dSampleRate > 0)) return -20026;
        if (n * dSampleRate > kMaxAggregateRate) return -20026;
        if (nSampleMode != 0 && nSampleMode != 1) return -20039;

        const double x = n * dSampleRate;
        AICfgRecord& r = node->m_AICfg;
        PutDivider(r, ClockDivider(x));
        r[kMode] &= uint8_t(~(kModeExtClockOrTrig | kModeBit2));
        if (nClockSource == 1) r[kMode] |= kModeExtClockOrTrig;
        r[kLowRate] = x <= kLowRateLimit ? 1 : 0;
        if (!SendRecord(*node)) return -20015;

        node->m_pAI = &node->m_AIThread;
        return node->m_AIThread.CfgTiming(dSampleRate, nSampleMode, nSamplesPerChan);
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_CfgDigEdgeTrig(HANDLE hDevice,
                                                                   unsigned nTrigSource,
                                                                   unsigned nTrigEdge,
                                                                   unsigned nReserved) {
    return guarded([&]() -> int32_t {
        auto node = FindDevice(hDevice);
        if (!node) return -20002;
        if (node->m_pAI->IsRunning()) return -20037;
        if (nTrigSource != 0) return -20011;
        if (nTrigEdge != 0 && nTrigEdge != 1) return -20014;
        if (!RecordBuilt(*node)) return -20036;

        AICfgRecord& r = node->m_AICfg;
        uint8_t m = r[kMode];
        m &= uint8_t(~kModeLevel);
        m &= uint8_t(~(kModeExtClockOrTrig | kModeBit2));
        m |= kModeExtClockOrTrig;
        m &= uint8_t(~(kModePolarity | kModeBit5));
        if (nTrigEdge == 1) m |= kModePolarity;
        r[kMode] = m;
        r[kAlwaysOne] = 1;
        return SendRecord(*node) ? 0 : -20015;
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_CfgDigAreaTrig(HANDLE hDevice,
                                                                   unsigned nTrigSource,
                                                                   unsigned nTrigLevel) {
    return guarded([&]() -> int32_t {
        auto node = FindDevice(hDevice);
        if (!node) return -20002;
        if (node->m_pAI->IsRunning()) return -20037;
        if (nTrigSource != 0) return -20011;
        if (nTrigLevel != 0 && nTrigLevel != 1) return -20014;
        if (!RecordBuilt(*node)) return -20036;

        AICfgRecord& r = node->m_AICfg;
        uint8_t m = uint8_t((r[kMode] | kModeLevel | kModeExtClockOrTrig) &
                            ~(kModePolarity | kModeBit5));
        if (nTrigLevel == 1) m |= kModePolarity;
        r[kMode] = m;
        r[kAlwaysOne] = 1;
        return SendRecord(*node) ? 0 : -20015;
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_DisableTrig(HANDLE hDevice) {
    return guarded([&]() -> int32_t {
        auto node = FindDevice(hDevice);
        if (!node) return -20002;
        if (!RecordBuilt(*node)) return -20036;
        node->m_AICfg[kMode] &= uint8_t(~(kModeExtClockOrTrig | kModeBit2));
        return SendRecord(*node) ? 0 : -20015;
    });
}
