// CDllThread: the continuous AI engine. A worker thread moves whole blocks of
// 256 scans from the card's sample pipe into a page-backed buffer; the caller
// takes them out with Read.
//
// A run ends badly in two ways, both sticky until Stop/Start: overflow (more
// scans were due from the card's clock than its FIFO, and a card service's
// buffer, hold; the service said it lost samples; or, when the clock is not
// known, the buffer had no room for a block while the card streamed: samples
// were lost; Read answers DQ4410_ERR_AI_OVERFLOW) and device failure (the card is gone,
// or it kept failing transfers; the worker stops, Read and the waits answer
// DQ4410_ERR_DEVICE at once). A start packet the card did not take fails
// the run the same way; a stop packet it did not take makes Stop answer
// DQ4410_ERR_DEVICE, the run ended all the same. Start, Stop, CfgTiming, Reset, the
// registrations and Close run one at a time (under m_control); Stop and Close
// wake every Read and wait of the run they end.
//
// Threads: the callers of the control operations (one at a time), any number
// of callers in Read and the waits, and the worker. Beside each member: who
// writes it and what guards it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "ai_ctrl/ibaseai.h"
#include "buffer/samplebuffer.h"
#include "platform/platform.h"
#include "userinc/event.h"
#include "userinc/worker_thread.h"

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
    // A sample transfer carries at most this much of the stream, in whole
    // blocks (one block when a block takes longer), and never more than
    // kMaxTransferBytes: about 50 transfers a second or fewer at any rate
    // (the worker's wake-ups are paid that often), and no sample waits longer
    // than that in the card for its transfer. 20.5 ms: 20 ms, and room for
    // the 20 blocks of one channel at the card's top rate (5 of four).
    static constexpr double kTransferSeconds = 0.0205;
    static constexpr uint32_t kMaxTransferBytes = 1u << 20;
    // A Read that waits for more scans than one transfer carries (with a
    // time-out that lets them all come) is served by longer transfers, up to
    // this much of the stream: one transfer, one wake-up of the worker and
    // one of the Read, for a Read of 100 ms of scans at any channel count
    // (100 ms and the rounding up to whole blocks: one block of 16.4 ms at 16
    // channels and 250 000 samples/s). Only where the backend keeps no reads
    // queued of its own, in continuous runs without a samples event; a Read
    // that comes for fewer scans meanwhile waits at most this long.
    static constexpr double kLongestTransferSeconds = 0.125;

    // The scans of one sample transfer at this aggregate rate: whole blocks.
    static uint32_t TransferScans(double totalRate, uint32_t channels);
    // The most scans one transfer for a waiting Read carries: whole blocks,
    // at least TransferScans, never more than kMaxTransferBytes.
    static uint32_t LongestTransferScans(double totalRate, uint32_t channels);
    // The reads a continuous run keeps asked ahead of the one it reads, over a
    // link with this round trip (seconds; 0: unknown, a local card) at this
    // scan rate: twice the round trip's worth of transfers, at least 1, at
    // most kMostAheadReads and what half the buffer holds besides one.
    static constexpr uint32_t kMostAheadReads = 64;
    static uint32_t AheadReads(double roundTrip, double scanRate, uint32_t transferScans,
                               uint32_t bufferScans);
    // The scans of every transfer of a continuous run over a link with this
    // round trip: where one read asked ahead carries the stream (a local
    // card, a local socket), shortScans (longer transfers then serve waiting
    // Reads one at a time). Over a slower link, whose reads asked ahead all
    // have one length, the longest whole-block length up to longestScans
    // whose reads asked ahead (AheadReads) within the buffer still cover the
    // round trip's worth: the worker and the link then pay for a transfer as
    // rarely as the local path does; shortScans when none does.
    static uint32_t LinkTransferScans(double roundTrip, double scanRate, uint32_t shortScans,
                                      uint32_t longestScans, uint32_t bufferScans);
    // The scans of the next transfer while Reads wait for `need` scans at a
    // time and `have` are buffered: as many whole blocks as make up the
    // buffered scans to the next multiple of need (the scans the Read that
    // waits, or the next one, lacks), within [shortScans, longestScans].
    // shortScans when need is no more than that.
    static uint32_t PacedTransferScans(uint32_t need, uint32_t have, uint32_t shortScans,
                                       uint32_t longestScans);

    CDllThread();
    ~CDllThread() override;

    int32_t CfgTiming(double dRate, uint32_t nSampleMode, uint32_t nSamplesPerChan) override;
    // CfgTiming that first hands the new clock to the card: sendToCard runs
    // only once the engine is known not to run (DQ4410_ERR_AI_RUNNING
    // otherwise, and nothing is sent), and its failure is the answer.
    int32_t Configure(double dRate, uint32_t nSampleMode, uint32_t nSamplesPerChan,
                      const std::function<int32_t()>& sendToCard);
    int32_t Read(uint32_t nSamplesPerChan, uint32_t* pnRead, uint32_t* pBuffer, uint32_t nBufferSize,
                 uint32_t nFillMode, double dTimeout) override;
    int32_t RegisterNSamplesEvent(uint32_t nSamples, HANDLE hEvent) override;
    int32_t WaitSamplesEvent(double dTimeout) override;
    int32_t RegisterEventDone(HANDLE hEvent) override;
    int32_t WaitDoneEvent(double dTimeout) override;
    int32_t Start() override;
    // Start that first asks clockPaces whether the card's own clock paces
    // the stream (see m_bClockKnown), under m_control: an edit of the
    // acquisition record made through Exclusive never runs beside it.
    // runsFromStart, when given, tells whether the stream begins with the
    // start packet (see m_bRunsFromStart).
    int32_t Start(const std::function<bool()>& clockPaces,
                  const std::function<bool()>& runsFromStart = nullptr);
    int32_t Stop() override;
    int32_t IsRunning() override;
    void Reset() override;
    double GetTimingFlag() override;

    // Runs op under m_control: no Start, Stop, CfgTiming or other control
    // operation of this engine comes between op's checks and its end (a
    // trigger call's "not running" and the card taking its record). op's
    // answer is the call's.
    int32_t Exclusive(const std::function<int32_t()>& op);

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
    bool IsWorkerAlive();

