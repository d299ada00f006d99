#include "ai_model.h"

#include <algorithm>
#include <cmath>

namespace dq4410::sim {

namespace {

using namespace wire::acq;  // the record's offsets and mode bits

// The simulator's own zero for the clock-start instants in `state`.
const AIModel::Clock::time_point kEpoch = AIModel::Clock::now();

}  // namespace

// The FIFO is never smaller than 512 + 16 = 528 words: settling words enter it unchecked, and a
// full 16-channel scan must still fit behind them.
AIModel::AIModel(bool fast, uint32_t fifoWords)
    : m_fast(fast), m_fifoCapacity(std::max<uint32_t>(fifoWords, kSettlingWords + kChannels)) {
    for (unsigned c = 0; c < kChannels; ++c) m_signals[c] = DefaultSignal(c);
}

double AIModel::rateFromRecord() const { return wire::RateOfDivider(wire::GetDivider(m_record)); }

bool AIModel::onCommand(const uint8_t* p, size_t length) {
    if (length == 0) return false;
    std::lock_guard<std::mutex> g(m_mutex);
    const auto now = Clock::now();
    switch (p[0]) {
    case wire::kCmdRegisterWord: {
        uint16_t w = 0;
        if (!wire::ParseRegisterWord(p, length, &w)) return false;
        if (w & wire::kSetupWordFlag) {
            m_constWord = w;  // the fixed set-up word, not a front-end setting
        } else {
            m_frontEnd = w;
        }
        return true;
    }
    case wire::kCmdAcqRecord: {
        wire::AcqRecord record{};
        if (!wire::ParseAcqRecord(p, length, &record)) return false;
        update(now);  // what the old clock produced stays
        m_record = record;
        m_recordSeen = true;
        if (m_running) m_rate = rateFromRecord();
        m_cv.notify_all();
        return true;
    }
    case wire::kCmdRunControl: {
        const int run = wire::ParseRunControl(p, length);
        if (run < 0) return false;
        if (run == wire::kRunStart) {
            const unsigned first = m_record[kFirstChan], last = m_record[kLastChan];
            m_first = first < kChannels ? first : 0;
            m_count = (last >= m_first && last < kChannels) ? last - m_first + 1 : 1;
            m_range = wire::RangeOfFrontEndWord(m_frontEnd);
            m_rate = rateFromRecord();
            m_running = true;
            m_edgeSeen = false;
            m_clockStarted = false;
            m_last = now;
            m_clocked = 0.0;
            m_settlingProduced = m_settlingRead = 0;
            m_scansProduced = 0;
            m_fifo.clear();
            m_headSlot = 0;
            m_fifoWords = 0;
        } else {
            update(now);
            m_running = false;
        }
        m_cv.notify_all();
        return true;
    }
    default:
        return false;
    }
}

bool AIModel::gateOpen() const {
    const uint8_t mode = m_record[kMode];
    if (!(mode & kModeExtClockOrTrig)) return true;
    const bool polarity = (mode & kModePolarity) != 0;
    if (mode & kModeLevel) return m_trigger == polarity;
    return m_edgeSeen;
}

void AIModel::update(Clock::time_point now) {
    const double dt = std::chrono::duration<double>(now - m_last).count();
    const Clock::time_point from = m_last;
    m_last = now;
    if (!m_running || m_fast) return;
    if (gateOpen() && dt > 0) {
        if (!m_clockStarted) {
            m_clockStarted = true;
            m_clockStart = from;
        }
        m_clocked += dt * m_rate;
    }
    produce();
}

// Works from the total since start, so fractions of a word stay in m_clocked and are not lost.
// With 4 channels and 1000.7 words clocked: 512 settling words, then (1000 - 512) / 4 = 122 scans,
// of which only those beyond m_scansProduced are new.
void AIModel::produce() {
    const uint64_t w = static_cast<uint64_t>(m_clocked);
    const uint64_t settling = std::min<uint64_t>(w, kSettlingWords);
    m_fifoWords += settling - m_settlingProduced;
    m_settlingProduced = settling;
    const uint64_t scans = w > kSettlingWords ? (w - kSettlingWords) / m_count : 0;
    if (scans <= m_scansProduced) return;
    const uint64_t fresh = scans - m_scansProduced;
    uint64_t accept = fresh;
    if (!m_fast) {
        const uint64_t room = m_fifoCapacity > m_fifoWords ? m_fifoCapacity - m_fifoWords : 0;
        // Rounds down to whole scans: room for 10 words takes 2 scans of 4 channels.
        accept = std::min(fresh, room / m_count);
    }
    if (accept) {
        // Scans that follow on directly extend the last segment; after a drop the numbers no
        // longer meet, so a new segment starts and keeps the gap.
        if (!m_fifo.empty() && m_fifo.back().firstScan + m_fifo.back().count == m_scansProduced) {
            m_fifo.back().count += accept;
        } else {
            m_fifo.push_back({m_scansProduced, accept});
        }
        m_fifoWords += accept * m_count;
    }
    m_dropped += (fresh - accept) * m_count;
    // Dropped scans count too, so scan numbers stay tied to the clock.
    m_scansProduced = scans;
}

uint16_t AIModel::sampleWord(unsigned slot, uint64_t scan) const {
    const unsigned c = m_first + slot;
    const AISignal& s = m_signals[c];
    switch (s.kind) {
    case AISignal::Kind::Counter:
        return CounterCode(c, scan);
    case AISignal::Kind::Ao:
        return VoltsToCode(m_range, m_aoVolts[s.aoChannel & 3]);
    default: {
        // Each slot has its own instant: with 4 channels at 1000 words/s, scan 10, slot 2 lies at
        // 42 / 1000 = 0.042 s.
        const double t = m_rate > 0 ? (double(scan) * m_count + slot) / m_rate : 0.0;
        return VoltsToCode(m_range, s.volts_at(t, c, scan));
    }
    }
}

// The caller must not ask for more than m_fifoWords. Settling words come first; m_headSlot
// outlives the call, so a transfer that ends inside a scan is continued at the next channel.
void AIModel::take(uint16_t* out, uint64_t words) {
    while (words && m_settlingRead < m_settlingProduced) {
        *out++ = kSettlingCode;
        ++m_settlingRead;
        --m_fifoWords;
        --words;
    }
    while (words && !m_fifo.empty()) {
        Segment& seg = m_fifo.front();
        *out++ = sampleWord(m_headSlot, seg.firstScan);
        --m_fifoWords;
        --words;
        if (++m_headSlot == m_count) {
            m_headSlot = 0;
            ++seg.firstScan;
            if (--seg.count == 0) m_fifo.pop_front();
        }
    }
}

AIModel::WiredInputs AIModel::sampleWiredInputs() const {
    // Asked for while this model's lock is not held: the output part has its
    // own lock.
    AIWiring wiring;
    WiredInputs in;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        wiring = m_wiring;
        in.triggerDo = m_triggerDo;
    }
    if (wiring.aoVolts)
        for (int k = 0; k < 4; ++k) in.ao[k] = wiring.aoVolts(k);
    in.doLevel = in.triggerDo >= 0 && wiring.doLine && wiring.doLine(in.triggerDo);
    return in;
}

