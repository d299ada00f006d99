#include "ai_ctrl/singleread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <vector>

#include "wire/fifo_watch.h"
#include "platform/platform.h"
#include "transport/transport.h"

namespace dq4410 {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

CSingleRead::CSingleRead() : m_spLock(new CLock) {}

CSingleRead::~CSingleRead() = default;

// The library never configures this engine; timing lives in the continuous one.
int32_t CSingleRead::CfgTiming(double, uint32_t, uint32_t) { return DQ4410_ERR_NO_TIMING; }

int32_t CSingleRead::Read(uint32_t nSamplesPerChan, uint32_t* pnRead, uint32_t* pBuffer,
                          uint32_t nBufferSize, uint32_t nFillMode, double dTimeout) {
    const uint32_t stops = m_nStops.load();  // a Stop from here on ends this read
    const uint32_t n = m_nChannels;
    const uint32_t w = nSamplesPerChan;
    if (!pnRead) return DQ4410_ERR_NULL_POINTER;
    if (w != 0 && !pBuffer) return DQ4410_ERR_NULL_POINTER;
    if (uint64_t{nBufferSize} < uint64_t{w} * n) return DQ4410_ERR_BUFFER_TOO_SMALL;
    *pnRead = 0;
    if (n == 0) return DQ4410_ERR_AI_NOT_INITIALISED;  // Init never ran: no scan size

    const uint32_t start = platform::tickCount();
    auto timedOut = [&] {
        if (!(dTimeout > 0)) return false;
        return static_cast<uint32_t>(platform::tickCount() - start) * 0.001 > dTimeout;
    };
    // Every wait of the read ends by its deadline (the time-out and the grace
    // after it): the wait for an earlier read on this engine, and each sample
    // transfer, whoever else uses the pipe meanwhile (the other engine's
    // worker, a stop packet that left the card idle). Without a time-out
    // each transfer gets kStalledTransferMs of its own.
    std::optional<Clock::time_point> readDeadline;
    if (dTimeout > 0) {
        const double ms = std::min(dTimeout * 1000.0, 1e12) + kTimeoutGraceMs;
        readDeadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(ms));
    }

