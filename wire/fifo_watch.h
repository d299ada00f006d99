// CFifoWatch: tells from the sample clock and the arrival of the blocks
// whether the card's sample FIFO must have overflowed. The card says nothing
// of its own FIFO; but from the first block on, its clock produces scans at a
// known rate, so the scans produced since then minus the scans received is
// what the FIFO holds at least. Once that exceeds the FIFO's depth, samples
// were dropped: a process that was stopped (Ctrl-Z) or starved, a reader that
// left the host's buffer full for longer than the FIFO lasts, a single long
// stall, or a link slower than the card.
//
// The count starts where the clock began: when the card took its start
// packet (Begin, at the moment the packet's answer is back), where the
// stream begins with it; else, with a trigger that starts it some time
// later, the first block. From the start packet on every block counts, the
// first too: over a slow link the first block comes a round trip and more
// after the card began filling its FIFO, and a FIFO that overflowed before
// it must not go unseen. A block's arrival is its time: the start's answer
// and the blocks come back the same way, so the count then is what the card
// held when the block left it, and scans on their way do not count.
//
// With an edge trigger the count starts at the first block, which says
// nothing of what the FIFO held then; yet over a slow link the trigger may
// have come long before the first reads reached the card, and the FIFO may
// have overflowed meanwhile. Two things tell (FirstReadsAsked): the trigger
// comes after the start packet reached the card, so the FIFO can have
// filled only if the first reads reached it later than the FIFO's time
// after the start packet did (both cross the link the same way); and if it
// did fill, the card answered the reads waiting for it at once, with a
// whole FIFO's worth: the scans that come from the first block on faster
// than the clock can have made them (at most its rate plus kClockMargin)
// are scans it held at the first block. When those reach what it holds
// (within one transfer), it was full: the scans after them were dropped.
// Over a link not much faster than the stream the backlog crosses slowly,
// and what the first blocks show reaches a full FIFO only once it has
// crossed: the loss is then told after the scans past the gap came.
//
// The estimate never runs ahead of the card: the rate it assumes is the
// clock's rate less kClockMargin (so a card whose clock is a little slow is
// not taken for one that lost samples), and whenever more has arrived than the
// estimate says was produced (the FIFO held scans at the first block, or the
// card's clock is faster), the count starts afresh from that block.
//
// Used alike by the library's AI worker and by the card service, which
// watches the FIFO of a USB card it drains; it keeps the name the engine
// gave it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "wire/card_model.h"

namespace dq4410 {

class CFifoWatch {
public:
    // The card's FIFO, in samples (the card model's, which the simulated card
    // also has), unless DQ4410_FIFO_SAMPLES says otherwise. Too small a value reports losses that did
    // not happen; too large a one misses short ones.
    static constexpr uint32_t kDefaultFifoSamples = wire::kCard.fifoSamples;
    static constexpr const char* kFifoVariable = "DQ4410_FIFO_SAMPLES";
    // 200 ppm: well beyond the tolerance of a card's crystal.
    static constexpr double kClockMargin = 200e-6;

    // scansPerSecond: the card's scan rate (0: unknown, such as an external
    // clock or a level trigger that pauses the stream; nothing is inferred
    // then); fifoScans: whole scans the FIFO holds.
    CFifoWatch(double scansPerSecond, uint64_t fifoScans)
        : m_dRate(scansPerSecond > 0 ? scansPerSecond * (1.0 - kClockMargin) : 0.0),
          m_nFifoScans(fifoScans) {}

    // The card's clock began when it sent what reached the host at
    // `seconds` (the start packet's answer): every block from here on counts.
    void Begin(double seconds) {
        if (m_dRate <= 0) return;
        m_bStarted = true;
        Rebase(seconds);
    }

    // An edge trigger starts the clock: the card was asked its first reads
    // `lateSeconds` after the start packet was sent, and its FIFO holds
    // `fullScans` scans beside the run's settling words. A FIFO found full
    // by then, within `slackScans`, is told at the block that shows it (see
    // above; LostAtFirstFill then says so). Before the first block only.
    void FirstReadsAsked(double lateSeconds, uint64_t fullScans, uint64_t slackScans) {
        if (m_dRate <= 0 || m_bStarted) return;
        const double full = double(fullScans) - double(std::min(slackScans, fullScans));
        m_bFirstFillPossible = lateSeconds * RateAtMost() >= full;
        m_dFirstFull = full;
    }

