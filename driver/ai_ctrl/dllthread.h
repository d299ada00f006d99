// CDllThread: the continuous AI engine. A worker thread moves whole blocks of
// 256 scans from the card's sample pipe into a page-backed buffer; the caller
// takes them out with Read.
//
// A run ends badly in two ways, both sticky until Stop/Start: overflow (the
// buffer had no room for a block while the card streamed: samples were lost;
// Read answers DQ4410_ERR_AI_OVERFLOW) and device failure (the card is gone,
// or it kept failing transfers; the worker stops, Read and the waits answer
// DQ4410_ERR_DEVICE at once). Start, Stop, CfgTiming, Reset, the
// registrations and Close run one at a time; Stop and Close wake every Read
// and wait of the run they end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ai_ctrl/aievent.h"
#include "ai_ctrl/ibaseai.h"
#include "ai_ctrl/samplebuffer.h"
#include "platform/platform.h"

namespace dq4410 {

class CDllThread : public IBaseAI {
public:
    static constexpr uint32_t kNoThreshold = 0xFFFFFFFFu;
    // Stop waits this long for the worker before it abandons a blocked transfer.
    static constexpr int kStopWaitMs = 500;
    // A card that is still there but fails sample transfers is retried, at a
    // falling pace up to kRetryMaxMs apart, for this long; then the run fails.
    // Short enough for the card's FIFO to hold the samples meanwhile.
    static constexpr uint32_t kFailingTransfersMs = 100;
    static constexpr uint32_t kRetryMaxMs = 32;
    static constexpr const char* kWorkerThreadName = "dq4410-ai";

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

    // The card is being closed: stops the run, wakes every Read and wait (they
    // answer DQ4410_ERR_DEVICE), drops the caller's events; Start is refused
    // from now on.
    void Close();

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
    int32_t StopLocked();
    // The run cannot go on: the card is gone or keeps failing.
    void Fail();
    void WakeWaiters();
    // True once the run a caller saw (by its stop count) has ended or failed.
    bool Interrupted(uint32_t stops) const;
    // The answer of a Read or wait whose run ended under it.
    int32_t EndedCode() const;
    int32_t WaitCode(CAutoEvent::WaitResult r) const;

    std::atomic<CWorker*> m_hThread{nullptr};  // null: no worker
    std::atomic<int32_t> m_bRun{0};
    std::atomic<int32_t> m_bOverflow{0};
    double m_dTotalRate = 0.0;
    uint32_t m_nSamplesPerChan = 0;
    uint32_t m_nSampleMode = 0;
    std::shared_ptr<CSampleBuffer<uint16_t>> m_spBuffer;
    CAutoEvent m_hSamplesEvent;
    CAutoEvent m_hDoneEvent;
    platform::CallerEvent m_hUserDoneEvent;  // the library's references to the caller's events
    platform::CallerEvent m_hUserSamplesEvent;
    std::atomic<uint32_t> m_nSamplesThreshold{0};
    std::atomic<uint32_t> m_nScansBuffered{0};
    std::atomic<int32_t> m_bSamplesArmed{0};
    // The worker announces each block here, so that a Read waiting for scans
    // sleeps until they come instead of waking every millisecond.
    std::mutex m_arrivalMutex;
    std::condition_variable m_arrival;
    // Serialises the control operations (never held by the worker).
    std::mutex m_control;
    std::atomic<int32_t> m_bDeviceError{0};  // sticky failure of the run
    std::atomic<int32_t> m_bClosed{0};
    // Counts Stops: a Read or wait that sees it change knows its run ended.
    std::atomic<uint32_t> m_nStopCount{0};
};

}  // namespace dq4410