    int32_t result = DQ4410_OK;
    if (readDeadline) {
        if (!m_spLock->LockBefore(*readDeadline)) return DQ4410_ERR_TIMEOUT;
    } else {
        m_spLock->Lock();
    }
    CLock::Holder hold(m_spLock, CLock::kAdopt);
    const uint32_t block = n * kBlockScans;
    std::vector<uint16_t> temp(std::size_t{block} + 10);
    const HANDLE h = m_hDevice;
    {
        std::lock_guard<std::mutex> g(m_stopGuard);
        // Stopped while it waited for an earlier read to end.
        if (m_nStops.load() != stops) return DQ4410_ERR_AI_NOT_STARTED;
        m_bReading = true;
    }
    // A card service in between holds samples too (and says itself when it
    // lost some); the card's FIFO alone is watched here.
    CFifoWatch fifo(m_dClockRate.load() / n,
                    (uint64_t{CFifoWatch::FifoSamples()} + platform::hostBufferSamples(h)) / n);
    auto secondsNow = [] { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); };

    // One transfer under the watch: DQ4410_OK, or the code that ends the read.
    // A block that comes after samples the card's FIFO had to drop (more
    // scans were due from its clock than it holds) ends the read before it
    // is delivered: the scans delivered are those before the gap.
    auto transfer = [&](uint16_t* dst, uint32_t count, bool block) -> int32_t {
        int64_t limitMs = kStalledTransferMs;
        if (readDeadline) {
            limitMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(*readDeadline - Clock::now()).count();
            if (limitMs <= 0) return DQ4410_ERR_TIMEOUT;
        }
        const int ok = BulkReadSamplesWithin(h, dst, count, nullptr,
                                             int32_t(std::min<int64_t>(limitMs, INT32_MAX)));
        const int error = ok ? 0 : errno;
        if (m_nStops.load() != stops) return DQ4410_ERR_AI_NOT_STARTED;
        if (!ok && error == ETIMEDOUT) return DQ4410_ERR_TIMEOUT;
        if (ok)
            return block && fifo.Arrived(kBlockScans, secondsNow()) ? DQ4410_ERR_AI_OVERFLOW : DQ4410_OK;
        // Samples were lost before they reached this process (a card
        // service's host buffer overflowed while the caller was away): the
        // scans delivered come before the gap, and the read ends there.
        return error == EOVERFLOW ? DQ4410_ERR_AI_OVERFLOW : DQ4410_ERR_DEVICE;
    };

    // A card that did not take the start packet streams nothing: the read
    // fails at once instead of waiting for samples that cannot come.
    uint16_t settling[kSettlingSamples];
    result = SendRunControl(h, wire::kRunStart) ? transfer(settling, kSettlingSamples, false)
                                                : DQ4410_ERR_DEVICE;

    if (result == DQ4410_OK && nFillMode == 1) {
        const uint64_t total = uint64_t{w} * n;
        uint64_t pos = 0;
        while (pos < total) {
            if ((result = transfer(temp.data(), block, true)) != DQ4410_OK) break;
            uint64_t k = block - (block % n);
            if (pos + k > total) k = total - pos;
            std::copy(temp.begin(), temp.begin() + static_cast<std::ptrdiff_t>(k), pBuffer + pos);
            pos += k;
            *pnRead += static_cast<uint32_t>(k / n);
            if (timedOut()) {
                result = DQ4410_ERR_TIMEOUT;
                break;
            }
        }
    } else if (result == DQ4410_OK) {
        uint32_t j = 0;
        while (j < w) {
            if ((result = transfer(temp.data(), block, true)) != DQ4410_OK) break;
            const uint16_t* word = temp.data();
            for (uint32_t s = 0; s < kBlockScans && j < w; ++s) {
                for (uint32_t c = 0; c < n; ++c) pBuffer[std::size_t{c} * w + j] = *word++;
                ++j;
                *pnRead = j;
            }
            if (timedOut()) {
                result = DQ4410_ERR_TIMEOUT;
                break;
            }
        }
    }

    // A card that did not take the stop packet may still be acquiring: the
    // scans delivered stay, the read answers the device error (unless it
    // had already failed otherwise).
    if (!SendRunControl(h, wire::kRunStop) && result == DQ4410_OK) result = DQ4410_ERR_DEVICE;
    // Stop told the read is over, so no cancel of its can come after this.
    bool stopped;
    {
        std::lock_guard<std::mutex> g(m_stopGuard);
        m_bReading = false;
        stopped = m_nStops.load() != stops;
    }
    if (stopped) platform::forgetCancel(h, DQ4410_PIPE_SAMPLES);
    // A Stop that came after the last block still ends the read as stopped.
    return stopped ? DQ4410_ERR_AI_NOT_STARTED : result;
}

int32_t CSingleRead::RegisterNSamplesEvent(uint32_t, HANDLE) { return DQ4410_ERR_NO_TIMING; }
int32_t CSingleRead::WaitSamplesEvent(double) { return DQ4410_ERR_NO_TIMING; }
int32_t CSingleRead::RegisterEventDone(HANDLE) { return DQ4410_ERR_NO_TIMING; }
int32_t CSingleRead::WaitDoneEvent(double) { return DQ4410_ERR_NO_TIMING; }
int32_t CSingleRead::Start() { return DQ4410_OK; }
int32_t CSingleRead::Stop() {
    // Ends a read in progress (and any waiting for it) at once; with none,
    // there is nothing to stop.
    std::lock_guard<std::mutex> g(m_stopGuard);
    m_nStops.fetch_add(1);
    if (m_bReading) platform::cancelTransfers(m_hDevice, DQ4410_PIPE_SAMPLES);
    return DQ4410_OK;
}
int32_t CSingleRead::IsRunning() { return 0; }
int32_t CSingleRead::IsTimingSet() { return 0; }
void CSingleRead::Reset() {}
double CSingleRead::GetTimingFlag() { return 0.0; }

}  // namespace dq4410
