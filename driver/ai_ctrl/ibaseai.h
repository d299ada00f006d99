// IBaseAI: the interface of a card's analog-input engines. The device record
// holds both engines and points at the current one.
#pragma once

#include <atomic>
#include <cstdint>

#include "dq4410.h"
#include "wire/protocol.h"

namespace dq4410 {

class IBaseAI {
public:
    // Both engines move samples in the same unit: whole blocks of 256 scans
    // (every transfer a multiple of 512 bytes), after dropping the first 512
    // samples of each start.
    static constexpr uint32_t kBlockScans = wire::kBlockScans;            // scans per sample transfer
    static constexpr uint32_t kSettlingSamples = wire::kSettlingSamples;  // read and dropped after start

    IBaseAI() = default;
    IBaseAI(const IBaseAI&) = delete;
    IBaseAI& operator=(const IBaseAI&) = delete;

    // Channel block first..last and range code; no check.
    virtual void Init(uint32_t nFirst, uint32_t nLast, uint32_t nRange);
    virtual int32_t CfgTiming(double dRate, uint32_t nSampleMode, uint32_t nSamplesPerChan) = 0;
    virtual int32_t Read(uint32_t nSamplesPerChan, uint32_t* pnRead, uint32_t* pBuffer,
                         uint32_t nBufferSize, uint32_t nFillMode, double dTimeout) = 0;
    virtual int32_t RegisterNSamplesEvent(uint32_t nSamples, HANDLE hEvent) = 0;
    virtual int32_t WaitSamplesEvent(double dTimeout) = 0;
    virtual int32_t RegisterEventDone(HANDLE hEvent) = 0;
    virtual int32_t WaitDoneEvent(double dTimeout) = 0;
    virtual int32_t Start() = 0;
    virtual int32_t Stop() = 0;
    virtual int32_t IsRunning() = 0;
    virtual int32_t IsTimingSet();
    virtual void Reset() = 0;
    // Destroys an engine made with new; the device record's engines are
    // members and are never released this way.
    virtual void Release();
    virtual void AttachDevice(HANDLE hDevice, int32_t nArg1, int32_t nArg2);
    virtual uint32_t GetChannelCount();
    virtual double GetTimingFlag() = 0;
    virtual ~IBaseAI();

protected:
    // Set by Init (DQ4410_AI_InitChan), which another thread may call while
    // a Read or the worker of this engine runs: each takes it once as it
    // begins.
    std::atomic<uint32_t> m_nChannels{0};
    std::atomic<int32_t> m_nAIRange{0};
    HANDLE m_hDevice = DQ4410_INVALID_HANDLE;
    int32_t m_nAttachArg1 = 0;
    int32_t m_nAttachArg2 = 0;
};

}  // namespace dq4410
