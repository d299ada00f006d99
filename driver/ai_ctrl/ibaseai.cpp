/*
 * Holds the channel count, range code and device handle that the engines deriving from it work
 * with.
 */
#include "ai_ctrl/ibaseai.h"

namespace dq4410 {

void IBaseAI::Init(uint32_t nFirst, uint32_t nLast, uint32_t nRange) {
    // Both ends count: 2..5 gives 4; 3..2 gives 0.
    m_nChannels = nLast - nFirst + 1;
    m_nAIRange = static_cast<int32_t>(nRange);
}

int32_t IBaseAI::IsTimingSet() { return GetTimingFlag() != 0.0 ? 1 : 0; }

void IBaseAI::Release() { delete this; }

void IBaseAI::AttachDevice(HANDLE hDevice, int32_t nArg1, int32_t nArg2) {
    m_hDevice = hDevice;
    m_nAttachArg1 = nArg1;
    m_nAttachArg2 = nArg2;
}

uint32_t IBaseAI::GetChannelCount() { return m_nChannels; }

IBaseAI::~IBaseAI() = default;

}  // namespace dq4410