    // A block of `scans` scans arrived at `seconds` (a monotonic clock). True
    // when the scans still in the card then exceed what its FIFO holds: the
    // card dropped some since the last block that said so.
    bool Arrived(uint64_t scans, double seconds) {
        if (m_dRate <= 0) return false;
        m_bLostAtFirstFill = false;
        const bool first = !m_bStarted;
        if (first) {
            // The first block: from here the clock runs (a trigger has come).
            m_bStarted = true;
            Rebase(seconds);
            m_bFirstFill = m_bFirstFillPossible;
            m_dFirstAt = seconds;
        }
        if (m_bFirstFill && FirstFillFull(scans, seconds)) {
            // Told once, as below.
            m_bFirstFill = false;
            m_bLostAtFirstFill = true;
            Rebase(seconds);
            return true;
        }
        if (first) return false;
        m_nReceived += scans;
        const double backlog = (seconds - m_dSince) * m_dRate - double(m_nReceived);
        if (backlog < 0) {
            Rebase(seconds);
            return false;
        }
        if (backlog <= double(m_nFifoScans)) return false;
        // Told once: what was lost never arrives, so from here the count
        // starts afresh, and only a loss after this block is told again.
        Rebase(seconds);
        return true;
    }

    // Whether the loss the last Arrived told is one of a FIFO found full by
    // the first reads (FirstReadsAsked): the gap then lies after what it
    // held, that many scans into the run.
    bool LostAtFirstFill() const { return m_bLostAtFirstFill; }

    // Whether the clock is known, so that losses can be told at all.
    bool Watching() const { return m_dRate > 0; }

    // No block could be taken (the host had no room for one): true once the
    // scans the clock has made by `seconds` exceed, by more than the FIFO
    // holds, those received. Nothing is inferred before the first block.
    bool Exceeded(double seconds) const {
        if (m_dRate <= 0 || !m_bStarted) return false;
        return (seconds - m_dSince) * m_dRate - double(m_nReceived) > double(m_nFifoScans);
    }

    // The FIFO depth in samples from DQ4410_FIFO_SAMPLES (a positive
    // integer), else kDefaultFifoSamples.
    static uint32_t FifoSamples() {
        const char* text = std::getenv(kFifoVariable);
        if (!text || !*text) return kDefaultFifoSamples;
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(text, &end, 10);
        if (errno != 0 || *end != '\0' || *text == '-' || v == 0 || v > 0xFFFFFFFFull) {
            return kDefaultFifoSamples;
        }
        return uint32_t(v);
    }

private:
    // The first blocks of a run started by an edge trigger keep coming
    // faster than the clock only while the card's FIFO empties: far longer
    // than a FIFO's worth takes to cross any link that carries the stream.
    static constexpr double kFirstFillSeconds = 2.0;

    // The clock's rate at most: what it can have made in a while.
    double RateAtMost() const { return m_dRate / (1.0 - kClockMargin) * (1.0 + kClockMargin); }

    // Adds a block to the first blocks: true once they show the FIFO full
    // at the first (the scans that came since, beyond what the clock can
    // have made since, reach what it holds).
    bool FirstFillFull(uint64_t scans, double seconds) {
        m_nFirstScans += scans;
        const double elapsed = seconds - m_dFirstAt;
        if (elapsed > kFirstFillSeconds) {
            m_bFirstFill = false;
            return false;
        }
        return double(m_nFirstScans) - elapsed * RateAtMost() >= m_dFirstFull;
    }

    void Rebase(double seconds) {
        m_dSince = seconds;
        m_nReceived = 0;
    }

    const double m_dRate;
    const uint64_t m_nFifoScans;
    bool m_bStarted = false;
    // The first fill, with an edge trigger (FirstReadsAsked): whether the
    // FIFO can have filled before the first reads came, whether the first
    // blocks are still being looked at, and what they have shown.
    bool m_bFirstFillPossible = false;
    bool m_bFirstFill = false;
    bool m_bLostAtFirstFill = false;
    double m_dFirstFull = 0;
    double m_dFirstAt = 0;
    uint64_t m_nFirstScans = 0;
    double m_dSince = 0;
    uint64_t m_nReceived = 0;
};

}  // namespace dq4410
