// The output engine of one AO channel: IBaseAO and CSingleWrite with its
// output thread. Codes go to the card one sample (two packets) at a time,
// as fast as the transfers allow; the card has no output clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "ai_ctrl/samplebuffer.h"
#include "dq4410.h"
#include "platform/platform.h"

namespace dq4410 {

// The engine's codes: the AI side's sample buffer with 32-bit elements.
using CAOBuffer = CSampleBuffer<uint32_t>;

// Waits in milliseconds; kAOWaitInfinite waits without limit.
inline constexpr int64_t kAOWaitInfinite = -1;
// A time-out in milliseconds as a whole count: negative values wait without
// limit, NaN only polls.
int64_t AOTimeoutToMs(double ms);

class IBaseAO {
public:
    IBaseAO() = default;
    IBaseAO(const IBaseAO&) = delete;
    IBaseAO& operator=(const IBaseAO&) = delete;

    virtual int32_t ReservedA(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) = 0;
    virtual int32_t Start() = 0;
    virtual int32_t Stop(uint32_t nMode) = 0;
    virtual int32_t Write(uint32_t nCount, uint32_t nAutoStart, const double* pVolts,
                          uint32_t nReserved, double dTimeoutSeconds) = 0;
    virtual int32_t ReservedB(uint32_t) = 0;
    virtual int32_t ReservedC(uint32_t, uint32_t) = 0;
    virtual int32_t RegisterEventDone(HANDLE hEvent) = 0;
    virtual int32_t WaitDoneEvent(double dTimeoutMs) = 0;
    virtual int32_t IsRunning() = 0;
    virtual void Reset() = 0;
    virtual void ReservedD() = 0;
    virtual void SetChannel(uint32_t nChannel) { m_nChannel = nChannel; }
    virtual int32_t SetRange(int32_t nRange) {
        m_nAORange = nRange;
        return DQ4410_OK;
    }
    virtual int32_t SetVoltRange(double dMin, double dMax);
    virtual void AttachDevice(HANDLE hDevice, uint32_t a, uint32_t b) {
        m_hDevice = hDevice;
        m_nAttachArg1 = a;
        m_nAttachArg2 = b;
    }
    virtual ~IBaseAO() = default;

    int32_t GetRange() const { return m_nAORange; }
    uint32_t GetChannel() const { return m_nChannel; }

protected:
    std::atomic<HANDLE> m_hDevice{DQ4410_INVALID_HANDLE};
    uint32_t m_nAttachArg1 = 0;
    uint32_t m_nAttachArg2 = 0;
    // -1 until a range was chosen: such a channel refuses writes.
    std::atomic<int32_t> m_nAORange{-1};
    std::atomic<uint32_t> m_nChannel{0};
};

// One output thread and the means to wait for its end with a time limit.
struct COutputRun {
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bEnded = false;

    void MarkEnded();
    bool WaitEnded(int64_t ms);  // kAOWaitInfinite: no limit
};

class CSingleWrite : public IBaseAO {
public:
    CSingleWrite();
    ~CSingleWrite() override;

    int32_t ReservedA(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return DQ4410_OK; }
    int32_t Start() override;
    int32_t Stop(uint32_t nMode) override;
    int32_t Write(uint32_t nCount, uint32_t nAutoStart, const double* pVolts, uint32_t nReserved,
                  double dTimeoutSeconds) override;
    int32_t ReservedB(uint32_t) override { return DQ4410_OK; }
    int32_t ReservedC(uint32_t, uint32_t) override { return DQ4410_OK; }
    int32_t RegisterEventDone(HANDLE hEvent) override;
    int32_t WaitDoneEvent(double dTimeoutMs) override;
    int32_t IsRunning() override { return m_bRunning.load(); }
    void Reset() override;
    void ReservedD() override {}

    // True while an output thread (running or finished) is held.
    bool HoldsThread();

private:
    void OutputThreadProc(std::shared_ptr<COutputRun> run);
    void StartThread();
    bool WaitThreadEnded(int64_t ms);
    // Waits up to ms for the held thread, ends a late one between samples,
    // joins it and drops it.
    void ReleaseThread(int64_t ms);

    std::atomic<int32_t> m_bRun{0};
    std::atomic<uint32_t> m_nCodes{0};
    std::atomic<int32_t> m_bStopAtEnd{0};
    std::atomic<int32_t> m_bRunning{0};
    // Samples of the current run whose transfers failed; written by the
    // output thread, cleared before it starts, read once it has ended.
    std::atomic<uint32_t> m_nFailedSamples{0};
    platform::Event m_hDoneEvent{false, false};  // auto-reset
    std::shared_ptr<CAOBuffer> m_spBuffer;
    platform::CallerEvent m_hUserDoneEvent;  // the library's reference to the caller's event
    // The held output thread (null: none). Only the pointer is guarded;
    // nobody waits or joins while holding m_threadGuard.
    std::shared_ptr<COutputRun> m_hThread;
    std::mutex m_threadGuard;
};

}  // namespace dq4410
