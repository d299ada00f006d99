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

uint32_t CDllThread::LinkTransferScans(double roundTrip, double scanRate, uint32_t shortScans,
                                       uint32_t longestScans, uint32_t bufferScans) {
    if (AheadReads(roundTrip, scanRate, shortScans, bufferScans) <= 1) return shortScans;
    // Once the round trip's worth, not twice as AheadReads asks where the
    // buffer holds it: the round trip measured (the pipe connection's hello)
    // is over a forwarded connection (ssh) twice the link's, as it includes
    // opening the channel.
    const double wanted = roundTrip * scanRate;
    for (uint32_t scans = longestScans - longestScans % kBlockScans; scans > shortScans;
         scans -= kBlockScans) {
        if (double(AheadReads(roundTrip, scanRate, scans, bufferScans)) * scans >= wanted) return scans;
    }
    return shortScans;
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

// One run of the worker, in its steps: the run's sizes as it begins, the
// start packet and the settling read, one pass per transfer until the run
// ends, the stop packet. Lives on the worker thread only; what it shares
// with the callers it reaches through the engine's members, under the
// locks beside them.
class CDllThread::WorkerRun {
public:
    explicit WorkerRun(CDllThread& engine);

    void Run() {
        StartCard();
        {
            CLock::Holder g(m_buf.GetLock());
            m_engine.m_nScansBuffered = 0;
        }
        // A continuous run asks the card for the next transfer before it
        // waits for this one, whenever both are sure to fit: the card never
        // waits for the host between transfers. Once asked, the next transfer
        // is taken whole (it fits: Reads only take scans out).
        while (m_engine.m_bRun.load() && !m_engine.m_bDeviceError.load()) {
            const NextTransfer next = PlanTransfer();
            if (next.want != 0) Transfer(next);
            else SleepOneMs();
            SignalCallers();
        }
        StopCard();
    }

private:
    // What the next pass asks of the card: `want` scans into the buffer
    // past the `have` it holds, asking the one after ahead or not.
    struct NextTransfer {
        uint32_t want;
        uint32_t have;
        bool askAhead;
    };

    // The reads kept asked ahead over this link (the backend is told so),
    // and the card's own scan rate when its clock paces the stream (0: not
    // known).
    static uint32_t StreamTransferScans(const CDllThread& engine, HANDLE device, uint32_t channels,
                                        uint32_t bufferScans);
    static uint32_t AskAhead(HANDLE device, double totalRate, uint32_t channels, uint32_t m_transferScans,
                             uint32_t bufferScans);
    static double CardScanRate(const CDllThread& engine, uint32_t channels);

    void SendStart();
    void FirstReadsAsked();
    void StartCard();
    bool SettleWithFirstReads();
    void SettleAlone();
    NextTransfer PlanTransfer();
    void WatchFullBuffer(uint32_t have);
    void Transfer(const NextTransfer& next);
    void TakeIn(const uint16_t* into, uint32_t scans, uint32_t have, bool lossBefore);
    void TransferFailed(int readError);
    void WakeReaders();
    void SignalCallers();
    void StopCard();

    // Marks a loss found after `m_arrived` scans, `held` more of them before
    // the gap; under the buffer lock. Found again before another block came,
    // it is the same loss.
    void Lost(uint64_t held) {
        if (m_lossAt == m_arrived) return;
        m_lossAt = m_arrived;
        m_engine.MarkGapLocked(m_arrived + held);
    }

    CDllThread& m_engine;
    const HANDLE m_h;
    const uint32_t m_n;
    const uint32_t m_mode;
    const uint32_t m_samplesPerChan;
    CSampleBuffer<uint16_t>& m_buf;
    const uint32_t m_limit;
    // Whole blocks per transfer, as many as the rate fills in about 20 ms:
    // the cost of a transfer and of the wake-ups around it is then paid about
    // 50 times a second, whatever the rate. Over a link with a long round
    // trip, where every transfer is asked ahead, up to the longest transfer
    // (LinkTransferScans).
    const uint32_t m_transferScans;
    // Over a link with a long round trip (a card on another machine) one
    // read asked ahead cannot carry the stream: as many are kept asked as
    // twice the round trip's worth of it (measured by the backend, which
    // opens the sample pipe's connection here, before the card starts), in
    // transfers of m_transferScans.
    const uint32_t m_aheadReads;
    // Longer ones for Reads that wait for more, where the backend keeps no
    // reads of that length queued on the card (the USB backend does, and the
    // FIFO inference below counts them).
    const uint32_t m_longestScans;
    // The card's own clock (40 MHz over the divider it was given), when it
    // paces the stream by itself.
    const double m_scanRate;
    // A card service in between holds samples too: they are lost only once
    // its buffer is full as well (it then says so itself). So do the reads a
    // backend keeps queued on the card: their samples have left its FIFO.
    CFifoWatch m_fifo;
    // Where a loss the clock tells lies in the stream: a card's FIFO that
    // overflows keeps what it holds and drops what comes after, so the
    // scans it held when the worker found the loss (a full FIFO, in whole
    // scans) still come before the gap. What the host may hold besides is
    // counted only where it must be full (below): an early mark puts the
    // gap inside a read that answers the overflow, never in one that
    // answered 0.
    const uint64_t m_heldByCard;
    // Until the settling words have left, they fill part of the FIFO: a loss
    // found at the first block may have begun while they were still there.
    const uint64_t m_heldAtFirst;
    // A card service in between tells every loss itself, at the read that
    // follows it (it drops what it held): only it knows where the gap lies.
    const bool m_serviceTells;

    uint64_t m_acquired = 0;      // scans of a finite run transferred
    uint64_t m_arrived = 0;       // scans of this run in the buffer or handed out
    uint64_t m_lossAt = kNoGap;   // `m_arrived` when the last loss was marked
    double m_startSent = 0.0;     // when the last start packet went
    bool m_started = false;       // the card took it
    bool m_firstAsked = false;    // the watch knows when the first reads went
    bool m_settled = false;       // the settling words have left the card
    uint32_t m_aheadLeft = 0;     // reads asked ahead that the backend still keeps
    bool m_failing = false;       // the card is there but failed the last transfer
    uint32_t m_failingSince = 0;  // ... since then (ticks)
    uint32_t m_retryMs = 1;       // the pause before the next retry
    uint16_t m_settling[kSettlingSamples];
};

// Long transfers over a slow link only where the clock runs from the start
// packet: a samples event fires between transfers, and with a trigger the
// FIFO watch tells a FIFO found full by the first reads from how fast the
// first blocks come, within one short transfer.
uint32_t CDllThread::WorkerRun::StreamTransferScans(const CDllThread& engine, HANDLE device,
                                                    uint32_t channels, uint32_t bufferScans) {
    const uint32_t shortScans = TransferScans(engine.m_dTotalRate, channels);
    if (engine.m_nSampleMode != 1 || !engine.m_bRunsFromStart.load() ||
        ThresholdSet(engine.m_nSamplesThreshold.load()))
        return shortScans;
    return LinkTransferScans(platform::streamRoundTrip(device, DQ4410_PIPE_SAMPLES),
                             engine.m_dTotalRate / std::max(channels, 1u), shortScans,
                             LongestTransferScans(engine.m_dTotalRate, channels), bufferScans);
}

uint32_t CDllThread::WorkerRun::AskAhead(HANDLE device, double totalRate, uint32_t channels,
                                         uint32_t transferScans, uint32_t bufferScans) {
    const double roundTrip = platform::streamRoundTrip(device, DQ4410_PIPE_SAMPLES);
    const uint32_t ahead = AheadReads(roundTrip, totalRate / std::max(channels, 1u), transferScans,
                                      bufferScans);
    platform::setStreamAhead(device, DQ4410_PIPE_SAMPLES, ahead);
    return ahead;
}

double CDllThread::WorkerRun::CardScanRate(const CDllThread& engine, uint32_t channels) {
    const uint32_t divider = ClockDivider(engine.m_dTotalRate);
    return engine.m_bClockKnown.load() && divider != 0 ? aicfg::kBaseClock / divider / channels : 0.0;
}

CDllThread::WorkerRun::WorkerRun(CDllThread& engine)
    : m_engine(engine), m_h(engine.m_hDevice), m_n(engine.m_nChannels), m_mode(engine.m_nSampleMode),
      m_samplesPerChan(engine.m_nSamplesPerChan), m_buf(*engine.m_spBuffer),
      m_limit(m_buf.GetCapacityScans() - 3),
      m_transferScans(StreamTransferScans(engine, m_h, m_n, m_limit)),
      m_aheadReads(AskAhead(m_h, engine.m_dTotalRate, m_n, m_transferScans, m_limit)),
      m_longestScans(platform::streamQueuedReads(m_h) == 0 && m_aheadReads <= 1 &&
                             m_transferScans == TransferScans(engine.m_dTotalRate, m_n)
                         ? LongestTransferScans(engine.m_dTotalRate, m_n)
                         : m_transferScans),
      m_scanRate(CardScanRate(engine, m_n)),
      m_fifo(m_scanRate, (uint64_t{CFifoWatch::FifoSamples()} + platform::hostBufferSamples(m_h)) / m_n +
                             uint64_t{platform::streamQueuedReads(m_h)} * m_transferScans),
      m_heldByCard(uint64_t{CFifoWatch::FifoSamples()} / m_n),
      m_heldAtFirst((uint64_t{CFifoWatch::FifoSamples()} -
                     std::min<uint64_t>(CFifoWatch::FifoSamples(), kSettlingSamples)) /
                    m_n),
      m_serviceTells(platform::hostBufferSamples(m_h) != 0) {}

// Counted from the start packet's answer: the card fills its FIFO from
// the moment it took the packet, and the answer left it then, to come
// back the way the samples do. So the scans the clock has made by the
// time the answer is here plus t are those it had made when a block
// that is here at that time left the card, whatever the link's delays:
// the watch sees what the FIFO held then, and the scans on their way
// never count as in it. Over a local link the exchange takes
// microseconds.
void CDllThread::WorkerRun::SendStart() {
    m_startSent = SecondsNow();
    m_started = SendRunControl(m_h, wire::kRunStart);
    if (m_engine.m_bRunsFromStart.load()) m_fifo.Begin(SecondsNow());
}

// With an edge trigger the watch learns when the first reads went to the
// card (a FIFO that filled before they came is told by the first blocks).
void CDllThread::WorkerRun::FirstReadsAsked() {
    if (m_firstAsked) return;
    m_firstAsked = true;
    if (!m_engine.m_bRunsFromStart.load() && !m_serviceTells)
        m_fifo.FirstReadsAsked(SecondsNow() - m_startSent, m_heldAtFirst,
                               std::min<uint64_t>(m_transferScans, m_heldAtFirst / 4));
}

void CDllThread::WorkerRun::StartCard() {
    SendStart();
    int32_t starting = kStarting;
    m_engine.m_nCmdStep.compare_exchange_strong(starting, kPastStart);
    if (!m_started) {
        // A card that did not take its start packet streams nothing: the
        // run fails now rather than let every Read wait for samples that
        // cannot come (unless Stop cancelled the packet: the run just ends).
        if (m_engine.m_bRun.load()) m_engine.Fail();
        return;
    }
    // A continuous run asks the card for its first transfers together with
    // the settling read, in one send, when they fit: over a slow link the
    // FIFO then fills for one round trip (the start packet's) before the
    // first blocks leave the card, not for three. Those transfers are then
    // taken whole, as any reads asked ahead are (below).
    const bool askedWithSettling = m_mode == 1 && (uint64_t{m_aheadReads} + 1) * m_transferScans <= m_limit;
    if (askedWithSettling) m_settled = SettleWithFirstReads();
    SettleAlone();
}

// The settling read with the run's first transfers asked behind it: true
// once it is done.
bool CDllThread::WorkerRun::SettleWithFirstReads() {
    FirstReadsAsked();
    if (StreamReadSamples(m_h, m_settling, kSettlingSamples, nullptr, true, m_transferScans * m_n)) {
        m_aheadLeft = m_aheadReads + 1;
        return true;
    }
    if (!m_engine.m_bRun.load()) return false;
    // The card refused the settling read, and the reads asked behind it may
    // have taken the settling words. Nothing of the run has been read yet:
    // it begins again from a fresh start packet, settled the plain way
    // (SettleAlone).
    EndSampleStream(m_h);
    m_firstAsked = false;
    if (platform::deviceGone(m_h)) {
        m_engine.Fail();
    } else {
        SendStart();
        if (!m_started) m_engine.Fail();
    }
    return false;
}

// The settling words must leave the card before the first block: a settling
// read the card failed is made again, as a failed sample transfer is (else
// its words would come out as the run's first samples).
void CDllThread::WorkerRun::SettleAlone() {
    const uint32_t since = platform::tickCount();
    uint32_t pause = 1;
    while (!m_settled && m_started && m_engine.m_bRun.load() && !m_engine.m_bDeviceError.load() &&
           !BulkReadSamples(m_h, m_settling, kSettlingSamples, nullptr)) {
        if (platform::deviceGone(m_h) || platform::tickCount() - since >= kFailingTransfersMs) {
            m_engine.Fail();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        pause = std::min(pause * 2, kRetryMaxMs);
    }
}

CDllThread::WorkerRun::NextTransfer CDllThread::WorkerRun::PlanTransfer() {
    uint32_t want = m_transferScans;
    // Reads that wait for more than one transfer at a time get their scans
    // in one, so the worker and the Read wake once for them, not once per
    // 20 ms. Not with a samples event: it fires only between transfers, and
    // must not wait for a long one.
    const uint32_t need = m_engine.m_nReadNeed.load();
    const bool paced = m_mode == 1 && m_longestScans > m_transferScans && need > m_transferScans &&
                       !ThresholdSet(m_engine.m_nSamplesThreshold.load());
    m_buf.Lock();
    const uint32_t have = m_engine.m_nScansBuffered.load();
    if (paced) want = PacedTransferScans(need, have, m_transferScans, m_longestScans);
    if (m_mode == 1) {
        m_acquired = 0;
        WatchFullBuffer(have);
    } else if (m_acquired < m_samplesPerChan) {
        // A finite run takes the blocks its count needs, no more.
        const uint64_t rest = m_samplesPerChan - m_acquired;
        want = uint32_t(std::min<uint64_t>(want, (rest + kBlockScans - 1) / kBlockScans * kBlockScans));
    }
    // The threshold never holds a block back: the card keeps streaming
    // whatever the caller waits for, and the event fires at the first block
    // that reaches it.
    want = std::min(want, m_limit - have);
    m_buf.Unlock();
    want -= want % kBlockScans;  // whole blocks only
    if (m_aheadLeft > 0) want = m_transferScans;
    const bool room = uint64_t{have} + (uint64_t{m_aheadReads} + 1) * m_transferScans <= m_limit;
    // A long transfer is not asked ahead: the next one's length is only known
    // once the Reads have taken this one's scans (and the card's FIFO holds
    // the stream meanwhile).
    const bool askAhead = m_mode == 1 && want == m_transferScans && room && !paced;
    return {want, have, askAhead};
}

// A continuous run, under the buffer lock. No room for a whole block while
// the card streams: the worker waits for room, and the samples wait in the
// card's FIFO (and in a card service's buffer). They are lost only once
// those are full too, which the clock tells; without a known clock nothing
// can tell, so the run is flagged at once (until Start or Stop). The reads a
// backend keeps queued on the card were filled long before its FIFO: their
// scans come before the gap too. Without a known clock nothing tells whether
// or where the card drops: the gap is marked where the buffer filled up.
void CDllThread::WorkerRun::WatchFullBuffer(uint32_t have) {
    if (m_limit - have >= kBlockScans || m_serviceTells) return;
    if (!m_fifo.Watching()) Lost(0);
    else if (m_fifo.Exceeded(SecondsNow()))
        Lost(m_heldByCard + uint64_t{platform::streamQueuedReads(m_h)} * m_transferScans);
}

// The transfer goes straight into the buffer, past the scans it holds,
// outside the buffer lock: a Read never waits on a transfer that may not
// complete (trigger paused, card stalled), and its time-out holds. Reads
// meanwhile only take scans out and move the rest down, all below `have`:
// they never touch the part the transfer fills, and it still fits (have +
// want <= limit).
void CDllThread::WorkerRun::Transfer(const NextTransfer& next) {
    uint16_t* const into = m_buf.GetData() + std::size_t{next.have} * m_n;
    unsigned got = 0;
    FirstReadsAsked();
    const int ok = StreamReadSamples(m_h, into, next.want * m_n, &got, next.askAhead);
    const int readError = ok ? 0 : errno;
    m_aheadLeft = next.askAhead ? m_aheadReads : m_aheadLeft - (m_aheadLeft > 0);
    // Only whole scans that arrived count; a failed transfer (card gone,
    // transfer abandoned by Stop) delivers nothing.
    const uint32_t scans = ok ? std::min<uint32_t>(got / m_n, next.want) : 0;
    // More scans left in the card than its FIFO holds: samples were dropped
    // there, after what the FIFO held. Marked before the block can be read,
    // so no Read hands out scans past the gap.
    const bool lossBefore = scans && m_fifo.Arrived(scans, SecondsNow());
    if (scans) TakeIn(into, scans, next.have, lossBefore);
    m_acquired += scans;
    // Readers sleep until the scans they wait for are all there (or those up
    // to a gap).
    if (scans && (m_engine.m_nScansBuffered.load() >= m_engine.m_nReadWant.load() || m_engine.GapReached()))
        WakeReaders();
    if (ok) m_failing = false;
    else TransferFailed(readError);
}

// The scans that arrived become the buffer's, with the gap before them
// marked first when the watch found one.
void CDllThread::WorkerRun::TakeIn(const uint16_t* into, uint32_t scans, uint32_t have, bool lossBefore) {
    CLock::Holder g(m_buf.GetLock());
    // A FIFO found full by the first reads held m_heldAtFirst scans.
    if (lossBefore && !m_serviceTells && m_fifo.LostAtFirstFill())
        Lost(m_heldAtFirst > m_arrived ? m_heldAtFirst - m_arrived : 0);
    else if (lossBefore && !m_serviceTells) Lost(m_arrived == 0 ? m_heldAtFirst : m_heldByCard);
    m_arrived += scans;
    // After the scans that are left, which Reads in the meantime may have
    // moved down.
    const uint32_t at = m_engine.m_nScansBuffered.load();
    if (at != have)
        std::memmove(m_buf.GetData() + std::size_t{at} * m_n, into,
                     std::size_t{scans} * m_n * sizeof(uint16_t));
    m_engine.m_nScansBuffered = at + scans;
}

void CDllThread::WorkerRun::TransferFailed(int readError) {
    if (!m_engine.m_bRun.load()) {
        // Abandoned by Stop.
    } else if (readError == EOVERFLOW) {
        // Samples were lost before they reached this process (the card
        // service's host buffer overflowed and dropped what it held): the
        // gap lies after the scans that came so far, and the stream goes on.
        {
            CLock::Holder g(m_buf.GetLock());
            Lost(0);
        }
        WakeReaders();
    } else if (platform::deviceGone(m_h)) {
        m_engine.Fail();  // nothing will come again: no retries
    } else {
        // The card is there but failed the transfer: retried at a falling
        // pace for a short while, then the run fails.
        const uint32_t now = platform::tickCount();
        if (!m_failing) {
            m_failing = true;
            m_failingSince = now;
            m_retryMs = 1;
        }
        if (now - m_failingSince >= kFailingTransfersMs) {
            m_engine.Fail();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(m_retryMs));
            m_retryMs = std::min(m_retryMs * 2, kRetryMaxMs);
        }
    }
}

void CDllThread::WorkerRun::WakeReaders() {
    {
        std::lock_guard<std::mutex> g(m_engine.m_arrivalMutex);
        m_engine.m_nReadWant = kNobodyWaits;
    }
    m_engine.m_arrival.notify_all();
}

// After each pass: a finite run that has its scans is done; the samples
// event fires once the threshold is reached.
void CDllThread::WorkerRun::SignalCallers() {
    if (m_mode == 0 && m_acquired >= m_samplesPerChan) {
        m_engine.m_hDoneEvent.Set();
        m_engine.m_hUserDoneEvent.signal();
        m_engine.m_bRun = 0;
    }
    // Disarmed before the callers hear of it: a Read that the signal lets
    // run re-arms after this, and its re-arm is never undone.
    const uint32_t t = m_engine.m_nSamplesThreshold.load();
    int32_t armed = 1;
    if (ThresholdSet(t) && m_engine.m_nScansBuffered.load() >= t &&
        m_engine.m_bSamplesArmed.compare_exchange_strong(armed, 0)) {
        m_engine.m_hSamplesEvent.Set();
        m_engine.m_hUserSamplesEvent.signal();
    }
}

void CDllThread::WorkerRun::StopCard() {
    // What was asked ahead belongs to the run that ends here.
    EndSampleStream(m_h);
    m_engine.BeginStopPacket(m_h);
    // Stop tells the caller whether the card took it: one that did not may
    // still be acquiring.
    if (SendRunControl(m_h, wire::kRunStop)) m_engine.m_bStopSent = 1;
}

unsigned CDllThread::RunWorker() {
    WorkerRun(*this).Run();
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
