/*
 * Cuts captures around level crossings out of a stream of interleaved scans. The volt levels are
 * turned into sets of codes once, so the search through each block compares integers only. Feed
 * drives the work: Search finds the scan that fires, Begin opens a capture with the scans before
 * it, and Feed fills in the rest, over several blocks if need be, and queues the result. The armed
 * state, the scan count, the history ring and a half-filled capture carry over from block to
 * block. A setup must have passed Check before a finder is built from it.
 */
#include "trigger_finder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dq4410.h"

namespace dq4410::capture {

namespace {

constexpr int kCodes = 8192;

// The first code whose volts are at least x (kCodes when none).
int FirstAtLeast(const double* volts, double x) {
    // A binary search, so the volts must rise with the code.
    return int(std::lower_bound(volts, volts + kCodes, x) - volts);
}

// The last code whose volts are at most x (-1 when none).
int LastAtMost(const double* volts, double x) {
    return int(std::upper_bound(volts, volts + kCodes, x) - volts) - 1;
}

}  // namespace

// With outside set, the set is everything except lo..hi: it is empty only when lo..hi spans all
// codes, and an empty lo..hi then means every code.
bool CodeSet::Empty() const {
    const bool none = hi < lo;
    if (!outside) return none;
    return !none && lo <= 0 && hi >= kCodes - 1;
}

// Codes in neither set leave the state alone, which is the hysteresis. Rising at 1.0 V with 0.1 V
// arms below 0.9 V and fires from 1.0 V; noise between the two does nothing.
void TriggerFinder::Sets(const TriggerSetup& s, const double* v, CodeSet* arm, CodeSet* fire) {
    const double h = s.hysteresis;
    switch (s.slope) {
    case Slope::Rising:
        *arm = {0, FirstAtLeast(v, s.level - h) - 1, false};
        *fire = {FirstAtLeast(v, s.level), kCodes - 1, false};
        break;
    case Slope::Falling:
        *arm = {LastAtMost(v, s.level + h) + 1, kCodes - 1, false};
        *fire = {0, LastAtMost(v, s.level), false};
        break;
    // For a window of 1 to 2 V and 0.1 V hysteresis, Entering arms below 0.9 V or above 2.1 V and
    // fires within 1 to 2 V. Leaving arms within 1.1 to 1.9 V and fires outside 1 to 2 V.
    case Slope::Entering:
        *arm = {FirstAtLeast(v, s.level - h), LastAtMost(v, s.levelHigh + h), true};
        *fire = {FirstAtLeast(v, s.level), LastAtMost(v, s.levelHigh), false};
        break;
    case Slope::Leaving:
        *arm = {FirstAtLeast(v, s.level + h), LastAtMost(v, s.levelHigh - h), false};
        *fire = {FirstAtLeast(v, s.level), LastAtMost(v, s.levelHigh), true};
        break;
    }
}

int32_t TriggerFinder::Check(const TriggerSetup& s, const double* volts) {
    if (s.channels < 1 || s.channels > 16) return DQ4410_ERR_CHANNEL;
    if (s.channel >= s.channels) return DQ4410_ERR_TRIG_CHANNEL;
    // Must precede Sets, whose switch assigns nothing for an unknown slope.
    if (uint32_t(s.slope) > uint32_t(Slope::Leaving)) return DQ4410_ERR_TRIG_SLOPE;
    const bool window = s.slope == Slope::Entering || s.slope == Slope::Leaving;
    if (!std::isfinite(s.level) || !std::isfinite(s.hysteresis) || s.hysteresis < 0 ||
        (window && (!std::isfinite(s.levelHigh) || !(s.level < s.levelHigh))))
        return DQ4410_ERR_TRIG_LEVEL;
    // A level the range never reaches, or hysteresis that leaves nothing to
    // arm on, is a trigger that can never fire.
    const double low = volts[0], high = volts[kCodes - 1];
    if (s.level < low || s.level > high || (window && (s.levelHigh < low || s.levelHigh > high)))
        return DQ4410_ERR_TRIG_LEVEL;
    CodeSet arm, fire;
    Sets(s, volts, &arm, &fire);
    // Catches what the range test lets through: Rising exactly at the lowest volt has no code
    // below it to arm on.
    if (arm.Empty() || fire.Empty()) return DQ4410_ERR_TRIG_LEVEL;
    // The sum is taken in 64 bits; in 32 bits, a pre of 4 294 967 295 plus a post of 1 would wrap
    // to 0 and pass.
    if (s.post == 0 || (uint64_t(s.pre) + s.post) * s.channels > kMaxCaptureSamples)
        return DQ4410_ERR_TRIG_POINTS;
    if (!std::isfinite(s.rate) || s.rate < 0) return DQ4410_ERR_FREQUENCY;
    return DQ4410_OK;
}

TriggerFinder::TriggerFinder(const TriggerSetup& setup, const double* volts)
    : m_setup(setup), m_volts(volts) {
    Sets(setup, volts, &m_arm, &m_fire);
    m_history.resize(size_t(setup.pre) * setup.channels);
}

// Returns the index of the scan that fires, or scans when none does. m_scan must be the stream
// index of scan from on entry.
uint32_t TriggerFinder::Search(const uint32_t* codes, uint32_t from, uint32_t scans) {
    const uint32_t n = m_setup.channels;
    const uint64_t pre = m_setup.pre;
    const uint32_t* p = codes + size_t(from) * n + m_setup.channel;
    bool armed = m_armed;
    for (uint32_t i = from; i < scans; ++i, p += n) {
        const int code = int(*p & 0x1FFF);
        if (m_fire.Has(code)) {
            // A crossing with too few scans before it is not one: the level
            // must be crossed anew once the pre-trigger scans are there.
            if (armed && m_scan + (i - from) >= pre) {
                m_armed = false;
                return i;
            }
            // With pre 100, a crossing at scan 60 disarms; a signal that then stays high does not
            // fire at scan 100 either.
            armed = false;
        } else if (m_arm.Has(code)) {
            armed = true;
        }
    }
    m_armed = armed;
    return scans;
}

void TriggerFinder::Begin(const uint32_t* codes, uint32_t at) {
    const uint32_t n = m_setup.channels, pre = m_setup.pre;
    m_current = Capture{};
    m_current.number = m_done + 1;
    m_current.triggerScan = m_scan;
    m_current.firstScan = m_scan - pre;
    m_current.triggerTime = m_setup.rate > 0 ? double(m_scan) / m_setup.rate : 0.0;
    m_current.triggerVolts = m_volts[codes[size_t(at) * n + m_setup.channel] & 0x1FFF];
    m_current.codes.resize((size_t(pre) + m_setup.post) * n);
    // Pre-trigger scans: the older ones from the history, the rest from this block.
    const uint32_t fromBlock = std::min(at, pre);
    // With pre 100 and the trigger at scan 30 of the block, 70 scans come from the history and 30
    // from the block. The loop takes the newest 70, oldest first.
    const uint64_t fromHistory = pre - fromBlock;
    uint32_t* out = m_current.codes.data();
    for (uint64_t k = m_histCount - fromHistory; k < m_histCount; ++k) {
        const uint64_t slot = (m_histStart + k) % pre;
        std::memcpy(out, &m_history[slot * n], n * sizeof(uint32_t));
        out += n;
    }
    std::memcpy(out, codes + size_t(at - fromBlock) * n, size_t(fromBlock) * n * sizeof(uint32_t));
    // Counted in scans. The trigger scan is not copied here; Feed copies it as the first post
    // scan.
    m_filled = pre;
    m_capturing = true;
}

void TriggerFinder::RememberTail(const uint32_t* codes, uint32_t scans) {
    const uint32_t n = m_setup.channels, pre = m_setup.pre;
    if (pre == 0) return;
    const uint32_t keep = std::min(scans, pre);
    const uint32_t* from = codes + size_t(scans - keep) * n;
    for (uint32_t k = 0; k < keep; ++k) {
        uint64_t slot;
        // Until the ring is full, scans go in behind the newest; after that each one replaces the
        // oldest and the start moves on.
        if (m_histCount < pre) {
            slot = (m_histStart + m_histCount) % pre;
            ++m_histCount;
        } else {
            slot = m_histStart;
            m_histStart = (m_histStart + 1) % pre;
        }
        std::memcpy(&m_history[slot * n], from + size_t(k) * n, n * sizeof(uint32_t));
    }
}

void TriggerFinder::Feed(const uint32_t* codes, uint32_t scans) {
    const uint32_t n = m_setup.channels;
    uint32_t i = 0;
    const uint64_t base = m_scan;
    while (i < scans && !finished()) {
        if (m_capturing) {
            const uint64_t need = uint64_t(m_setup.pre) + m_setup.post - m_filled;
            const uint32_t k = uint32_t(std::min<uint64_t>(need, scans - i));
            std::memcpy(m_current.codes.data() + m_filled * n, codes + size_t(i) * n,
                        size_t(k) * n * sizeof(uint32_t));
            m_filled += k;
            i += k;
            // Kept in step with i, because Search and Begin take stream positions from it.
            m_scan = base + i;
            if (m_filled == uint64_t(m_setup.pre) + m_setup.post) {
                m_capturing = false;
                ++m_done;
                m_ready.push_back(std::move(m_current));
                m_current = Capture{};
            }
            continue;
        }
        const uint32_t at = Search(codes, i, scans);
        m_scan = base + at;
        if (at == scans) break;
        Begin(codes, at);
        i = at;
    }
    // Also counts scans that were not searched because the finite count was already made.
    m_scan = base + scans;
    // Only after the loop: Begin takes the history to end just before this block, and storing the
    // block earlier would put its scans into a capture twice.
    RememberTail(codes, scans);
}

}  // namespace dq4410::capture
