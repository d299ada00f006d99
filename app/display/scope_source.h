// Where a scope panel's data come from. The panel shows a window of scans
// and asks its source for them; a live acquisition (the newest block, kept in
// memory) and a recording file (read window by window) are two sources
// behind the same panel. Every position is a scan of the whole source (of
// the recording from its first scan, of the live block from its first).
// For a zoomed-out view the panel asks for the exact lowest and highest code
// of each pixel column (ColumnExtents); sources answer from a min/max
// summary (minmax_index.h) instead of reading every scan.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "minmax_index.h"

namespace morvik {

// What a source holds: channels first..last, their range code, the
// per-channel rate and how many scans can be read.
struct ScopeFacts {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint32_t rangeCode = 1;
    double rate = 0.0;         // scans per second; 0 = unknown
    std::uint64_t length = 0;  // scans

    std::uint32_t ChannelCount() const { return last >= first ? last - first + 1 : 0; }
};

class IScopeSource {
public:
    virtual ~IScopeSource() = default;
    virtual ScopeFacts Facts() const = 0;
    // Up to `count` scans from scan `start` into `out`, ChannelCount() codes
    // per scan in scan order. Answers the whole scans read (0 at the end or
    // on failure). `out` is resized to hold at least that many.
    virtual std::uint64_t ReadScans(std::uint64_t start, std::uint64_t count,
                                    std::vector<std::uint32_t>& out) = 0;

    // The lowest and highest code of every channel in each of `columns`
    // equal stretches of [start, start + span) (ColumnEdge): ChannelCount()
    // extents per column, column after column, into `out`. A column without
    // scans stays empty. Answers the columns filled (0 on failure). This one
    // reads every scan; sources with a summary answer from it.
    virtual std::uint32_t ColumnExtents(std::uint64_t start, std::uint64_t span, std::uint32_t columns,
                                        std::vector<CodeExtent>& out);
    // Exact extents of one range, ChannelCount() into `out`.
    bool RangeExtents(std::uint64_t start, std::uint64_t count, std::vector<CodeExtent>& out) {
        return count != 0 && ColumnExtents(start, count, 1, out) == 1;
    }
    // False while ColumnExtents answers from a sample of the scans (the
    // summary of a large recording is still being built).
    virtual bool ExtentsExact() const { return true; }
    // Scans after which samples were lost (the gap lies between scan - 1
    // and scan), in order.
    virtual std::vector<std::uint64_t> GapScans() const { return {}; }
};

// The newest block of a live acquisition, copied out of the sample ring in
// scan order so that the panel can zoom, export and measure it after the
// ring slot has been used again.
class CScopeBlockSource : public IScopeSource {
public:
    // Channels, range and rate of the blocks that follow.
    void SetFacts(std::uint32_t first, std::uint32_t last, std::uint32_t rangeCode, double rate);
    // The first `scans` scans of a block of `channelCount` channels, either
    // grouped (channel i's samples at i * samplesPerChannel) or in scan order;
    // its min/max summary is made at once.
    void TakeBlock(const std::uint32_t* block, std::uint32_t channelCount, std::uint32_t samplesPerChannel,
                   std::uint32_t scans, bool interleaved);
    bool HasBlock() const { return m_scans != 0; }
    // Trades blocks (and facts) with another, without copying.
    void Swap(CScopeBlockSource& other) noexcept {
        std::swap(m_index, other.m_index);
        std::swap(m_facts, other.m_facts);
        std::swap(m_channelCount, other.m_channelCount);
        std::swap(m_scans, other.m_scans);
        m_codes.swap(other.m_codes);
    }

    ScopeFacts Facts() const override;
    std::uint64_t ReadScans(std::uint64_t start, std::uint64_t count,
                            std::vector<std::uint32_t>& out) override;
    std::uint32_t ColumnExtents(std::uint64_t start, std::uint64_t span, std::uint32_t columns,
                                std::vector<CodeExtent>& out) override;

private:
    CMinMaxIndex m_index;
    ScopeFacts m_facts;
    std::uint32_t m_channelCount = 0;  // of the block held
    std::uint64_t m_scans = 0;
    std::vector<std::uint32_t> m_codes;  // scan order
};

}  // namespace morvik
