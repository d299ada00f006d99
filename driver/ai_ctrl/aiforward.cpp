// The AI exports that only forward to the card's current engine.
#include "devctrl/export_frame.h"

using namespace dq4410;

namespace {

// Looks the card up, checks the claim (unless told not to) and runs op on the
// current engine.
template <class Op>
int32_t Forward(HANDLE hDevice, bool checkClaim, Op&& op) {
    return onCard(hDevice, [&](_DEV_NODE& node) -> int32_t {
        if (checkClaim && !isValidHandle(node.m_hAIMutex)) return DQ4410_ERR_AI_NOT_INITIALISED;
        return op(*node.m_pAI);
    });
}

// Whether the card's internal clock paces the stream once it has begun: not
// with an external clock, nor with a level trigger, which pauses the stream
// whenever the level does not match.
bool ClockPacesTheStream(const _DEV_NODE& node) {
    const uint8_t mode = node.m_AICfg[aicfg::kMode];
    if (!(mode & aicfg::kModeExtClockOrTrig)) return true;  // internal clock, no trigger
    return node.m_nClockSource == 0 && !(mode & aicfg::kModeLevel);
}

}  // namespace

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_Start(HANDLE hDevice) {
    return onCard(hDevice, [&](_DEV_NODE& node) -> int32_t {
        if (!isValidHandle(node.m_hAIMutex)) return DQ4410_ERR_AI_NOT_INITIALISED;
        if (node.m_pAI == &node.m_AIThread) node.m_AIThread.SetClockKnown(ClockPacesTheStream(node));
        return node.m_pAI->Start();
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_Stop(HANDLE hDevice) {
    return Forward(hDevice, false, [](IBaseAI& ai) { return ai.Stop(); });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_Read(HANDLE hDevice, unsigned nSamplesPerChan,
                                                         unsigned* pnRead, unsigned* pBuffer,
                                                         unsigned nBufferSize, unsigned nFillMode,
                                                         double dTimeout) {
    return Forward(hDevice, true, [&](IBaseAI& ai) {
        return ai.Read(nSamplesPerChan, pnRead, pBuffer, nBufferSize, nFillMode, dTimeout);
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_RegisterNSamplesEvent(HANDLE hDevice, unsigned nSamples,
                                                                          HANDLE hEvent) {
    return Forward(hDevice, true, [&](IBaseAI& ai) { return ai.RegisterNSamplesEvent(nSamples, hEvent); });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_WaitSamplesEvent(HANDLE hDevice, double dTimeout) {
    return Forward(hDevice, true, [&](IBaseAI& ai) { return ai.WaitSamplesEvent(dTimeout); });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_RegisterEventDone(HANDLE hDevice, HANDLE hEvent) {
    return Forward(hDevice, true, [&](IBaseAI& ai) { return ai.RegisterEventDone(hEvent); });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_WaitDoneEvent(HANDLE hDevice, double dTimeout) {
    return Forward(hDevice, true, [&](IBaseAI& ai) { return ai.WaitDoneEvent(dTimeout); });
}
