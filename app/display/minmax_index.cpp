/*
 * Builds a layered summary of lowest and highest codes and answers column extents from it. Append
 * and Assign both feed AddBlock, which stores one level 0 entry per block and folds finished
 * groups into the levels above. ColumnExtents splits a stretch into columns and lets Cover walk
 * each one, taking the widest stored entries that fit and reading the remaining scans through
 * RawReads. Reset must come before blocks are added, because it sets the channel count that gives
 * every level its layout.
 */
#include "minmax_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "wire/card_model.h"

namespace morvik {

namespace {

constexpr std::uint32_t kMask = 0x1FFF;  // a sample word's code
// The card's channels: the most a scan holds.
constexpr std::uint32_t kChannels = dq4410::wire::kCard.aiChannels;

// One pass over the codes with 16 lanes per channel: lane k of the
// accumulators follows value k of every run of 16 × C values, which is
// always channel k % C. The lanes are independent, so the compiler keeps
// them in vector registers; they are folded per channel at the end.
template <std::uint32_t C>
[[gnu::optimize("O3")]] void WidenFixed(const std::uint32_t* codes, std::uint64_t scans, CodeExtent* out) {
    constexpr std::uint32_t L = 16 * C;
    std::uint32_t lo[L];
    std::uint32_t hi[L];
    for (std::uint32_t k = 0; k < L; ++k) {
        // An untouched lane keeps lo above hi, which marks it as empty for the fold at the end.
        // With 3 scans of 2 channels only lanes 0 to 5 receive a value and the other 26 stay
        // empty.
        lo[k] = kMask;
        hi[k] = 0;
    }
    const std::uint64_t values = scans * C;
    std::uint64_t j = 0;
    for (; j + L <= values; j += L) {
        const std::uint32_t* v = codes + j;
        for (std::uint32_t k = 0; k < L; ++k) {
            const std::uint32_t c = v[k] & kMask;
            lo[k] = c < lo[k] ? c : lo[k];
            hi[k] = c > hi[k] ? c : hi[k];
        }
    }
    // j is a multiple of C: the rest lines up with the lanes too.
    for (std::uint32_t k = 0; j + k < values; ++k) {
        const std::uint32_t c = codes[j + k] & kMask;
        lo[k] = std::min(lo[k], c);
        hi[k] = std::max(hi[k], c);
    }
    if (scans == 0) return;
    for (std::uint32_t k = 0; k < L; ++k) {
        CodeExtent& e = out[k % C];
        // Empty lanes are skipped, since their starting values would otherwise be merged as if
        // they were codes. The result widens what out already holds, so the caller has to clear it
        // for a fresh measurement.
        if (lo[k] <= hi[k]) e.Widen(CodeExtent{std::uint16_t(lo[k]), std::uint16_t(hi[k])});
    }
}

// Picks the WidenFixed instance whose fixed channel count equals the run-time one. The fold over
// || stops at the first match, and a count outside 1 to kChannels would run none of them.
template <std::uint32_t... C>
void Dispatch(std::uint32_t channels, const std::uint32_t* codes, std::uint64_t scans, CodeExtent* out,
              std::integer_sequence<std::uint32_t, C...>) {
    ((channels == C + 1 ? (WidenFixed<C + 1>(codes, scans, out), true) : false) || ...);
}

}  // namespace

void WidenExtents(const std::uint32_t* codes, std::uint32_t channels, std::uint64_t scans,
                  CodeExtent* out) {
    if (channels == 0 || channels > kChannels || scans == 0) return;
    Dispatch(channels, codes, scans, out, std::make_integer_sequence<std::uint32_t, kChannels>());
}

// Scans read for the parts of blocks at the ends of a stretch: the block is
// read whole, once, since a column's last block is the next one's first.
class CMinMaxIndex::RawReads {
public:
    RawReads(const ScanReader& read, std::uint32_t channels) : m_read(read), m_channels(channels) {}

