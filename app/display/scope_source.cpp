/*
 * Answers requests for column extents and raw scans, in the general case by reading through the
 * source, and for a live block from a copy held in memory. Taking a block rearranges it into scan
 * order and summarises that copy, so later reads do not need the caller's buffer. Column requests
 * go to the summary together with a reader that leads back to ReadScans.
 */
#include "scope_source.h"

#include <algorithm>
#include <cstring>

#include "wire/card_model.h"

namespace morvik {

std::uint32_t IScopeSource::ColumnExtents(std::uint64_t start, std::uint64_t span, std::uint32_t columns,
                                          std::vector<CodeExtent>& out) {
    const ScopeFacts f = Facts();
    const std::uint32_t c = f.ChannelCount();
    // Each of these cases answers 0 and leaves `out` untouched; past this line start < length, so
    // the subtraction below cannot wrap.
    if (c == 0 || c > dq4410::wire::kCard.aiChannels || columns == 0 || start >= f.length) return 0;
    span = std::min(span, f.length - start);
    // An empty summary: every column is read scan by scan.
    CMinMaxIndex none;
    none.Reset(c);
    const ScanReader read = [this](std::uint64_t s, std::uint64_t n, std::vector<std::uint32_t>& codes) {
        return ReadScans(s, n, codes);
    };
    none.ColumnExtents(read, start, span, columns, out);
    return columns;
}

void CScopeBlockSource::SetFacts(std::uint32_t first, std::uint32_t last, std::uint32_t rangeCode,
                                 double rate) {
    m_facts.first = first;
    m_facts.last = last;
    m_facts.rangeCode = rangeCode;
    m_facts.rate = rate;
}

// A grouped block needs scans <= samplesPerChannel, or a run would read on into the next channel.
// With 2 channels, 4 samples per channel and 3 scans, channel 1's sample 2 comes from block[6] and
// lands in m_codes[5]. A null block leaves the source empty.
void CScopeBlockSource::TakeBlock(const std::uint32_t* block, std::uint32_t channelCount,
                                  std::uint32_t samplesPerChannel, std::uint32_t scans, bool interleaved) {
    m_channelCount = channelCount;
    m_scans = block != nullptr ? scans : 0;
    m_codes.resize(std::size_t(m_scans) * channelCount);
    m_index.Reset(channelCount);
    if (m_scans == 0) return;
    if (interleaved) {
        std::memcpy(m_codes.data(), block, m_codes.size() * sizeof(std::uint32_t));
    } else {
        for (std::uint32_t i = 0; i < channelCount; ++i) {
            const std::uint32_t* run = block + std::size_t(i) * samplesPerChannel;
            std::uint32_t* out = m_codes.data() + i;
            for (std::uint32_t j = 0; j < scans; ++j) out[std::size_t(j) * channelCount] = run[j];
        }
    }
    m_index.Append(m_codes.data(), m_scans);
}

std::uint32_t CScopeBlockSource::ColumnExtents(std::uint64_t start, std::uint64_t span,
                                               std::uint32_t columns, std::vector<CodeExtent>& out) {
    if (m_channelCount == 0 || columns == 0 || start >= m_scans) return 0;
    span = std::min(span, m_scans - start);
    const ScanReader read = [this](std::uint64_t s, std::uint64_t n, std::vector<std::uint32_t>& codes) {
        return ReadScans(s, n, codes);
    };
    m_index.ColumnExtents(read, start, span, columns, out);
    return columns;
}

ScopeFacts CScopeBlockSource::Facts() const {
    ScopeFacts f = m_facts;
    // The block's own channel count overrides the `last` given to SetFacts, so ChannelCount()
    // matches the layout of m_codes: first 2 with 3 channels gives last 4.
    if (m_channelCount != 0) f.last = f.first + m_channelCount - 1;
    f.length = m_scans;
    return f;
}

std::uint64_t CScopeBlockSource::ReadScans(std::uint64_t start, std::uint64_t count,
                                           std::vector<std::uint32_t>& out) {
    if (start >= m_scans || m_channelCount == 0) return 0;
    const std::uint64_t n = std::min(count, m_scans - start);
    const std::size_t values = std::size_t(n) * m_channelCount;
    // The buffer only grows, so callers must go by the returned scan count and not by out.size().
    if (out.size() < values) out.resize(values);
    std::memcpy(out.data(), m_codes.data() + std::size_t(start) * m_channelCount,
                values * sizeof(std::uint32_t));
    return n;
}

}  // namespace morvik
