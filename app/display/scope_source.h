// Where a scope panel's data come from. The panel shows a window of scans
// and asks its source for them; a live acquisition (the newest block, kept in
// memory) and a recording file (read window by window) are two sources
// behind the same panel.
#pragma once

#include <cstdint>
#include <vector>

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
};

// The newest block of a live acquisition, copied out of the sample ring in
// scan order so that the panel can zoom, export and measure it after the
// ring slot has been used again.
class CScopeBlockSource : public IScopeSource {
public:
    // Channels, range and rate of the blocks that follow.
    void SetFacts(std::uint32_t first, std::uint32_t last, std::uint32_t rangeCode, double rate);
    // The first `scans` scans of a block of `channelCount` channels, either
    // grouped (channel i's samples at i * samplesPerChannel) or in scan order.
    void TakeBlock(const std::uint32_t* block, std::uint32_t channelCount, std::uint32_t samplesPerChannel,
                   std::uint32_t scans, bool interleaved);
    bool HasBlock() const { return m_scans != 0; }

    ScopeFacts Facts() const override;
    std::uint64_t ReadScans(std::uint64_t start, std::uint64_t count,
                            std::vector<std::uint32_t>& out) override;

private:
    ScopeFacts m_facts;
    std::uint32_t m_channelCount = 0;  // of the block held
    std::uint64_t m_scans = 0;
    std::vector<std::uint32_t> m_codes;  // scan order
};

}  // namespace morvik