    // Here from and to are scan offsets within the block, not positions in the recording. The last
    // block read stays in m_codes, so neighbouring columns that meet inside it cost one read.
    void BlockPart(std::uint64_t block, std::uint64_t from, std::uint64_t to, CodeExtent* out) {
        if (block != m_block) {
            // The number is stored before the read, so a block that could not be read counts as 0
            // scans and is not requested again while it stays the current one.
            m_block = block;
            m_blockScans = m_read ? m_read(block * kBlockScans, kBlockScans, m_codes) : 0;
            scansRead += m_blockScans;
        }
        to = std::min(to, m_blockScans);
        if (from < to) WidenExtents(m_codes.data() + from * m_channels, m_channels, to - from, out);
    }

    void Direct(std::uint64_t from, std::uint64_t to, CodeExtent* out) {
        constexpr std::uint64_t kChunk = 65536;
        while (from < to && m_read) {
            const std::uint64_t got = m_read(from, std::min(kChunk, to - from), m_direct);
            if (got == 0) return;
            scansRead += got;
            // The reader may answer more scans than requested; the surplus is kept out of the
            // extents.
            WidenExtents(m_direct.data(), m_channels, std::min(got, to - from), out);
            from += got;
        }
    }

    std::uint64_t scansRead = 0;

private:
    const ScanReader& m_read;
    std::uint32_t m_channels;
    // No real block has this number, because blocks are scan positions divided by 256, so the
    // first request always reads.
    std::uint64_t m_block = ~std::uint64_t(0);
    std::uint64_t m_blockScans = 0;
    std::vector<std::uint32_t> m_codes;
    std::vector<std::uint32_t> m_direct;
};

void CMinMaxIndex::Reset(std::uint32_t channels) {
    m_channels = std::min<std::uint32_t>(channels, kChannels);
    // One empty level 0 is created at once, since AddBlock indexes m_levels[0] without a check.
    m_levels.assign(1, {});
    m_pending.clear();
    m_pendingScans = 0;
}

std::uint64_t CMinMaxIndex::Blocks() const {
    return m_channels == 0 || m_levels.empty() ? 0 : m_levels[0].size() / m_channels;
}

std::size_t CMinMaxIndex::Bytes() const {
    std::size_t bytes = 0;
    for (const auto& level : m_levels) bytes += level.size() * sizeof(CodeExtent);
    return bytes;
}

const std::vector<CodeExtent>& CMinMaxIndex::BlockExtents() const {
    static const std::vector<CodeExtent> kNone;
    return m_levels.empty() ? kNone : m_levels[0];
}

// Appends one block's extents and carries upwards like a counter. The 256th block completes entry
// 16 of level 1, and that in turn completes entry 1 of level 2.
void CMinMaxIndex::AddBlock(const CodeExtent* extents) {
    const std::uint32_t c = m_channels;
    m_levels[0].insert(m_levels[0].end(), extents, extents + c);
    // Every kFanout-th entry of a level completes one of the level above.
    for (std::size_t k = 0; (m_levels[k].size() / c) % kFanout == 0; ++k) {
        // The outer vector grows before the two references are taken; growing it afterwards could
        // move the inner vectors and leave the references dangling.
        if (k + 1 == m_levels.size()) m_levels.emplace_back();
        std::vector<CodeExtent>& below = m_levels[k];
        std::vector<CodeExtent>& above = m_levels[k + 1];
        const std::size_t first = below.size() - std::size_t(kFanout) * c;
        const std::size_t at = above.size();
        above.resize(at + c);
        for (std::uint32_t e = 0; e < kFanout; ++e)
            for (std::uint32_t i = 0; i < c; ++i)
                above[at + i].Widen(below[first + std::size_t(e) * c + i]);
    }
}

void CMinMaxIndex::Append(const std::uint32_t* codes, std::uint64_t scans) {
    const std::uint32_t c = m_channels;
    if (c == 0 || codes == nullptr) return;
    CodeExtent block[kChannels];
    while (scans > 0) {
        // Scans go through m_pending only when a block is already begun or too few are left for a
        // whole one. With 100 scans pending and 700 arriving, 156 finish the block, 512 are
        // summarised straight from codes and 32 stay pending.
        if (m_pendingScans != 0 || scans < kBlockScans) {
            const std::uint64_t take = std::min<std::uint64_t>(scans, kBlockScans - m_pendingScans);
            m_pending.insert(m_pending.end(), codes, codes + take * c);
            m_pendingScans += take;
            codes += take * c;
            scans -= take;
            if (m_pendingScans == kBlockScans) {
                std::fill(block, block + c, CodeExtent{});
                WidenExtents(m_pending.data(), c, kBlockScans, block);
                AddBlock(block);
                m_pending.clear();
                m_pendingScans = 0;
            }
            continue;
        }
        std::fill(block, block + c, CodeExtent{});
        WidenExtents(codes, c, kBlockScans, block);
        AddBlock(block);
        codes += std::size_t(kBlockScans) * c;
        scans -= kBlockScans;
    }
}

void CMinMaxIndex::Assign(std::uint32_t channels, std::vector<CodeExtent> blocks) {
    Reset(channels);
    if (m_channels == 0) return;
    // Drops a trailing incomplete block, so that the number of extents is a multiple of the
    // channel count.
    blocks.resize(blocks.size() / m_channels * m_channels);
    const std::size_t count = blocks.size() / m_channels;
    m_levels[0].reserve(blocks.size());
    for (std::size_t b = 0; b < count; ++b) AddBlock(blocks.data() + b * m_channels);
}

// Walks from a to b, widening out step by step. For 300 to 5000, with everything summarised, it
// reads 300 to 512 as scans, takes single blocks up to 4864 and reads the rest; the level 1 entry
// at 4096 would end at 8192, beyond b.
void CMinMaxIndex::Cover(RawReads& raw, std::uint64_t a, std::uint64_t b, CodeExtent* out) const {
    const std::uint32_t c = m_channels;
    const std::uint64_t covered = CoveredScans();
    std::uint64_t p = a;
    while (p < b) {
        // Scans still waiting in m_pending are not covered either, so they come from the reader
        // too.
        if (p >= covered) {
            raw.Direct(p, b, out);
            return;
        }
        const std::uint64_t block = p / kBlockScans;
        const std::uint64_t blockStart = block * kBlockScans;
        if (p != blockStart || p + kBlockScans > b) {
            const std::uint64_t q = std::min(b, blockStart + kBlockScans);
            raw.BlockPart(block, p - blockStart, q - blockStart, out);
            p = q;
            continue;
        }
        // The largest entry that starts at p and ends inside the stretch.
        std::size_t k = 0;
        std::uint64_t size = kBlockScans;
        std::uint64_t index = block;
        while (k + 1 < m_levels.size()) {
            const std::uint64_t wider = size * kFanout;
            // A wider entry starts only at indexes divisible by kFanout, and it must not reach
            // past b, or the answer would include foreign scans. The next test makes sure the
            // entry has already been completed.
            if (index % kFanout != 0 || p + wider > b) break;
            if (index / kFanout >= m_levels[k + 1].size() / c) break;
            ++k;
            size = wider;
            index /= kFanout;
        }
        const CodeExtent* e = m_levels[k].data() + index * c;
        for (std::uint32_t i = 0; i < c; ++i) out[i].Widen(e[i]);
        p += size;
    }
}

std::uint64_t CMinMaxIndex::ColumnExtents(const ScanReader& read, std::uint64_t start, std::uint64_t span,
                                          std::uint32_t columns, std::vector<CodeExtent>& out) const {
    const std::uint32_t c = m_channels;
    out.assign(std::size_t(columns) * c, CodeExtent{});
    if (c == 0 || columns == 0) return 0;
    // One RawReads serves all columns, so its cached block carries over from one column to the
    // next.
    RawReads raw(read, c);
    for (std::uint32_t k = 0; k < columns; ++k) {
        const std::uint64_t a = ColumnEdge(start, span, columns, k);
        const std::uint64_t b = ColumnEdge(start, span, columns, k + 1);
        // Equal edges mean a column without a scan: a span of 3 over 4 columns has the edges 0, 0,
        // 1, 2 and 3, so the first column stays empty.
        if (a < b) Cover(raw, a, b, out.data() + std::size_t(k) * c);
    }
    return raw.scansRead;
}

}  // namespace morvik