void AIModel::applyWiredInputsLocked(const WiredInputs& in) {
    m_aoVolts = in.ao;
    // Unless the trigger was rewired in the meantime.
    if (in.triggerDo >= 0 && m_triggerDo == in.triggerDo) setTriggerLocked(in.doLevel);
}

bool AIModel::read(uint16_t* out, size_t words, const std::function<bool()>& cancelled) {
    size_t done = 0;
    for (;;) {
        const WiredInputs wired = sampleWiredInputs();
        std::unique_lock<std::mutex> g(m_mutex);
        // Looked at under the lock, before any word is taken: a read the host
        // abandoned (its connection closed before it started the next run)
        // never takes a word of a run that a later start begins.
        if (cancelled()) return false;
        applyWiredInputsLocked(wired);
        update(Clock::now());
        if (m_fast && m_running && gateOpen() && m_fifoWords < words - done) {
            // Unpaced: clock exactly the whole scans this read still lacks.
            const uint64_t lack = words - done - m_fifoWords;
            // Settling comes first here as well: a first read of 600 words with 4 channels takes
            // 512 settling words, then 22 scans for the other 88.
            if (m_settlingProduced < kSettlingWords) {
                m_clocked = double(std::min<uint64_t>(kSettlingWords, m_settlingProduced + lack));
                produce();
            }
            const uint64_t still = words - done > m_fifoWords ? words - done - m_fifoWords : 0;
            if (still) {
                // Rounded up to whole scans: 10 missing words of 4 channels make 3 scans, and the
                // 2 spare words wait for the next read.
                const uint64_t scans = (still + m_count - 1) / m_count;
                m_clocked = double(kSettlingWords + (m_scansProduced + scans) * m_count);
                produce();
            }
        }
        const uint64_t k = std::min<uint64_t>(m_fifoWords, words - done);
        take(out + done, k);
        done += k;
        // Words taken on this pass are gone from the FIFO and counted as sent, even if a later
        // pass is cancelled.
        m_sent += k;
        if (done == words) return true;
        // A trigger wired to a DO line is looked at every 2 ms; a stopped or
        // gated stream waits for the command or trigger that wakes it, and
        // looks again every 10 ms. A running one sleeps until the clock has
        // made the rest of the transfer (a scan more for rounding): one
        // wake-up per transfer, also at 50 transfers a second. Long waits are
        // cut at kLongestWait, so that a read its host abandoned (which
        // nothing wakes) ends soon.
        auto wait = std::chrono::microseconds(wired.triggerDo >= 0 ? 2000 : 10000);
        if (m_running && !m_fast && gateOpen() && m_rate > 0) {
            // For example, 1000 missing words of 4 channels at 100000 words/s give 1004 / 100000
            // s, or 10040 us.
            const double us = std::ceil(double(words - done + m_count) / m_rate * 1e6);
            const double longest = wired.triggerDo >= 0 ? 2000.0 : double(kLongestWait.count());
            wait = std::chrono::microseconds(int64_t(std::clamp(us, 100.0, longest)));
        }
        m_cv.wait_for(g, wait);
    }
}

