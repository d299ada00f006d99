// The output engine of one AO channel: IBaseAO and CSingleWrite with its
// output thread. Codes go to the card one sample (two packets) at a time,
// as fast as the transfers allow; the card has no output clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "ao_ctrl/paced.h"
#include "buffer/samplebuffer.h"
#include "dq4410.h"
#include "platform/platform.h"
#include "userinc/event.h"
#include "userinc/lock.h"
#include "userinc/worker_thread.h"

namespace dq4410 {

// The engine's codes: the engines' page-backed sample buffer with 32-bit elements.
using CAOBuffer = CSampleBuffer<uint32_t>;

class IBaseAO {
public:
    IBaseAO() = default;
    IBaseAO(const IBaseAO&) = delete;
    IBaseAO& operator=(const IBaseAO&) = delete;

    virtual int32_t ReservedA(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) = 0;
    virtual int32_t Start() = 0;
    virtual int32_t Stop(uint32_t nMode) = 0;
    virtual int32_t Write(uint32_t nCount, uint32_t nAutoStart, const double* pVolts, uint32_t nReserved,
                          double dTimeoutSeconds) = 0;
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

    // Host-paced output (ao_ctrl/paced.h): converts nCount voltages and
    // starts a run that writes them one sample at a time at rate samples/s,
    // over and over, until nTotal samples are out (0: until stopped). Returns
    // at once; the run ends as any run does (done event, Stop, Reset).
    // DQ4410_ERR_AO_RUNNING while an output runs.
    int32_t Play(uint32_t nCount, const double* pVolts, double dRate, uint32_t nTotal);
    // The paced rate of the run now going (0 when none or not paced).
    double PacedRate();
    // What the last paced run achieved (running or ended).
    PlayFigures PlayReport() const { return m_report.Figures(); }

    // True while an output thread (running or finished) is held.
    bool HoldsThread();

    // The lock of the card this channel belongs to, held across the two
    // packets of each sample (all channels of a card share it). Given once,
    // when the card is opened, before any output runs.
    void AttachAOLock(std::shared_ptr<CLock> lock) { m_spAOLock = std::move(lock); }

private:
    // One run of the output thread: its own end and its own failures, so
    // that a synchronous Write waits for the run it started and no other
    // caller's reset or new run can take its end away.
    struct Run {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;  // guarded by mutex
        std::atomic<uint32_t> failedSamples{0};
        void Finish();
        bool WaitDone(int64_t ms);
    };

    // Under m_control while no output thread runs: the buffer sized for
    // nCount samples and filled with their codes in the channel's range
    // (m_nCodes); the buffer's status code when it cannot be had.
    int32_t LoadCodes(uint32_t nCount, const double* pVolts);
    void OutputThreadProc(const std::shared_ptr<Run>& run);
    // The paced part of a run: m_nCodes codes, cycled, m_nPaceTotal samples.
    void PacedOutput(const uint32_t* codes, uint32_t n, HANDLE device, CLock* aoLock, Run& run);
    // The same over a link with a long round trip: each sample goes out at
    // its deadline without waiting for the answers to those before it (at
    // most `ahead` on their way).
    void PacedAhead(const uint32_t* codes, uint32_t n, HANDLE device, CLock* aoLock, uint32_t ahead,
                    int64_t start, Run& run);
    // An unpaced run over such a link: runs of samples sent ahead of the
    // card's answers, at most `ahead` samples on their way.
    void PipelinedOutput(const uint32_t* codes, uint32_t n, HANDLE device, CLock* aoLock, uint32_t ahead,
                         Run& run);
    // Under m_control: begins a run of the loaded codes on a new thread.
    std::shared_ptr<Run> StartRun();
    bool WaitThreadEnded(int64_t ms);
    // Waits up to ms for the held thread, ends a late one between samples,
    // joins it and drops it.
    void ReleaseThread(int64_t ms);

    // Threads: the caller's (the exports of this channel) and the output
    // thread. Beside each member: who writes it and what guards it.

    // Caller: 1 as a run starts, 0 to end it early; the output thread: 0 at
    // its end. The output thread stops between samples once it reads 0.
    std::atomic<int32_t> m_bRun{0};
    // Write, under m_control, while no output thread runs.
    std::atomic<uint32_t> m_nCodes{0};
    // Written under m_control while no output thread runs (Play sets them,
    // every other start clears the rate); read by the output thread.
    std::atomic<double> m_dPaceRate{0.0};
    std::atomic<uint32_t> m_nPaceTotal{0};
    CPaceReport m_report;
    // Caller only (Stop mode 1, Start, Reset).
    std::atomic<int32_t> m_bStopAtEnd{0};
    // Caller: 1 as a run starts, 0 on stop; the output thread: 0 at its end.
    std::atomic<int32_t> m_bRunning{0};
    // Auto-reset; set by the output thread at its end, waited on and reset by
    // callers. Has its own lock.
    CEvent m_hDoneEvent;
    // Made with the engine, never replaced; its codes are written by the
    // caller (Write) only while no output thread runs, which keeps its own
    // reference for its run.
    std::shared_ptr<CAOBuffer> m_spBuffer;
    // The library's reference to the caller's event: assigned and cleared by
    // the caller, signalled by the output thread; has its own lock.
    platform::CallerEvent m_hUserDoneEvent;
    // The held output thread (null: none), running or finished. Only the
    // pointer is guarded by m_threadGuard; nobody waits or joins while
    // holding it, so the thread is shared with the caller that waits for it.
    std::shared_ptr<CWorkerThread> m_hThread;
    std::mutex m_threadGuard;
    // The card's AO lock: written by AttachAOLock while the card is being
    // opened (no output thread yet), never changed; read by the output thread.
    std::shared_ptr<CLock> m_spAOLock;
    // The current run (null before the first): written under m_control.
    std::shared_ptr<Run> m_run;
    // Serialises Start, Stop, Reset and the parts of Write that load codes,
    // start a run and end it, as the AI engine's control operations are: no
    // caller loads codes or releases a thread under another's running output.
    // Never held while a Write waits for its run, nor by the output thread.
    std::mutex m_control;
};

}  // namespace dq4410
