// The lowest and highest code of every channel over any range of scans,
// answered exactly without reading the range: a summary in levels. Level 0
// holds the extents of each block of kBlockScans scans, level k+1 those of
// kFanout consecutive entries of level k. A range is answered from the
// largest entries that fit inside it; only the parts of at most two blocks
// at its ends (and what lies beyond the summarised blocks) are read as
// scans. The summary of 4 bytes per channel and block is about 0.4 % of a
// recording's 4 bytes per sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace morvik {

// Lowest and highest 13-bit code of one channel; empty while lo > hi.
struct CodeExtent {
    std::uint16_t lo = 0xFFFF;
    std::uint16_t hi = 0;

    bool Empty() const { return lo > hi; }
    void Widen(const CodeExtent& o) {
        if (o.lo < lo) lo = o.lo;
        if (o.hi > hi) hi = o.hi;
    }
    friend bool operator==(const CodeExtent&, const CodeExtent&) = default;
};

// Reads up to `count` scans from scan `start` (codes interleaved by scan)
// into `out`, resizing it as needed; answers the whole scans read.
using ScanReader =
    std::function<std::uint64_t(std::uint64_t start, std::uint64_t count, std::vector<std::uint32_t>& out)>;

// Widens out[0 .. channels) by `scans` interleaved scans of raw codes (each
// taken as its low 13 bits).
void WidenExtents(const std::uint32_t* codes, std::uint32_t channels, std::uint64_t scans, CodeExtent* out);

// Column k of `columns` equal stretches of [start, start + span): its first
// scan (k = columns gives the end).
inline std::uint64_t ColumnEdge(std::uint64_t start, std::uint64_t span, std::uint32_t columns,
                                std::uint32_t k) {
    return start + std::uint64_t((unsigned __int128)span * k / columns);
}

class CMinMaxIndex {
public:
    static constexpr std::uint32_t kBlockScans = 256;
    static constexpr std::uint32_t kFanout = 16;

    // An empty summary of `channels` (1..16) channels.
    void Reset(std::uint32_t channels);
    std::uint32_t Channels() const { return m_channels; }

    // Summarises the next `scans` scans of the recording (interleaved). The
    // scans of an unfinished block wait for the next call.
    void Append(const std::uint32_t* codes, std::uint64_t scans);
    // Whole blocks summarised, and the scans they cover from scan 0.
    std::uint64_t Blocks() const;
    std::uint64_t CoveredScans() const { return Blocks() * kBlockScans; }
    // Bytes the summary holds in memory (all levels).
    std::size_t Bytes() const;

    // Level 0, block after block, `Channels()` extents each: what is saved.
    const std::vector<CodeExtent>& BlockExtents() const;
    // Takes a saved level 0 of whole blocks and builds the levels above.
    void Assign(std::uint32_t channels, std::vector<CodeExtent> blocks);

    // Exact extents of each of `columns` stretches of [start, start + span)
    // (ColumnEdge), `Channels()` per column into `out`; scans outside the
    // summary are read with `read`. A column without a scan (span below
    // columns), or whose scans could not be read, stays empty. Answers the
    // scans read through `read`.
    std::uint64_t ColumnExtents(const ScanReader& read, std::uint64_t start, std::uint64_t span,
                                std::uint32_t columns, std::vector<CodeExtent>& out) const;

private:
    class RawReads;
    void AddBlock(const CodeExtent* extents);
    // Widens out by [a, b), which lies inside one stretch of the summary.
    void Cover(RawReads& raw, std::uint64_t a, std::uint64_t b, CodeExtent* out) const;

    std::uint32_t m_channels = 0;
    std::vector<std::vector<CodeExtent>> m_levels;  // [k][entry * channels + i]
    std::vector<std::uint32_t> m_pending;           // scans of the unfinished block
    std::uint64_t m_pendingScans = 0;
};

}  // namespace morvik