void AIModel::setTrigger(bool level) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_triggerDo = -1;
    setTriggerLocked(level);
}

// The line's level is not fetched here; the next pass of a read or the next state() applies it.
void AIModel::setTriggerFromDo(int line) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_triggerDo = line;
}

void AIModel::setTriggerLocked(bool level) {
    update(Clock::now());
    const uint8_t mode = m_record[kMode];
    if (m_running && (mode & kModeExtClockOrTrig) && !(mode & kModeLevel) && level != m_trigger &&
        level == ((mode & kModePolarity) != 0)) {
        m_edgeSeen = true;
    }
    m_trigger = level;
    m_cv.notify_all();
}

void AIModel::setTriggerAt(bool level, Clock::time_point at) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_triggerDo = -1;
    update(Clock::now());
    const bool wasOpen = m_running && gateOpen();
    setTriggerLocked(level);
    if (m_running && !m_fast && !wasOpen && gateOpen() && at < m_last) {
        // The change happened at `at`: the clock has run since then (up to
        // m_last, where the next update takes over).
        if (!m_clockStarted) {
            m_clockStarted = true;
            m_clockStart = at;
        }
        m_clocked += std::chrono::duration<double>(m_last - at).count() * m_rate;
        produce();
    }
}

void AIModel::setSignal(unsigned channel, const AISignal& signal) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (channel < kChannels) m_signals[channel] = signal;
}

void AIModel::setWiring(AIWiring wiring) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_wiring = std::move(wiring);
}

void AIModel::stopRun() {
    std::lock_guard<std::mutex> g(m_mutex);
    update(Clock::now());
    m_running = false;
    m_cv.notify_all();
}

AIModel::State AIModel::state() {
    // A trigger wired to a DO line shows that line as it is now.
    const WiredInputs wired = sampleWiredInputs();
    std::lock_guard<std::mutex> g(m_mutex);
    applyWiredInputsLocked(wired);
    update(Clock::now());
    State s;
    s.running = m_running;
    s.record = m_record;
    s.recordSeen = m_recordSeen;
    s.frontEnd = m_frontEnd;
    s.constWord = m_constWord;
    s.range = wire::RangeOfFrontEndWord(m_frontEnd);
    s.terminal = wire::TerminalOfFrontEndWord(m_frontEnd);
    s.rate = m_running ? m_rate : rateFromRecord();
    s.lowRate = m_record[kLowRate] != 0;
    s.samplesSent = m_sent;
    s.samplesDropped = m_dropped;
    s.fifoWords = m_fifoWords;
    s.trigger = m_trigger;
    s.triggerDo = m_triggerDo;
    const uint8_t mode = m_record[kMode];
    if (!(mode & kModeExtClockOrTrig)) {
        s.triggerMode = "none";
    } else if (mode & kModeLevel) {
        s.triggerMode = (mode & kModePolarity) ? "high" : "low";
    } else {
        s.triggerMode = (mode & kModePolarity) ? "rising" : "falling";
    }
    s.triggerWaiting = m_running && !gateOpen();
    if (m_clockStarted)
        s.clockStartedUs =
            std::chrono::duration_cast<std::chrono::microseconds>(m_clockStart - kEpoch).count();
    for (unsigned c = 0; c < kChannels; ++c) s.signals[c] = m_signals[c].describe();
    return s;
}

}  // namespace dq4410::sim
