#include "ao_ctrl/singlewrite.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "ao_ctrl/aochan.h"
#include "ao_ctrl/dac_pipeline.h"
#include "dq4410.h"
#include "platform/platform.h"

namespace dq4410 {

namespace {

// A thread that is late to end gets this long to finish the sample it is
// writing (two transfers of microseconds on a working card) before a stuck
// transfer on the output pipe is cancelled, so that a stop or a time-out
// ends within a few tens of milliseconds of what the caller asked. The cancel
// is repeated until the thread has ended: it may first be taken up by
// another channel's sample that holds the card's AO lock.
constexpr int64_t kSampleGraceMs = 50;
constexpr int64_t kCancelRetryMs = 20;

}  // namespace

int32_t IBaseAO::SetVoltRange(double dMin, double dMax) {
    int32_t code = 0;
    const int32_t rc = ChooseRange(dMin, dMax, &code);
    if (rc != DQ4410_OK) return rc;
    SetRange(code);
    return DQ4410_OK;
}

CSingleWrite::CSingleWrite() : m_spBuffer(std::make_shared<CAOBuffer>()) {
    m_nCodes = 0;
    Reset();
}

CSingleWrite::~CSingleWrite() {
    m_bRun = 0;
    m_bRunning = 0;
    ReleaseThread(0);
}

bool CSingleWrite::HoldsThread() {
    std::lock_guard<std::mutex> hold(m_threadGuard);
    return m_hThread != nullptr;
}

bool CSingleWrite::WaitThreadEnded(int64_t ms) {
    std::shared_ptr<CWorkerThread> run;
    {
        std::lock_guard<std::mutex> hold(m_threadGuard);
        run = m_hThread;
    }
    return !run || run->WaitEnded(ms);
}

void CSingleWrite::ReleaseThread(int64_t ms) {
    std::shared_ptr<CWorkerThread> run;
    {
        std::lock_guard<std::mutex> hold(m_threadGuard);
        run = m_hThread;
    }
    if (!run) return;
    if (!run->WaitEnded(ms)) {
        // Never killed: the thread stops after the sample it is writing, so
        // the card's AO lock is always released. Only a transfer that does
        // not complete at all is cancelled.
        m_bRun = 0;
        if (!run->WaitEnded(kSampleGraceMs)) {
            do {
                platform::cancelTransfers(m_hDevice.load(), DQ4410_PIPE_OUT);
            } while (!run->WaitEnded(kCancelRetryMs));
            // A cancel that found no transfer must not fail the next one.
            platform::forgetCancel(m_hDevice.load(), DQ4410_PIPE_OUT);
        }
    }
    {
        std::lock_guard<std::mutex> hold(m_threadGuard);
        if (m_hThread != run) return;  // another caller released it
        m_hThread.reset();
    }
    run->Join();
}

void CSingleWrite::Run::Finish() {
    {
        std::lock_guard<std::mutex> g(mutex);
        done = true;
    }
    ended.notify_all();
}

bool CSingleWrite::Run::WaitDone(int64_t ms) {
    std::unique_lock<std::mutex> g(mutex);
    if (ms < 0) {
        ended.wait(g, [this] { return done; });
        return true;
    }
    return ended.wait_for(g, std::chrono::milliseconds(ms), [this] { return done; });
}

std::shared_ptr<CSingleWrite::Run> CSingleWrite::StartRun() {
    auto run = std::make_shared<Run>();
    std::shared_ptr<CWorkerThread> thread;
    try {
        thread = std::make_shared<CWorkerThread>([this, run] { OutputThreadProc(run); });
    } catch (const std::system_error&) {
        m_bRun = 0;
        m_bRunning = 0;
        throw;
    }
    m_run = run;
    std::lock_guard<std::mutex> hold(m_threadGuard);
    m_hThread = std::move(thread);
    return run;
}

void CSingleWrite::OutputThreadProc(const std::shared_ptr<Run>& run) {
    std::shared_ptr<CAOBuffer> buffer = m_spBuffer;
    const uint32_t n = m_nCodes.load();
    const uint32_t* codes = buffer->GetData();
    const HANDLE device = m_hDevice.load();
    CLock* const aoLock = m_spAOLock.get();
    if (m_dPaceRate.load() > 0) {
        if (codes && n > 0) PacedOutput(codes, n, device, aoLock, *run);
        m_report.End();
    }
    // Over a link with a long round trip (a card on another machine) the
    // runs go out ahead of the card's answers; on a near link each waits for
    // its own, as below.
    const bool unpaced = codes && n > 0 && m_bRun.load() && m_dPaceRate.load() <= 0;
    // The window is twice the round trip's worth at the most the path
    // carries (a card service's USB card takes fewer samples a second).
    const uint32_t ahead = unpaced ? SamplesAhead(platform::streamRoundTrip(device, DQ4410_PIPE_OUT),
                                                  PacedLimit(platform::transportOf(device)))
                                   : 0;
    if (ahead > 0) PipelinedOutput(codes, n, device, aoLock, ahead, *run);
    // A few samples at a time, each run of them one round of transfers: the
    // card does not wait for the host between samples, and a stop takes
    // effect after at most kDacCodesPerRun samples.
    for (uint32_t i = 0; i < n && ahead == 0 && codes && m_bRun.load() && m_dPaceRate.load() <= 0;) {
        const uint32_t k = std::min(kDacCodesPerRun, n - i);
        // A failed sample does not end the run; a synchronous write reports it.
        run->failedSamples += WriteDacCodes(device, aoLock, m_nChannel.load(), m_nAORange.load(), codes + i,
                                            k);
        i += k;
    }
    m_bRun = 0;
    m_bRunning = 0;
    m_hDoneEvent.Set();
    m_hUserDoneEvent.signal();
    buffer.reset();
    run->Finish();
}

void CSingleWrite::PipelinedOutput(const uint32_t* codes, uint32_t n, HANDLE device, CLock* aoLock,
                                   uint32_t ahead, Run& run) {
    const uint32_t channel = m_nChannel.load();
    const int32_t range = m_nAORange.load();
    CDacPipeline line(device, aoLock, channel, range, ahead);
    CDacPipeline::Settled s;
    for (uint32_t i = 0; i < n && m_bRun.load();) {
        if (line.Full()) {
            if (line.SettleOldest(platform::kNoTimeout, &s)) run.failedSamples += s.failed;
            continue;
        }
        const uint32_t k = std::min(kDacCodesPerRun, n - i);
        if (!line.Send(codes + i, k, 0))  // the backend cannot send ahead after all
            run.failedSamples += WriteDacCodes(device, aoLock, channel, range, codes + i, k);
        i += k;
    }
    // The run is done once the card answered every sample. A stopped one
    // leaves what is on its way to arrive (at most `ahead` samples).
    while (!line.Empty() && m_bRun.load())
        if (line.SettleOldest(platform::kNoTimeout, &s)) run.failedSamples += s.failed;
}

void CSingleWrite::PacedOutput(const uint32_t* codes, uint32_t n, HANDLE device, CLock* aoLock, Run& run) {
    // A timer slack of 1 ns: the thread wakes at its deadline, not up to
    // the default 50 us after it.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const double rate = m_dPaceRate.load();
    const uint64_t total = m_nPaceTotal.load();
    const int64_t start = MonotonicNs();
    const uint32_t ahead = SamplesAhead(platform::streamRoundTrip(device, DQ4410_PIPE_OUT), rate);
    if (ahead > 0) {
        PacedAhead(codes, n, device, aoLock, ahead, start, run);
        return;
    }
    for (uint64_t i = 0; total == 0 || i < total; ++i) {
        // From the start, never from the last sample: no drift.
        const int64_t deadline = start + int64_t(std::llround(double(i) * 1e9 / rate));
        if (!SleepUntil(deadline, m_bRun)) break;
        const uint32_t failed = WriteDacCodes(device, aoLock, m_nChannel.load(), m_nAORange.load(),
                                              codes + i % n, 1);
        run.failedSamples += failed;
        const int64_t done = MonotonicNs();
        m_report.Add(done - deadline, done, failed != 0);
    }
}

void CSingleWrite::PacedAhead(const uint32_t* codes, uint32_t n, HANDLE device, CLock* aoLock,
                              uint32_t ahead, int64_t start, Run& run) {
    constexpr int64_t kNsPerMs = 1000000;
    constexpr int32_t kStopCheckMs = 5;  // a stop takes effect within this
    const double rate = m_dPaceRate.load();
    const uint64_t total = m_nPaceTotal.load();
    const uint32_t channel = m_nChannel.load();
    const int32_t range = m_nAORange.load();
    CDacPipeline line(device, aoLock, channel, range, ahead);
    CDacPipeline::Settled s;
    // A sample is done when the card's answer came: its lateness then
    // includes the link's round trip, which the host cannot see past.
    auto settle = [&] {
        run.failedSamples += s.failed;
        m_report.Add(s.answeredNs - s.tag, s.answeredNs, s.failed != 0);
    };
    for (uint64_t i = 0; total == 0 || i < total; ++i) {
        const int64_t deadline = start + int64_t(std::llround(double(i) * 1e9 / rate));
        // Until a millisecond before the deadline the answers are taken as
        // they come; the last stretch is slept precisely.
        while (!line.Empty() && m_bRun.load()) {
            const int64_t leftMs = (deadline - MonotonicNs()) / kNsPerMs - 1;
            if (leftMs < 1) break;
            if (line.SettleOldest(int32_t(std::min<int64_t>(leftMs, kStopCheckMs)), &s)) settle();
        }
        // Full: the oldest answer is waited for, the deadline slips (the
        // report says by how much).
        while (line.Full() && m_bRun.load())
            if (line.SettleOldest(kStopCheckMs, &s)) settle();
        if (!SleepUntil(deadline, m_bRun)) break;
        if (!line.Send(codes + i % n, 1, deadline)) {  // the backend cannot send ahead after all
            const uint32_t failed = WriteDacCodes(device, aoLock, channel, range, codes + i % n, 1);
            run.failedSamples += failed;
            const int64_t done = MonotonicNs();
            m_report.Add(done - deadline, done, failed != 0);
        }
    }
    while (!line.Empty() && m_bRun.load())
        if (line.SettleOldest(kStopCheckMs, &s)) settle();
}

int32_t CSingleWrite::LoadCodes(uint32_t nCount, const double* pVolts) {
    if (!m_spBuffer->Allocate(2000, uint64_t(nCount) + 10, 1)) {
        m_nCodes = 0;
        return uint64_t(nCount) * 3 > 0xFFFFFFF0ull ? DQ4410_ERR_AO_BUFFER_TOO_LARGE
                                                    : DQ4410_ERR_OUT_OF_MEMORY;
    }
    uint32_t converted = 0;
    VoltsToCodes(m_nAORange.load(), pVolts, nCount, m_spBuffer->GetData(), nCount, &converted);
    m_nCodes = converted;
    return DQ4410_OK;
}

double CSingleWrite::PacedRate() { return IsRunning() ? m_dPaceRate.load() : 0.0; }

int32_t CSingleWrite::Play(uint32_t nCount, const double* pVolts, double dRate, uint32_t nTotal) {
    std::lock_guard<std::mutex> control(m_control);
    if (IsRunning()) return DQ4410_ERR_AO_RUNNING;
    ReleaseThread(kWaitInfinite);
    if (const int32_t code = LoadCodes(nCount, pVolts); code != DQ4410_OK) return code;
    m_dPaceRate = dRate;
    m_nPaceTotal = nTotal;
    m_report.Begin(dRate);
    m_hDoneEvent.Reset();
    m_bStopAtEnd = 0;
    m_bRun = 1;
    m_bRunning = 1;
    try {
        StartRun();
    } catch (...) {
        m_dPaceRate = 0.0;
        m_report.End();
        throw;
    }
    return DQ4410_OK;
}

int32_t CSingleWrite::Start() {
    std::lock_guard<std::mutex> control(m_control);
    if (IsRunning()) return DQ4410_ERR_STARTED_TWICE;
    // A finished run's thread is released, so the loaded codes go out again.
    ReleaseThread(kWaitInfinite);
    m_dPaceRate = 0.0;
    m_hDoneEvent.Reset();
    m_bStopAtEnd = 0;
    m_bRun = 1;
    m_bRunning = 1;
    StartRun();
    return DQ4410_OK;
}

int32_t CSingleWrite::Stop(uint32_t nMode) {
    std::lock_guard<std::mutex> control(m_control);
    if (!IsRunning()) return DQ4410_ERR_AO_NOT_STARTED;
    if (nMode == 0) {
        m_bRunning = 0;
        m_bRun = 0;
        ReleaseThread(1000);
    } else {
        m_bStopAtEnd = 1;
    }
    return DQ4410_OK;
}

int32_t CSingleWrite::Write(uint32_t nCount, uint32_t nAutoStart, const double* pVolts, uint32_t nReserved,
                            double dTimeoutSeconds) {
    const int64_t timeoutMs = WaitMilliseconds(dTimeoutSeconds * 1000.0);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0));
    auto leftMs = [&]() -> int64_t {
        if (timeoutMs < 0) return kWaitInfinite;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return std::max<int64_t>(left.count(), 0);
    };
    std::unique_lock<std::mutex> control(m_control);
    // An output still being written (another caller's, perhaps) is waited
    // for, without holding m_control, so that it can still be stopped; it
    // may be followed by yet another caller's run, which is waited for too.
    while (HoldsThread() && m_bRun.load()) {
        control.unlock();
        const bool ended = WaitThreadEnded(leftMs());
        control.lock();
        if (!ended && HoldsThread() && m_bRun.load()) return DQ4410_ERR_TIMEOUT;  // it goes on
    }
    ReleaseThread(10);
    if (const int32_t code = LoadCodes(nCount, pVolts); code != DQ4410_OK) return code;
    m_dPaceRate = 0.0;
    if (nAutoStart == 0) return DQ4410_OK;

    m_hDoneEvent.Reset();
    m_bRun = 1;
    m_bRunning = 1;
    const std::shared_ptr<Run> run = StartRun();
    control.unlock();
    int32_t result = run->WaitDone(timeoutMs) ? DQ4410_OK : DQ4410_ERR_TIMEOUT;
    control.lock();
    if (m_run == run) {
        // Still this write's run: cut it short when it ran out of time; a
        // run that ended by itself gave its done signal to this write.
        m_bRun = 0;
        ReleaseThread(10);
        if (result == DQ4410_OK) m_hDoneEvent.Reset();
    }
    // Every sample went out, but a card that refused one of them has not the
    // voltages the caller asked for: that is a failed transfer, not success.
    if (result == DQ4410_OK && run->failedSamples.load() != 0) result = DQ4410_ERR_DEVICE;
    return result;
}

int32_t CSingleWrite::RegisterEventDone(HANDLE hEvent) {
    // Only an event can be signalled: anything else is refused, and the
    // registration stays as it was.
    return m_hUserDoneEvent.assign(hEvent) ? DQ4410_OK : DQ4410_ERR_NULL_POINTER;
}

int32_t CSingleWrite::WaitDoneEvent(double dTimeoutMs) {
    return m_hDoneEvent.Wait(WaitMilliseconds(dTimeoutMs)) ? DQ4410_OK : DQ4410_ERR_TIMEOUT;
}

void CSingleWrite::Reset() {
    std::lock_guard<std::mutex> control(m_control);
    m_bStopAtEnd = 0;
    m_bRun = 0;
    m_bRunning = 0;
    m_hUserDoneEvent.clear();
    m_hDoneEvent.Reset();
    ReleaseThread(100);
    // A thread that was still ending may have signalled after the reset.
    m_hDoneEvent.Reset();
}

}  // namespace dq4410
