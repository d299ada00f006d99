#include "ai_ctrl/dllthread.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "ai_ctrl/aicfg.h"
#include "wire/fifo_watch.h"
#include "platform/platform.h"
#include "transport/transport.h"

namespace dq4410 {

namespace {

void SleepOneMs() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

bool ThresholdSet(uint32_t t) { return t != 0 && t != CDllThread::kNoThreshold; }

double SecondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The transfer-size rule: as many whole blocks as the stream fills in
// `seconds` at this aggregate rate, at least one, and no more than
// kMaxTransferBytes hold.
uint32_t WholeBlocksWithin(double seconds, double totalRate, uint32_t channels) {
    constexpr uint32_t kBlock = CDllThread::kBlockScans;
    if (channels == 0) return kBlock;
    const double blockSeconds = double(kBlock) * channels / std::max(totalRate, 1.0);
    const double blocks = std::floor(seconds / blockSeconds);
    const uint32_t byBytes = std::max<uint32_t>(1, CDllThread::kMaxTransferBytes / (kBlock * channels * 2));
    const uint32_t n = blocks < 1.0 ? 1u : uint32_t(std::min<double>(blocks, byBytes));
    return n * kBlock;
}

}  // namespace

uint32_t CDllThread::TransferScans(double totalRate, uint32_t channels) {
    return WholeBlocksWithin(kTransferSeconds, totalRate, channels);
}

uint32_t CDllThread::LongestTransferScans(double totalRate, uint32_t channels) {
    return std::max(TransferScans(totalRate, channels),
                    WholeBlocksWithin(kLongestTransferSeconds, totalRate, channels));
}

uint32_t CDllThread::AheadReads(double roundTrip, double scanRate, uint32_t transferScans,
                                uint32_t bufferScans) {
    if (!(roundTrip > 0) || transferScans == 0) return 1;
    const double wanted = std::ceil(2.0 * roundTrip * scanRate / transferScans);
    // The buffer keeps room for them and the one being read, twice over.
    const uint32_t fit = bufferScans / (2 * transferScans);
    const uint32_t most = std::min<uint32_t>(kMostAheadReads, fit > 1 ? fit - 1 : 1);
    return uint32_t(std::clamp<double>(wanted, 1.0, std::max<uint32_t>(most, 1)));
}

uint32_t CDllThread::PacedTransferScans(uint32_t need, uint32_t have, uint32_t shortScans,
                                        uint32_t longestScans) {
    if (need <= shortScans || longestScans <= shortScans) return shortScans;
    const uint64_t lack = need - have % need;
    const uint64_t blocks = (lack + kBlockScans - 1) / kBlockScans * kBlockScans;
    return uint32_t(std::clamp<uint64_t>(blocks, shortScans, longestScans));
}

CDllThread::CDllThread() : m_spBuffer(std::make_shared<CSampleBuffer<uint16_t>>()) {}

CDllThread::~CDllThread() {
    Close();
    m_dTotalRate = 0.0;
    // Callers still waiting are let go.
    m_hSamplesEvent.Set();
    m_hDoneEvent.Set();
}

int32_t CDllThread::CfgTiming(double dRate, uint32_t nSampleMode, uint32_t nSamplesPerChan) {
    return Configure(dRate, nSampleMode, nSamplesPerChan, nullptr);
}

int32_t CDllThread::Configure(double dRate, uint32_t nSampleMode, uint32_t nSamplesPerChan,
                              const std::function<int32_t()>& sendToCard) {
    std::lock_guard<std::mutex> control(m_control);
    if (IsRunning()) return DQ4410_ERR_AI_RUNNING;
    const uint32_t n = m_nChannels;
    if (n == 0) return DQ4410_ERR_AI_NOT_INITIALISED;  // Init never ran: there is no scan size
    // Under m_control: no Start can come between this check and the card
    // taking the new clock.
    if (sendToCard) {
        if (const int32_t code = sendToCard(); code != DQ4410_OK) return code;
    }
    m_dTotalRate = n * dRate;
    const uint32_t rate = static_cast<uint32_t>(m_dTotalRate);
    // A buffer that cannot hold one whole block above the worker's limit would
    // never take a sample (many channels at a very low rate): it gets three.
    const uint64_t minSamples = AiBufferMinSamples(rate, nSamplesPerChan, n);
    bool allocated;
    {
        // Under the buffer lock: a Read of the run stopped just before may
        // still be copying out of the old block.
        CLock::Holder g(m_spBuffer->GetLock());
        allocated = m_spBuffer->Allocate(rate, minSamples, n);
        m_nScansBuffered = 0;
    }
    if (!allocated) {
        // No block: the engine must not be startable.
        m_dTotalRate = 0.0;
        return DQ4410_ERR_OUT_OF_MEMORY;
    }
    m_nSamplesPerChan = nSamplesPerChan;
    m_nSampleMode = nSampleMode;
    m_nSamplesThreshold = 0;
    return DQ4410_OK;
}

int32_t CDllThread::Exclusive(const std::function<int32_t()>& op) {
    std::lock_guard<std::mutex> control(m_control);
    return op();
}

int32_t CDllThread::Start() { return Start(nullptr); }

int32_t CDllThread::Start(const std::function<bool()>& clockPaces,
                          const std::function<bool()>& runsFromStart) {
    std::lock_guard<std::mutex> control(m_control);
    if (m_dTotalRate == 0.0) return DQ4410_ERR_NO_TIMING;
    if (IsRunning()) return DQ4410_ERR_AI_RUNNING;
    if (clockPaces) m_bClockKnown = clockPaces() ? 1 : 0;
    m_bRunsFromStart = runsFromStart && runsFromStart() ? 1 : 0;
    // A card that is gone never delivers: say so now rather than let every
    // Read wait for samples that cannot come.
    if (m_bClosed.load() || platform::deviceGone(m_hDevice)) return DQ4410_ERR_DEVICE;
    {
        // A Read of the run before may still be copying.
        CLock::Holder g(m_spBuffer->GetLock());
        m_nScansBuffered = 0;
        m_gaps.clear();
        m_nScansTaken = 0;
        m_nNextGap = kNoGap;
    }
    m_bOverflow = 0;
    m_bDeviceError = 0;
    m_bSamplesArmed = 1;
    m_nReadNeed = 0;
    m_nScanRate = m_nChannels == 0 ? 0u : uint32_t(std::min(m_dTotalRate / m_nChannels, 4e9));
    m_bRun = 1;
    m_bStopSent = 0;
    m_nCmdStep = kStarting;
    try {
        m_hThread = std::make_unique<CWorkerThread>([this] {
            // Named, so that it shows in the thread lists of tools (top -H).
            pthread_setname_np(pthread_self(), kWorkerThreadName);
            try {
                AcquireThreadProc(this);
            } catch (...) {
                // Nothing may leave the thread; the engine then just delivers no more.
            }
        });
    } catch (const std::system_error&) {
        // No thread: the engine stays stopped and says so.
        m_bRun = 0;
        return DQ4410_ERR_OUT_OF_MEMORY;
    }
    m_bThreadHeld = 1;
    return DQ4410_OK;
}

unsigned CDllThread::AcquireThreadProc(void* pParam) {
    return static_cast<CDllThread*>(pParam)->RunWorker();
}

unsigned CDllThread::RunWorker() {
    const HANDLE h = m_hDevice;
    const uint32_t n = m_nChannels;
    const uint32_t mode = m_nSampleMode;
    const uint32_t samplesPerChan = m_nSamplesPerChan;
    CSampleBuffer<uint16_t>& buf = *m_spBuffer;
    const uint32_t limit = buf.GetCapacityScans() - 3;
    // Whole blocks per transfer, as many as the rate fills in about 20 ms:
    // the cost of a transfer and of the wake-ups around it is then paid about
    // 50 times a second, whatever the rate.
    const uint32_t transferScans = TransferScans(m_dTotalRate, n);
    // Longer ones for Reads that wait for more, where the backend keeps no
    // reads of that length queued on the card (the USB backend does, and the
    // FIFO inference below counts them).
    // Over a link with a long round trip (a card on another machine) one
    // read asked ahead cannot carry the stream: as many are kept asked as
    // twice the round trip's worth of it (measured by the backend, which
    // opens the sample pipe's connection here, before the card starts).
    const double roundTrip = platform::streamRoundTrip(h, DQ4410_PIPE_SAMPLES);
    const uint32_t aheadReads = AheadReads(roundTrip, m_dTotalRate / std::max(n, 1u), transferScans, limit);
    platform::setStreamAhead(h, DQ4410_PIPE_SAMPLES, aheadReads);
    const uint32_t longestScans = platform::streamQueuedReads(h) == 0 && aheadReads <= 1
                                      ? LongestTransferScans(m_dTotalRate, n)
                                      : transferScans;
    uint64_t acquired = 0;
    // The card's own clock (40 MHz over the divider it was given), when it
    // paces the stream by itself.
    const uint32_t divider = ClockDivider(m_dTotalRate);
    const double scanRate = m_bClockKnown.load() && divider != 0 ? aicfg::kBaseClock / divider / n : 0.0;
    // A card service in between holds samples too: they are lost only once
    // its buffer is full as well (it then says so itself). So do the reads a
    // backend keeps queued on the card: their samples have left its FIFO.
    CFifoWatch fifo(scanRate, (uint64_t{CFifoWatch::FifoSamples()} + platform::hostBufferSamples(h)) / n +
                                  uint64_t{platform::streamQueuedReads(h)} * transferScans);
    // Where a loss the clock tells lies in the stream: a card's FIFO that
    // overflows keeps what it holds and drops what comes after, so the
    // scans it held when the worker found the loss (a full FIFO, in whole
    // scans) still come before the gap. What the host may hold besides is
    // counted only where it must be full (below): an early mark puts the
    // gap inside a read that answers the overflow, never in one that
    // answered 0.
    const uint64_t heldByCard = uint64_t{CFifoWatch::FifoSamples()} / n;
    // Until the settling words have left, they fill part of the FIFO: a loss
    // found at the first block may have begun while they were still there.
    const uint64_t heldAtFirst = (uint64_t{CFifoWatch::FifoSamples()} -
                                  std::min<uint64_t>(CFifoWatch::FifoSamples(), kSettlingSamples)) /
                                 n;
    // A card service in between tells every loss itself, at the read that
    // follows it (it drops what it held): only it knows where the gap lies.
    const bool serviceTells = platform::hostBufferSamples(h) != 0;
    uint64_t arrived = 0;      // scans of this run in the buffer or handed out
    uint64_t lossAt = kNoGap;  // `arrived` when the last loss was marked
    // Marks a loss found after `arrived` scans, `held` more of them before
    // the gap; under the buffer lock. Found again before another block came,
    // it is the same loss.
    auto lost = [&](uint64_t held) {
        if (lossAt == arrived) return;
        lossAt = arrived;
        MarkGapLocked(arrived + held);
    };

    // Counted from the start packet's answer: the card fills its FIFO from
    // the moment it took the packet, and the answer left it then, to come
    // back the way the samples do. So the scans the clock has made by the
    // time the answer is here plus t are those it had made when a block
    // that is here at that time left the card, whatever the link's delays:
    // the watch sees what the FIFO held then, and the scans on their way
    // never count as in it. Over a local link the exchange takes
    // microseconds.
    double startSent = SecondsNow();
    bool started = SendRunControl(h, wire::kRunStart);
    if (m_bRunsFromStart.load()) fifo.Begin(SecondsNow());
    // With an edge trigger the watch learns when the first reads went to the
    // card (a FIFO that filled before they came is told by the first blocks).
    bool firstAsked = false;
    auto firstReadsAsked = [&] {
        if (firstAsked) return;
        firstAsked = true;
        if (!m_bRunsFromStart.load() && !serviceTells)
            fifo.FirstReadsAsked(SecondsNow() - startSent, heldAtFirst,
                                 std::min<uint64_t>(transferScans, heldAtFirst / 4));
    };
    int32_t starting = kStarting;
    m_nCmdStep.compare_exchange_strong(starting, kPastStart);
    uint16_t settling[kSettlingSamples];
    // A continuous run asks the card for its first transfers together with
    // the settling read, in one send, when they fit: over a slow link the
    // FIFO then fills for one round trip (the start packet's) before the
    // first blocks leave the card, not for three. Those transfers are then
    // taken whole, as any reads asked ahead are (below).
    const bool askedWithSettling = mode == 1 && (uint64_t{aheadReads} + 1) * transferScans <= limit;
    uint32_t aheadLeft = 0;  // reads asked ahead that the backend still keeps
    if (!started) {
        // A card that did not take its start packet streams nothing: the
        // run fails now rather than let every Read wait for samples that
        // cannot come (unless Stop cancelled the packet: the run just ends).
        if (m_bRun.load()) Fail();
    } else {
        bool settled = false;
        if (askedWithSettling) {
            firstReadsAsked();
            if (StreamReadSamples(h, settling, kSettlingSamples, nullptr, true, transferScans * n)) {
                settled = true;
                aheadLeft = aheadReads + 1;
            } else if (m_bRun.load()) {
                // The card refused the settling read, and the reads asked
                // behind it may have taken the settling words. Nothing of the
                // run has been read yet: it begins again from a fresh start
                // packet, settled the plain way (below).
                EndSampleStream(h);
                firstAsked = false;
                if (platform::deviceGone(h)) {
                    Fail();
                } else {
                    startSent = SecondsNow();
                    started = SendRunControl(h, wire::kRunStart);
                    if (m_bRunsFromStart.load()) fifo.Begin(SecondsNow());
                    if (!started) Fail();
                }
            }
        }
        // The settling words must leave the card before the first block: a
        // settling read the card failed is made again, as a failed sample
        // transfer is (else its words would come out as the run's first
        // samples).
        const uint32_t since = platform::tickCount();
        uint32_t pause = 1;
        while (!settled && started && m_bRun.load() && !m_bDeviceError.load() &&
               !BulkReadSamples(h, settling, kSettlingSamples, nullptr)) {
            if (platform::deviceGone(h) || platform::tickCount() - since >= kFailingTransfersMs) {
                Fail();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            pause = std::min(pause * 2, kRetryMaxMs);
        }
    }
    {
        CLock::Holder g(buf.GetLock());
        m_nScansBuffered = 0;
    }

    bool failing = false;  // the card is there but failed the last transfer
    uint32_t failingSince = 0, retryMs = 1;
    // A continuous run asks the card for the next transfer before it waits
    // for this one, whenever both are sure to fit: the card never waits for
    // the host between transfers. Once asked, the next transfer is taken
    // whole (it fits: Reads only take scans out).
    while (m_bRun.load() && !m_bDeviceError.load()) {
        uint32_t want = transferScans;
        // Reads that wait for more than one transfer at a time get their
        // scans in one, so the worker and the Read wake once for them, not
        // once per 20 ms. Not with a samples event: it fires only between
        // transfers, and must not wait for a long one.
        const uint32_t need = m_nReadNeed.load();
        const bool paced = mode == 1 && longestScans > transferScans && need > transferScans &&
                           !ThresholdSet(m_nSamplesThreshold.load());
        buf.Lock();
        const uint32_t have = m_nScansBuffered.load();
        if (paced) want = PacedTransferScans(need, have, transferScans, longestScans);
        if (mode == 1) {
            acquired = 0;
            // No room for a whole block while the card streams: the worker
            // waits for room, and the samples wait in the card's FIFO (and
            // in a card service's buffer). They are lost only once those are
            // full too, which the clock tells; without a known clock nothing
            // can tell, so the run is flagged at once (until Start or Stop).
            // The reads a backend keeps queued on the card were filled
            // long before its FIFO: their scans come before the gap too.
            // Without a known clock nothing tells whether or where the card
            // drops: the gap is marked where the buffer filled up.
            if (limit - have < kBlockScans && !serviceTells) {
                if (!fifo.Watching()) lost(0);
                else if (fifo.Exceeded(SecondsNow()))
                    lost(heldByCard + uint64_t{platform::streamQueuedReads(h)} * transferScans);
            }
        } else if (acquired < samplesPerChan) {
            // A finite run takes the blocks its count needs, no more.
            const uint64_t rest = samplesPerChan - acquired;
            want = uint32_t(std::min<uint64_t>(want, (rest + kBlockScans - 1) / kBlockScans * kBlockScans));
        }
        // The threshold never holds a block back: the card keeps streaming
        // whatever the caller waits for, and the event fires at the first
        // block that reaches it.
        want = std::min(want, limit - have);
        buf.Unlock();
        want -= want % kBlockScans;  // whole blocks only
        if (aheadLeft > 0) want = transferScans;
        const bool room = uint64_t{have} + (uint64_t{aheadReads} + 1) * transferScans <= limit;
        // A long transfer is not asked ahead: the next one's length is only
        // known once the Reads have taken this one's scans (and the card's
        // FIFO holds the stream meanwhile).
        const bool askAhead = mode == 1 && want == transferScans && room && !paced;
        if (want != 0) {
            // The transfer goes straight into the buffer, past the scans it
            // holds, outside the buffer lock: a Read never waits on a
            // transfer that may not complete (trigger paused, card stalled),
            // and its time-out holds. Reads meanwhile only take scans out and
            // move the rest down, all below `have`: they never touch the
            // part the transfer fills, and it still fits (have + want <=
            // limit).
            uint16_t* const into = buf.GetData() + std::size_t{have} * n;
            unsigned got = 0;
            firstReadsAsked();
            const int ok = StreamReadSamples(h, into, want * n, &got, askAhead);
            const int readError = ok ? 0 : errno;
            aheadLeft = askAhead ? aheadReads : aheadLeft - (aheadLeft > 0);
            // Only whole scans that arrived count; a failed transfer (card gone,
            // transfer abandoned by Stop) delivers nothing.
            const uint32_t scans = ok ? std::min<uint32_t>(got / n, want) : 0;
            // More scans left in the card than its FIFO holds: samples were
            // dropped there, after what the FIFO held. Marked before the
            // block can be read, so no Read hands out scans past the gap.
            const bool lossBefore = scans && fifo.Arrived(scans, SecondsNow());
            if (scans) {
                CLock::Holder g(buf.GetLock());
                // A FIFO found full by the first reads held heldAtFirst scans.
                if (lossBefore && !serviceTells && fifo.LostAtFirstFill())
                    lost(heldAtFirst > arrived ? heldAtFirst - arrived : 0);
                else if (lossBefore && !serviceTells) lost(arrived == 0 ? heldAtFirst : heldByCard);
                arrived += scans;
                // After the scans that are left, which Reads in the meantime
                // may have moved down.
                const uint32_t at = m_nScansBuffered.load();
                if (at != have) {
                    std::memmove(buf.GetData() + std::size_t{at} * n, into,
                                 std::size_t{scans} * n * sizeof(uint16_t));
                }
                m_nScansBuffered = at + scans;
            }
            acquired += scans;
            // Readers sleep until the scans they wait for are all there (or
            // those up to a gap).
            if (scans && (m_nScansBuffered.load() >= m_nReadWant.load() || GapReached())) {
                {
                    std::lock_guard<std::mutex> g(m_arrivalMutex);
                    m_nReadWant = kNobodyWaits;
                }
                m_arrival.notify_all();
            }
            if (ok) {
                failing = false;
            } else if (!m_bRun.load()) {
                // Abandoned by Stop.
            } else if (readError == EOVERFLOW) {
                // Samples were lost before they reached this process (the
                // card service's host buffer overflowed and dropped what it
                // held): the gap lies after the scans that came so far, and
                // the stream goes on.
                {
                    CLock::Holder g(buf.GetLock());
                    lost(0);
                }
                {
                    std::lock_guard<std::mutex> g(m_arrivalMutex);
                    m_nReadWant = kNobodyWaits;
                }
                m_arrival.notify_all();
            } else if (platform::deviceGone(h)) {
                Fail();  // nothing will come again: no retries
            } else {
                // The card is there but failed the transfer: retried at a
                // falling pace for a short while, then the run fails.
                const uint32_t now = platform::tickCount();
                if (!failing) {
                    failing = true;
                    failingSince = now;
                    retryMs = 1;
                }
                if (now - failingSince >= kFailingTransfersMs) {
                    Fail();
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(retryMs));
                    retryMs = std::min(retryMs * 2, kRetryMaxMs);
                }
            }
        } else {
            SleepOneMs();
        }
        if (mode == 0 && acquired >= samplesPerChan) {
            m_hDoneEvent.Set();
            m_hUserDoneEvent.signal();
            m_bRun = 0;
        }
        // Disarmed before the callers hear of it: a Read that the signal lets
        // run re-arms after this, and its re-arm is never undone.
        const uint32_t t = m_nSamplesThreshold.load();
        int32_t armed = 1;
        if (ThresholdSet(t) && m_nScansBuffered.load() >= t &&
            m_bSamplesArmed.compare_exchange_strong(armed, 0)) {
            m_hSamplesEvent.Set();
            m_hUserSamplesEvent.signal();
        }
    }

    // What was asked ahead belongs to the run that ends here.
    EndSampleStream(h);
    BeginStopPacket(h);
    // Stop tells the caller whether the card took it: one that did not may
    // still be acquiring.
    if (SendRunControl(h, wire::kRunStop)) m_bStopSent = 1;
    return 0;
}

int32_t CDllThread::Read(uint32_t nSamplesPerChan, uint32_t* pnRead, uint32_t* pBuffer,
                         uint32_t nBufferSize, uint32_t nFillMode, double dTimeout) {
    const uint32_t stops = m_nStopCount.load();  // before IsRunning: a Stop after it shows
    if (!IsRunning()) return DQ4410_ERR_AI_NOT_STARTED;
    if (pnRead) *pnRead = 0;
    if (nFillMode != 0 && nFillMode != 1) return DQ4410_ERR_FILL_MODE;
    if (!pnRead) return DQ4410_ERR_NULL_POINTER;
    const uint32_t n = m_nChannels;
    const uint32_t w = nSamplesPerChan;
    if (w != 0 && !pBuffer) return DQ4410_ERR_NULL_POINTER;
    if (uint64_t{nBufferSize} < uint64_t{w} * n) return DQ4410_ERR_BUFFER_TOO_SMALL;

    // What the worker may size its transfers by while this Read waits: its
    // scans, when its time-out lets them all come with a long transfer to
    // spare (one that would give up first wants what there is by then).
    const uint32_t rate = m_nScanRate.load();
    const uint32_t need = rate != 0 && dTimeout >= double(w) / rate + kLongestTransferSeconds ? w : 0;
    int32_t result = DQ4410_ERR_TIMEOUT;
    const uint32_t start = platform::tickCount();
    for (;;) {
        // A run that failed delivers what it has at once; one that was
        // stopped or closed under the Read delivers nothing more.
        if (m_bDeviceError.load()) break;
        if (m_bClosed.load() || m_nStopCount.load() != stops) return EndedCode();
        const uint32_t elapsedMs = static_cast<uint32_t>(platform::tickCount() - start);
        if (!(elapsedMs * 0.001 < dTimeout)) break;
        if (m_nScansBuffered.load() >= w || GapReached()) {
            result = DQ4410_OK;
            break;
        }
        // Until the scans are there or the time is up (in slices, so a
        // changed clock costs at most one slice).
        const double leftMs = dTimeout * 1000.0 - elapsedMs;
        const int64_t sliceMs = leftMs > 250.0 ? 250 : std::max<int64_t>(1, int64_t(leftMs) + 1);
        const auto sliceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(sliceMs);
        std::unique_lock<std::mutex> g(m_arrivalMutex);
        for (;;) {
            // Announced before the count is looked at again: a worker that
            // adds scans after that look sees the announcement. Again after
            // every wake-up, which may have been another reader's.
            const uint32_t waiting = m_nReadWant.load();
            if (w < waiting) m_nReadWant = w;
            if (waiting == kNobodyWaits || need < m_nReadNeed.load()) m_nReadNeed = need;
            if (m_nScansBuffered.load() >= w || GapReached() || Interrupted(stops)) break;
            if (m_arrival.wait_until(g, sliceEnd) == std::cv_status::timeout) break;
        }
    }

    uint32_t count = 0;
    // With nothing buffered there is nothing to copy or move, so the lock is
    // not needed (unless a gap is due); this keeps a read from waiting on a
    // transfer that may never complete (a trigger that has not come).
    if ((m_nScansBuffered.load() != 0 || GapReached()) && w != 0) {
        CSampleBuffer<uint16_t>& buf = *m_spBuffer;
        CLock::Holder g(buf.GetLock());
        // Stopped meanwhile: a new timing may have replaced the block.
        if (m_bClosed.load() || m_nStopCount.load() != stops) return EndedCode();
        const uint32_t have = m_nScansBuffered.load();
        // Never past a gap: the Read that reaches one ends there and says so.
        const uint32_t beforeGap = ScansBeforeGapLocked(have);
        count = std::min(beforeGap, w);
        if (count == beforeGap && m_nNextGap.load() == m_nScansTaken.load() + count) {
            while (!m_gaps.empty() && m_gaps.front() == m_nScansTaken.load() + count) m_gaps.pop_front();
            m_nNextGap = m_gaps.empty() ? kNoGap : m_gaps.front();
            m_bOverflow = 1;
        }
        m_nScansTaken = m_nScansTaken.load() + count;
        const uint16_t* src = buf.GetData();
        if (nFillMode == 1) {
            const std::size_t total = std::size_t{count} * n;
            for (std::size_t i = 0; i < total; ++i) pBuffer[i] = src[i];
        } else {
            for (uint32_t c = 0; c < n; ++c) {
                uint32_t* dst = pBuffer + std::size_t{c} * count;
                const uint16_t* s = src + c;
                for (uint32_t k = 0; k < count; ++k) dst[k] = s[std::size_t{k} * n];
            }
        }
        const uint32_t rest = have - count;
        m_nScansBuffered = rest;
        if (rest != 0 && count != 0) {
            std::memmove(buf.GetData(), buf.GetData() + std::size_t{count} * n,
                         std::size_t{rest} * n * sizeof(uint16_t));
        }
    }

    m_bSamplesArmed = 1;
    *pnRead = count;
    if (m_bDeviceError.load()) return DQ4410_ERR_DEVICE;
    // A read of no scans hands out nothing, so it marks no place: it asks
    // whether the run has lost samples at all, wherever their gap lies.
    const bool lost = m_bOverflow.load() == 1 || (w == 0 && m_nNextGap.load() != kNoGap);
    return lost ? DQ4410_ERR_AI_OVERFLOW : result;
}

int32_t CDllThread::RegisterNSamplesEvent(uint32_t nSamples, HANDLE hEvent) {
    std::lock_guard<std::mutex> control(m_control);
    // Only an event can be signalled: anything else is refused, and the
    // registration stays as it was.
    if (!m_hUserSamplesEvent.assign(hEvent)) return DQ4410_ERR_NULL_POINTER;
    m_hSamplesEvent.Reset();
    m_nSamplesThreshold = nSamples;
    return DQ4410_OK;
}

int32_t CDllThread::WaitSamplesEvent(double dTimeout) {
    const uint32_t stops = m_nStopCount.load();
    if (!IsRunning()) return DQ4410_ERR_AI_NOT_STARTED;
    if (m_nSamplesThreshold.load() == 0) return DQ4410_ERR_NO_WAIT_EVENT;
    return WaitCode(m_hSamplesEvent.WaitUnless(WaitMilliseconds(dTimeout * 1000.0),
                                               [&] { return Interrupted(stops); }));
}

int32_t CDllThread::RegisterEventDone(HANDLE hEvent) {
    std::lock_guard<std::mutex> control(m_control);
    if (!m_hUserDoneEvent.assign(hEvent)) return DQ4410_ERR_NULL_POINTER;
    m_hDoneEvent.Reset();
    return DQ4410_OK;
}

int32_t CDllThread::WaitDoneEvent(double dTimeout) {
    const uint32_t stops = m_nStopCount.load();
    if (!IsRunning()) return DQ4410_ERR_AI_NOT_STARTED;
    return WaitCode(m_hDoneEvent.WaitUnless(WaitMilliseconds(dTimeout * 1000.0),
                                            [&] { return Interrupted(stops); }));
}

bool CDllThread::Interrupted(uint32_t stops) const {
    return m_bDeviceError.load() || m_bClosed.load() || m_nStopCount.load() != stops;
}

int32_t CDllThread::EndedCode() const {
    // Closed under the call: the card went away as far as the caller goes.
    return m_bClosed.load() || m_bDeviceError.load() ? DQ4410_ERR_DEVICE : DQ4410_ERR_AI_NOT_STARTED;
}

int32_t CDllThread::WaitCode(CEvent::WaitResult r) const {
    switch (r) {
    case CEvent::WaitResult::Signalled:
        return DQ4410_OK;
    case CEvent::WaitResult::TimedOut:
        return DQ4410_ERR_TIMEOUT;
    case CEvent::WaitResult::Interrupted:
        break;
    }
    return EndedCode();
}

void CDllThread::BeginStopPacket(HANDLE h) {
    // A cancel Stop made for the start packet may have come after that
    // packet ended: it is still pending and would fail the stop packet.
    int32_t step;
    while ((step = m_nCmdStep.load()) == kCancellingCmd) std::this_thread::yield();
    if (step == kCmdCancelled) platform::forgetCancel(h, DQ4410_PIPE_CMD);
    m_nCmdStep = kStopping;
}

void CDllThread::MarkGapLocked(uint64_t at) {
    if (!m_gaps.empty() && m_gaps.back() >= at) return;
    m_gaps.push_back(at);
    m_nNextGap = m_gaps.front();
}

uint32_t CDllThread::ScansBeforeGapLocked(uint32_t have) const {
    const uint64_t next = m_nNextGap.load();
    if (next == kNoGap) return have;
    const uint64_t taken = m_nScansTaken.load();
    return next <= taken ? 0u : uint32_t(std::min<uint64_t>(have, next - taken));
}

bool CDllThread::GapReached() const {
    const uint64_t next = m_nNextGap.load();
    return next != kNoGap && m_nScansTaken.load() + m_nScansBuffered.load() >= next;
}

void CDllThread::Fail() {
    m_bDeviceError = 1;
    WakeWaiters();
}

void CDllThread::WakeWaiters() {
    { std::lock_guard<std::mutex> g(m_arrivalMutex); }
    m_arrival.notify_all();
    m_hSamplesEvent.Wake();
    m_hDoneEvent.Wake();
}

void CDllThread::Close() {
    std::lock_guard<std::mutex> control(m_control);
    m_bClosed = 1;
    StopLocked();
    // Also for waiters of an engine that was not running any more.
    m_nStopCount.fetch_add(1);
    WakeWaiters();
    m_hUserDoneEvent.clear();
    m_hUserSamplesEvent.clear();
}

int32_t CDllThread::Stop() {
    std::lock_guard<std::mutex> control(m_control);
    return StopLocked();
}

int32_t CDllThread::StopLocked() {
    CWorkerThread* worker = m_hThread.get();
    if (!worker) return DQ4410_ERR_AI_NOT_STARTED;
    m_bRun = 0;
    bool cancelledSamples = false, cancelledCmd = false;
    if (!worker->WaitEnded(kStopWaitMs)) {
        // Still blocked in a sample transfer (trigger not come, clock absent,
        // pipe stalled): abandon it, so that the worker leaves the buffer lock,
        // finishes its pass and sends the stop packet. A worker stuck on the
        // command pipe is freed the same way a little later.
        for (int round = 0;; ++round) {
            platform::cancelTransfers(m_hDevice, DQ4410_PIPE_SAMPLES);
            cancelledSamples = true;
            // Only a start packet is ever cancelled, and only once: the
            // worker's stop packet must reach the card.
            int32_t starting = kStarting;
            if (round >= 10 && m_nCmdStep.compare_exchange_strong(starting, kCancellingCmd)) {
                platform::cancelTransfers(m_hDevice, DQ4410_PIPE_CMD);
                m_nCmdStep = kCmdCancelled;
                cancelledCmd = true;
            }
            if (worker->WaitEnded(20)) break;
        }
    }
    worker->Join();
    const bool stopSent = m_bStopSent.load() != 0;
    // A cancel that found no transfer in flight must not fail the next run's.
    if (cancelledSamples) platform::forgetCancel(m_hDevice, DQ4410_PIPE_SAMPLES);
    if (cancelledCmd) platform::forgetCancel(m_hDevice, DQ4410_PIPE_CMD);
    m_bThreadHeld = 0;
    m_hThread.reset();
    m_bOverflow = 0;
    // After m_bThreadHeld: a Read or wait that missed this count sees no run.
    m_nStopCount.fetch_add(1);
    WakeWaiters();
    // The run has ended either way; a card that never took the stop packet
    // (a failing or stalled command pipe, a card gone) is a device error.
    return stopSent ? DQ4410_OK : DQ4410_ERR_DEVICE;
}

bool CDllThread::IsWorkerAlive() {
    std::lock_guard<std::mutex> control(m_control);
    return m_hThread && !m_hThread->Ended();
}

int32_t CDllThread::IsRunning() { return m_bThreadHeld.load() != 0 ? 1 : 0; }

void CDllThread::Reset() {
    std::lock_guard<std::mutex> control(m_control);
    if (IsRunning()) return;
    m_bSamplesArmed = 1;
    m_dTotalRate = 0.0;
    m_nScansBuffered = 0;
    m_nSamplesThreshold = 0;
    m_hUserDoneEvent.clear();
    m_hUserSamplesEvent.clear();
    m_hDoneEvent.Reset();
    m_hSamplesEvent.Reset();
}

double CDllThread::GetTimingFlag() { return m_dTotalRate != 0.0 ? 1.0 : 0.0; }

}  // namespace dq4410
