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

}  // namespace

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_Start(HANDLE hDevice) {
    return Forward(hDevice, true, [](IBaseAI& ai) { return ai.Start(); });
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
