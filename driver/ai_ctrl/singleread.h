// CSingleRead: the single-shot AI engine. Every Read is a complete
// acquisition on the caller's thread: start the card, drop the settling
// samples, collect the scans asked for, stop the card.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ai_ctrl/ibaseai.h"
#include "userinc/lock.h"

namespace dq4410 {

class CSingleRead : public IBaseAI {
public:
    // A transfer of a read without time-out that has been blocked this long is
    // abandoned: at the clock this engine runs with a block takes milliseconds,
    // so only a trigger that never comes or a stalled card get here.
    static constexpr int kStalledTransferMs = 10000;
    // A read with a time-out abandons a transfer still blocked this long after
    // the time-out has passed.
    static constexpr int kTimeoutGraceMs = 500;

    CSingleRead();
    ~CSingleRead() override;

    int32_t CfgTiming(double dRate, uint32_t nSampleMode, uint32_t nSamplesPerChan) override;
    int32_t Read(uint32_t nSamplesPerChan, uint32_t* pnRead, uint32_t* pBuffer, uint32_t nBufferSize,
                 uint32_t nFillMode, double dTimeout) override;
    int32_t RegisterNSamplesEvent(uint32_t nSamples, HANDLE hEvent) override;
    int32_t WaitSamplesEvent(double dTimeout) override;
    int32_t RegisterEventDone(HANDLE hEvent) override;
    int32_t WaitDoneEvent(double dTimeout) override;
    int32_t Start() override;
    int32_t Stop() override;
    int32_t IsRunning() override;
    int32_t IsTimingSet() override;
    void Reset() override;
    double GetTimingFlag() override;

    // The card's aggregate sample rate for the reads from now on when its own
    // clock paces the stream (the acquisition record's divider; 0: not known,
    // as with an external clock or a level trigger). From it a read tells
    // that the card's FIFO overflowed while the read was away.
    void SetClock(double samplesPerSecond) { m_dClockRate = samplesPerSecond; }

private:
    class ReadPass;

    // Read, under m_stopGuard: false when a Stop came since the read began
    // (its count `stops`); else the read is now reading the card.
    bool BeginReading(uint32_t stops);
    // Read, under m_stopGuard: it no longer reads the card; true when a Stop
    // came since it began.
    bool EndReading(uint32_t stops);

    // Made with the engine, never replaced; held by Read for a whole read.
    std::shared_ptr<CLock> m_spLock;
    // Stop ends the reads that began before it: each Read notes the count as
    // it comes in and ends with DQ4410_ERR_AI_NOT_STARTED once it changes.
    // Stop counts and cancels the sample transfer of a read in progress
    // under m_stopGuard, which Read holds to say it begins or ends reading
    // the card, so no cancel outlives the read it was meant for.
    std::atomic<uint32_t> m_nStops{0};
    std::mutex m_stopGuard;
    bool m_bReading = false;  // guarded by m_stopGuard
    // Written by the Read export before it forwards, read by Read.
    std::atomic<double> m_dClockRate{0.0};
};

}  // namespace dq4410
