#include "ao_ctrl/singlewrite.h"

#include <system_error>

#include "ao_ctrl/aochan.h"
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

void CSingleWrite::StartThread() {
    std::shared_ptr<CWorkerThread> run;
    try {
        run = std::make_shared<CWorkerThread>([this] { OutputThreadProc(); });
    } catch (const std::system_error&) {
        m_bRun = 0;
        m_bRunning = 0;
        throw;
    }
    std::lock_guard<std::mutex> hold(m_threadGuard);
    m_hThread = std::move(run);
}

void CSingleWrite::OutputThreadProc() {
    std::shared_ptr<CAOBuffer> buffer = m_spBuffer;
    const uint32_t n = m_nCodes.load();
    const uint32_t* codes = buffer->GetData();
    const HANDLE device = m_hDevice.load();
    for (uint32_t i = 0; i < n && codes && m_bRun.load(); ++i) {
        // A failed sample does not end the run; a synchronous write reports it.
        if (WriteDacCode(device, m_nChannel.load(), m_nAORange.load(), codes[i]) != 0) ++m_nFailedSamples;
    }
    m_bRun = 0;
    m_bRunning = 0;
    m_hDoneEvent.Set();
    m_hUserDoneEvent.signal();
    buffer.reset();
}

int32_t CSingleWrite::Start() {
    if (IsRunning()) return DQ4410_ERR_STARTED_TWICE;
    // A finished run's thread is released, so the loaded codes go out again.
    ReleaseThread(kWaitInfinite);
    m_hDoneEvent.Reset();
    m_bStopAtEnd = 0;
    m_bRun = 1;
    m_bRunning = 1;
    StartThread();
    return DQ4410_OK;
}

int32_t CSingleWrite::Stop(uint32_t nMode) {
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
    if (HoldsThread()) {
        if (m_bRun.load() && !WaitThreadEnded(timeoutMs)) return DQ4410_ERR_TIMEOUT;
        ReleaseThread(10);
    }
    if (!m_spBuffer->Allocate(2000, uint64_t(nCount) + 10, 1)) {
        m_nCodes = 0;
        return uint64_t(nCount) * 3 > 0xFFFFFFF0ull ? DQ4410_ERR_AO_BUFFER_TOO_LARGE
                                                    : DQ4410_ERR_OUT_OF_MEMORY;
    }
    uint32_t converted = 0;
    VoltsToCodes(m_nAORange.load(), pVolts, nCount, m_spBuffer->GetData(), nCount, &converted);
    m_nCodes = converted;
    if (nAutoStart == 0) return DQ4410_OK;

    m_hDoneEvent.Reset();
    m_nFailedSamples = 0;
    m_bRun = 1;
    m_bRunning = 1;
    StartThread();
    int32_t result = m_hDoneEvent.Wait(timeoutMs) ? DQ4410_OK : DQ4410_ERR_TIMEOUT;
    m_bRun = 0;
    ReleaseThread(10);
    // Every sample went out, but a card that refused one of them has not the
    // voltages the caller asked for: that is a failed transfer, not success.
    if (result == DQ4410_OK && m_nFailedSamples.load() != 0) result = DQ4410_ERR_DEVICE;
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
