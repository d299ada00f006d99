// Sample clock and external trigger: each call edits the acquisition record
// and sends all of it again.
#include <cmath>

#include "ai_ctrl/aicfg.h"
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

// The checks of both trigger calls, in their order: not while running, the
// one trigger source, a polarity (edge or level) of 0 or 1, a record to edit.
int32_t CheckTrigger(_DEV_NODE& node, unsigned nTrigSource, unsigned nPolarity) {
    if (node.m_pAI->IsRunning()) return DQ4410_ERR_AI_RUNNING;
    if (nTrigSource != 0) return DQ4410_ERR_TRIG_SOURCE;
    if (nPolarity != 0 && nPolarity != 1) return DQ4410_ERR_TRIG_EDGE_SETTING;
    if (!RecordBuilt(node)) return DQ4410_ERR_AI_NOT_INITIALISED;
    return DQ4410_OK;
}

// Stores the trigger's mode byte and sends the record.
int32_t SendTriggerMode(_DEV_NODE& node, uint8_t mode) {
    node.m_AICfg[kMode] = mode;
    node.m_AICfg[kAlwaysOne] = 1;
    return SendRecord(node) ? DQ4410_OK : DQ4410_ERR_DEVICE;
}

}  // namespace

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_CfgTiming(HANDLE hDevice, unsigned nClockSource,
                                                              double dSampleRate, unsigned nSampleMode,
                                                              unsigned nSamplesPerChan) {
    return onCard(hDevice, [&](_DEV_NODE& node) -> int32_t {
        if (!isValidHandle(node.m_hAIMutex)) return DQ4410_ERR_AI_NOT_INITIALISED;
        if (nClockSource != 0 && nClockSource != 1) return DQ4410_ERR_CLOCK_SOURCE;
        const uint32_t n = node.m_pAI->GetChannelCount();
        // A claim whose InitChan failed afterwards has no channels yet.
        if (n == 0 || !RecordBuilt(node)) return DQ4410_ERR_AI_NOT_INITIALISED;
        if (!(dSampleRate > 0)) return DQ4410_ERR_FREQUENCY;
        if (n * dSampleRate > kMaxAggregateRate) return DQ4410_ERR_FREQUENCY;
        // Slower than the 32-bit divider can count: it would wrap to a fast clock.
        if (std::trunc(kBaseClock / (n * dSampleRate)) > kMaxDivider) return DQ4410_ERR_FREQUENCY;
        if (nSampleMode != 0 && nSampleMode != 1) return DQ4410_ERR_AI_SAMPLE_MODE;

        // The record changes, and goes to the card, only when no run is using
        // the clock: a running engine answers DQ4410_ERR_AI_RUNNING first.
        return node.m_AIThread.Configure(dSampleRate, nSampleMode, nSamplesPerChan, [&]() -> int32_t {
            const double x = n * dSampleRate;
            AICfgRecord& r = node.m_AICfg;
            PutDivider(r, ClockDivider(x));
            r[kMode] &= uint8_t(~(kModeExtClockOrTrig | kModeBit2));
            if (nClockSource == 1) r[kMode] |= kModeExtClockOrTrig;
            r[kLowRate] = x <= kLowRateLimit ? 1 : 0;
            node.m_nClockSource = nClockSource;
            if (!SendRecord(node)) return DQ4410_ERR_DEVICE;
            node.m_pAI = &node.m_AIThread;
            return DQ4410_OK;
        });
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_CfgDigEdgeTrig(HANDLE hDevice, unsigned nTrigSource,
                                                                   unsigned nTrigEdge, unsigned nReserved) {
    return onCard(hDevice, [&](_DEV_NODE& node) -> int32_t {
        if (const int32_t code = CheckTrigger(node, nTrigSource, nTrigEdge); code != DQ4410_OK) {
            return code;
        }
        uint8_t m = node.m_AICfg[kMode];
        m &= uint8_t(~kModeLevel);
        m &= uint8_t(~(kModeExtClockOrTrig | kModeBit2));
        m |= kModeExtClockOrTrig;
        m &= uint8_t(~(kModePolarity | kModeBit5));
        if (nTrigEdge == 1) m |= kModePolarity;
        return SendTriggerMode(node, m);
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_CfgDigAreaTrig(HANDLE hDevice, unsigned nTrigSource,
                                                                   unsigned nTrigLevel) {
    return onCard(hDevice, [&](_DEV_NODE& node) -> int32_t {
        if (const int32_t code = CheckTrigger(node, nTrigSource, nTrigLevel); code != DQ4410_OK) {
            return code;
        }
        uint8_t m = uint8_t((node.m_AICfg[kMode] | kModeLevel | kModeExtClockOrTrig) &
                            ~(kModePolarity | kModeBit5));
        if (nTrigLevel == 1) m |= kModePolarity;
        return SendTriggerMode(node, m);
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_DisableTrig(HANDLE hDevice) {
    return onCard(hDevice, [&](_DEV_NODE& node) -> int32_t {
        if (!RecordBuilt(node)) return DQ4410_ERR_AI_NOT_INITIALISED;
        node.m_AICfg[kMode] &= uint8_t(~(kModeExtClockOrTrig | kModeBit2));
        return SendRecord(node) ? DQ4410_OK : DQ4410_ERR_DEVICE;
    });
}
