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

double SecondsNow() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Every wait of a read ends by its deadline (the time-out and the grace
// after it): the wait for an earlier read on this engine, and each sample
// transfer, whoever else uses the pipe meanwhile (the other engine's
// worker, a stop packet that left the card idle). Without a time-out there
// is none, and each transfer gets kStalledTransferMs of its own.
std::optional<Clock::time_point> ReadDeadline(double dTimeout) {
    if (!(dTimeout > 0)) return std::nullopt;
    const double ms = std::min(dTimeout * 1000.0, 1e12) + CSingleRead::kTimeoutGraceMs;
    return Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

// The card's side of one Read, once it holds the engine: the settling read,
// the blocks under the FIFO watch, their scans into the caller's buffer.
// Lives on the caller's thread for that read only.
class CSingleRead::ReadPass {
public:
    ReadPass(const CSingleRead& engine, HANDLE h, uint32_t channels, uint32_t stops, uint32_t startTick,
             double dTimeout, std::optional<Clock::time_point> deadline, std::vector<uint16_t>& temp)
        : m_engine(engine), m_h(h), m_n(channels), m_block(channels * kBlockScans), m_stops(stops),
          m_startTick(startTick), m_dTimeout(dTimeout), m_deadline(deadline), m_temp(temp),
          // A card service in between holds samples too (and says itself
          // when it lost some); the card's FIFO alone is watched here.
          m_fifo(engine.m_dClockRate.load() / channels,
                 (uint64_t{CFifoWatch::FifoSamples()} + platform::hostBufferSamples(h)) / channels) {}

    // A card that did not take the start packet streams nothing: the read
    // fails at once instead of waiting for samples that cannot come.
    int32_t Settle() {
        uint16_t settling[kSettlingSamples];
        return SendRunControl(m_h, wire::kRunStart) ? Transfer(settling, kSettlingSamples, false)
                                                    : DQ4410_ERR_DEVICE;
    }

    // Scans one after another, the channels of each side by side.
    int32_t FillInterleaved(uint32_t w, uint32_t* pBuffer, uint32_t* pnRead) {
        const uint64_t total = uint64_t{w} * m_n;
        uint64_t pos = 0;
        while (pos < total) {
            if (const int32_t result = NextBlock(); result != DQ4410_OK) return result;
            uint64_t k = m_block - (m_block % m_n);
            if (pos + k > total) k = total - pos;
            std::copy(m_temp.begin(), m_temp.begin() + static_cast<std::ptrdiff_t>(k), pBuffer + pos);
            pos += k;
            *pnRead += static_cast<uint32_t>(k / m_n);
            if (TimedOut()) return DQ4410_ERR_TIMEOUT;
        }
        return DQ4410_OK;
    }

    // Channel after channel, w scans of each.
    int32_t FillByChannel(uint32_t w, uint32_t* pBuffer, uint32_t* pnRead) {
        uint32_t j = 0;
        while (j < w) {
            if (const int32_t result = NextBlock(); result != DQ4410_OK) return result;
            const uint16_t* word = m_temp.data();
            for (uint32_t s = 0; s < kBlockScans && j < w; ++s) {
                for (uint32_t c = 0; c < m_n; ++c) pBuffer[std::size_t{c} * w + j] = *word++;
                ++j;
                *pnRead = j;
            }
            if (TimedOut()) return DQ4410_ERR_TIMEOUT;
        }
        return DQ4410_OK;
    }

private:
    bool TimedOut() const {
        if (!(m_dTimeout > 0)) return false;
        return static_cast<uint32_t>(platform::tickCount() - m_startTick) * 0.001 > m_dTimeout;
    }

    int32_t NextBlock() { return Transfer(m_temp.data(), m_block, true); }

    // One transfer under the watch: DQ4410_OK, or the code that ends the read.
    // A block that comes after samples the card's FIFO had to drop (more
    // scans were due from its clock than it holds) ends the read before it
    // is delivered: the scans delivered are those before the gap.
    int32_t Transfer(uint16_t* dst, uint32_t count, bool watched) {
        int64_t limitMs = kStalledTransferMs;
        if (m_deadline) {
            limitMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(*m_deadline - Clock::now()).count();
            if (limitMs <= 0) return DQ4410_ERR_TIMEOUT;
        }
        const int ok = BulkReadSamplesWithin(m_h, dst, count, nullptr,
                                             int32_t(std::min<int64_t>(limitMs, INT32_MAX)));
        const int error = ok ? 0 : errno;
        if (m_engine.m_nStops.load() != m_stops) return DQ4410_ERR_AI_NOT_STARTED;
        if (!ok && error == ETIMEDOUT) return DQ4410_ERR_TIMEOUT;
        if (ok)
            return watched && m_fifo.Arrived(kBlockScans, SecondsNow()) ? DQ4410_ERR_AI_OVERFLOW
                                                                        : DQ4410_OK;
        // Samples were lost before they reached this process (a card
        // service's host buffer overflowed while the caller was away): the
        // scans delivered come before the gap, and the read ends there.
        return error == EOVERFLOW ? DQ4410_ERR_AI_OVERFLOW : DQ4410_ERR_DEVICE;
    }

    const CSingleRead& m_engine;
    const HANDLE m_h;
    const uint32_t m_n;
    const uint32_t m_block;  // the words of one block
    const uint32_t m_stops;  // the engine's stop count as the read came in
    const uint32_t m_startTick;
    const double m_dTimeout;
    const std::optional<Clock::time_point> m_deadline;
    std::vector<uint16_t>& m_temp;  // one block and room to spare
    CFifoWatch m_fifo;
};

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
    const std::optional<Clock::time_point> readDeadline = ReadDeadline(dTimeout);
    if (readDeadline) {
        if (!m_spLock->LockBefore(*readDeadline)) return DQ4410_ERR_TIMEOUT;
    } else {
        m_spLock->Lock();
    }
    CLock::Holder hold(m_spLock, CLock::kAdopt);
    std::vector<uint16_t> temp(std::size_t{n} * kBlockScans + 10);
    const HANDLE h = m_hDevice;
    // Stopped while it waited for an earlier read to end.
    if (!BeginReading(stops)) return DQ4410_ERR_AI_NOT_STARTED;

    ReadPass pass(*this, h, n, stops, start, dTimeout, readDeadline, temp);
    int32_t result = pass.Settle();
    if (result == DQ4410_OK)
        result = nFillMode == 1 ? pass.FillInterleaved(w, pBuffer, pnRead)
                                : pass.FillByChannel(w, pBuffer, pnRead);

    // A card that did not take the stop packet may still be acquiring: the
    // scans delivered stay, the read answers the device error (unless it
    // had already failed otherwise).
    if (!SendRunControl(h, wire::kRunStop) && result == DQ4410_OK) result = DQ4410_ERR_DEVICE;
    const bool stopped = EndReading(stops);
    if (stopped) platform::forgetCancel(h, DQ4410_PIPE_SAMPLES);
    // A Stop that came after the last block still ends the read as stopped.
    return stopped ? DQ4410_ERR_AI_NOT_STARTED : result;
}

bool CSingleRead::BeginReading(uint32_t stops) {
    std::lock_guard<std::mutex> g(m_stopGuard);
    if (m_nStops.load() != stops) return false;
    m_bReading = true;
    return true;
}

bool CSingleRead::EndReading(uint32_t stops) {
    // Stop told the read is over, so no cancel of its can come after this.
    std::lock_guard<std::mutex> g(m_stopGuard);
    m_bReading = false;
    return m_nStops.load() != stops;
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