private:
    // The worker's run, its state and its steps (dllthread.cpp).
    class WorkerRun;

    unsigned RunWorker();
    int32_t StopLocked();
    // The run cannot go on: the card is gone or keeps failing.
    void Fail();
    // The worker found samples lost after `at` scans of the run: a gap
    // there, under the buffer lock.
    void MarkGapLocked(uint64_t at);
    // Scans a Read may take now, by the gap ahead; under the buffer lock.
    uint32_t ScansBeforeGapLocked(uint32_t have) const;
    // True once the scans buffered reach the next gap: a Read need not wait
    // for more.
    bool GapReached() const;
    // The worker, before its stop packet: no cancel of Stop's fails it.
    void BeginStopPacket(HANDLE h);
    void WakeWaiters();
    // True once the run a caller saw (by its stop count) has ended or failed.
    bool Interrupted(uint32_t stops) const;
    // The answer of a Read or wait whose run ended under it.
    int32_t EndedCode() const;
    int32_t WaitCode(CEvent::WaitResult r) const;

    // The worker, from Start until Stop or Close has joined it: written by
    // the control operations under m_control, read under it only.
    std::unique_ptr<CWorkerThread> m_hThread;
    // Start: 1; worker (finite run done) and Stop: 0. Read by the worker.
    std::atomic<int32_t> m_bRun{0};
    // Where the worker is on the command pipe, so that Stop never cancels a
    // stop packet: Stop may free a worker stuck on its start packet, but
    // only while the worker has not got past it (Start sets kStarting).
    enum CmdStep : int32_t {
        kStarting,       // the start packet may still be on the pipe
        kPastStart,      // the start packet is done with
        kCancellingCmd,  // Stop is cancelling the command pipe
        kCmdCancelled,   // ... and has: a cancel may still be pending on it
        kStopping,       // the stop packet is on its way: no more cancels
    };
    std::atomic<int32_t> m_nCmdStep{kStarting};
    // Start: 0; the worker: 1 once the card took its stop packet. Stop
    // answers DQ4410_ERR_DEVICE when it is still 0 after the worker ended.
    std::atomic<int32_t> m_bStopSent{0};
    // Read: 1 once a Read of this run has handed out the scans up to a gap
    // (every later Read of the run answers DQ4410_ERR_AI_OVERFLOW); Start and
    // Stop: 0.
    std::atomic<int32_t> m_bOverflow{0};
    // Where the run lost samples: the positions (scans of the run before
    // each gap) that no Read has reached yet, in order. The worker adds
    // them; a Read never hands out scans from both sides of one, and the
    // Read that ends at one answers DQ4410_ERR_AI_OVERFLOW. Guarded by the
    // buffer lock, as is m_nScansTaken (scans of the run Reads handed out).
    // m_nNextGap mirrors the first position (kNoGap: none), for Read's wait.
    static constexpr uint64_t kNoGap = UINT64_MAX;
    std::deque<uint64_t> m_gaps;
    std::atomic<uint64_t> m_nScansTaken{0};
    std::atomic<uint64_t> m_nNextGap{kNoGap};
    // Control operations only (under m_control); read by Start and the worker
    // it starts, and by GetTimingFlag and the inspection calls.
    double m_dTotalRate = 0.0;
    uint32_t m_nSamplesPerChan = 0;
    uint32_t m_nSampleMode = 0;
    // Made with the engine, never replaced. Its block and m_nScansBuffered's
    // changes are guarded by the buffer's own lock.
    std::shared_ptr<CSampleBuffer<uint16_t>> m_spBuffer;
    // Set by the worker, waited on by callers, reset by the control
    // operations; each has its own lock.
    CEvent m_hSamplesEvent;
    CEvent m_hDoneEvent;
    // The library's references to the caller's events: assigned and cleared
    // by the control operations, signalled by the worker; each has its own
    // lock.
    platform::CallerEvent m_hUserDoneEvent;
    platform::CallerEvent m_hUserSamplesEvent;
    // Control operations write it; the worker reads it at every pass.
    std::atomic<uint32_t> m_nSamplesThreshold{0};
    // Worker (adds) and Read (takes out), both under the buffer lock; read
    // without it by Read's wait and the worker's tests.
    std::atomic<uint32_t> m_nScansBuffered{0};
    // Start, Reset and Read: 1; the worker: 0 when it signals.
    std::atomic<int32_t> m_bSamplesArmed{0};
    // 1 while m_hThread holds a worker: what IsRunning answers, on any thread,
    // without m_control. Written with m_hThread.
    std::atomic<int32_t> m_bThreadHeld{0};
    // The worker announces arrivals here, so that a Read waiting for scans
    // sleeps until they come instead of waking every millisecond.
    std::mutex m_arrivalMutex;
    std::condition_variable m_arrival;
    // The fewest scans a waiting Read needs (kNobodyWaits: none waits). Reads
    // lower it under m_arrivalMutex before they sleep; the worker wakes them
    // only once that many are buffered, and then resets it under the mutex.
    static constexpr uint32_t kNobodyWaits = 0xFFFFFFFFu;
    std::atomic<uint32_t> m_nReadWant{kNobodyWaits};
    // The scans the Reads of this run wait for at a time, for the worker to
    // size its transfers by (0: none known, or a Read that would give up
    // before its scans could all come). Set by a Read as it starts to wait
    // (the first after the worker let the waiters go, or one that needs
    // fewer), under m_arrivalMutex; kept until the next; Start clears it.
    std::atomic<uint32_t> m_nReadNeed{0};
    // The run's scans per second (0 when below one), for Read to weigh its
    // time-out against: Start sets it.
    std::atomic<uint32_t> m_nScanRate{0};
    // Serialises the control operations (never held by the worker, nor by
    // Read and the waits).
    std::mutex m_control;
    // Sticky failure of the run: the worker sets it, Start clears it.
    std::atomic<int32_t> m_bDeviceError{0};
    // Whether the card's own clock paces the stream once it has begun (the
    // internal clock, no trigger or an edge trigger): only then can the worker
    // tell from the rate that the card's FIFO overflowed. Start writes it
    // (under m_control); the worker reads it as it starts.
    std::atomic<int32_t> m_bClockKnown{1};
    // Whether that clock runs from the card's start packet on (no trigger):
    // the FIFO watch then counts the scans made from the moment the packet
    // is sent, not from the first block, which over a slow link comes long
    // after the card began to fill its FIFO. Written and read as above.
    std::atomic<int32_t> m_bRunsFromStart{0};
    // Close sets it, for good.
    std::atomic<int32_t> m_bClosed{0};
    // Counts Stops (control operations): a Read or wait that sees it change
    // knows its run ended.
    std::atomic<uint32_t> m_nStopCount{0};
};

}  // namespace dq4410
