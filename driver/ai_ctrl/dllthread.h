// CDllThread: the continuous AI engine. A worker thread moves whole blocks of
// 256 scans from the card's sample pipe into a page-backed buffer; the caller
// takes them out with Read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ai_ctrl/aievent.h"
#include "ai_ctrl/ibaseai.h"
#include "ai_ctrl/samplebuffer.h"

namespace dq4410 {

class CDllThread : public IBaseAI {
public:
    static constexpr uint32_t kBlockScans = 256;   // scans per sample transfer
    static constexpr uint32_t kSettlingSamples = 512;  // read and dropped after start
    static constexpr uint32_t kNoThreshold = 0xFFFFFFFFu;
    // Stop waits this long for the worker before it abandons a blocked transfer.
    static constexpr int kStopWaitMs = 500;

    CDllThread();
    ~CDllThread() override;

    int32_t CfgTiming(double dRate, uint32_t nSampleMode, uint32_t nSamplesPerChan) override;
    int32_t Read(uint32_t nSamplesPerChan, uint32_t* pnRead, uint32_t* pBuffer,
                 uint32_t nBufferSize, uint32_t nFillMode, double dTimeout) override;
    int32_t RegisterNSamplesEvent(uint32_t nSamples, HANDLE hEvent) override;
    int32_t WaitSamplesEvent(double dTimeout) override;
    int32_t RegisterEventDone(HANDLE hEvent) override;
    int32_t WaitDoneEvent(double dTimeout) override;
    int32_t Start() override;
    int32_t Stop() override;
    int32_t IsRunning() override;
    void Reset() override;
    double GetTimingFlag() override;

    // The worker; pParam is the engine. Ends with 0.
    static unsigned AcquireThreadProc(void* pParam);

    // For inspection.
    uint32_t GetScansBuffered() const { return m_nScansBuffered.load(); }
    uint32_t GetThreshold() const { return m_nSamplesThreshold.load(); }
    double GetTotalRate() const { return m_dTotalRate; }
    uint32_t GetCapacityScans() const { return m_spBuffer->GetCapacityScans(); }
    std::size_t GetBufferBytes() const { return m_spBuffer->BlockBytes(); }
    bool IsWorkerAlive() const;

private:
    struct CWorker;
    unsigned RunWorker();

    std::atomic<CWorker*> m_hThread{nullptr};  // null: no worker
    std::atomic<int32_t> m_bRun{0};
    std::atomic<int32_t> m_bOverflow{0};
    double m_dTotalRate = 0.0;
    uint32_t m_nSamplesPerChan = 0;
    uint32_t m_nSampleMode = 0;
    std::shared_ptr<CSampleBuffer<uint16_t>> m_spBuffer;
    CAutoEvent m_hSamplesEvent;
    CAutoEvent m_hDoneEvent;
    std::atomic<HANDLE> m_hUserDoneEvent{DQ4410_INVALID_HANDLE};
    std::atomic<HANDLE> m_hUserSamplesEvent{DQ4410_INVALID_HANDLE};
    std::atomic<uint32_t> m_nSamplesThreshold{0};
    std::atomic<uint32_t> m_nScansBuffered{0};
    std::atomic<int32_t> m_bSamplesArmed{0};
    // The worker announces each block here, so that a Read waiting for scans
    // sleeps until they come instead of waking every millisecond.
    std::mutex m_arrivalMutex;
    std::condition_variable m_arrival;
};

}  // namespace dq4410
