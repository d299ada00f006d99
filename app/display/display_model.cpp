/*
 * Keeps the newest block of each display channel as volts or raw codes and converts incoming code
 * blocks into the wanted form. A block enters through SetBlock or SetScans and leaves through
 * SwapVolts or SwapCodes, which trade buffers with the caller instead of copying. SetBlock calls
 * the conversion function directly; SetScans takes its volts from a table that FillTable builds
 * with that same function, or from the linear form found in that table. Storing one form empties
 * the other, so a channel does not hold both.
 */
#include "display_model.h"

#include <algorithm>

#include "dat_reader.h"
#include "wire/card_model.h"

namespace morvik {

std::optional<VoltScale> ScaleOfRange(std::uint32_t rangeCode) {
    const dq4410::wire::AIRange* r = dq4410::wire::FindAIRange(rangeCode);
    if (r == nullptr) return std::nullopt;
    return VoltScale{r->upper, r->lower};
}

std::optional<ChannelStats> StatsOf(const double* samples, std::size_t count) {
    if (samples == nullptr || count == 0) return std::nullopt;
    // Both extremes start from the first sample, not from zero, so a block of purely positive or
    // negative values keeps its true range: {2, 5, 3} gives peak-to-peak 3, maximum 5 and minimum
    // 2.
    double mx = samples[0];
    double mn = samples[0];
    for (std::size_t j = 1; j < count; ++j) {
        const double v = samples[j];
        if (v > mx) mx = v;
        if (v < mn) mn = v;
    }
    return ChannelStats{mx - mn, mx, mn};
}

void DisplayModel::SetAcquired(std::uint32_t first, std::uint32_t last) {
    // The limits are inclusive: 2 and 4 mark channels 2, 3 and 4. A first above last leaves no
    // channel acquired.
    for (std::size_t c = 0; c < kDisplayChannels; ++c) m_channels[c].acquired = c >= first && c <= last;
}

bool DisplayModel::IsAcquired(std::size_t channel) const {
    return channel < kDisplayChannels && m_channels[channel].acquired;
}

void DisplayModel::SetScaleFor(std::uint32_t rangeCode) {
    if (const std::optional<VoltScale> s = ScaleOfRange(rangeCode)) m_scale = *s;
}

void DisplayModel::SetBlock(std::size_t channel, const std::uint32_t* codes, std::uint32_t count,
                            DisplayForm form, std::uint32_t rangeCode, std::uint32_t capacity) {
    if (channel >= kDisplayChannels) return;
    Channel& ch = m_channels[channel];
    if (form == DisplayForm::Hex) {
        ch.codes.assign(codes, codes + count);
        ch.volts.clear();
        return;
    }
    ch.codes.clear();
    // SwapVolts parks a used buffer in spareVolts at its full size. Taking it back here means the
    // resize below zero-fills only what goes beyond that size.
    ch.volts.swap(ch.spareVolts);
    ch.spareVolts.clear();
    ch.volts.resize(capacity);
    unsigned converted = 0;
    if (m_convert == nullptr ||
        m_convert(rangeCode, codes, count, ch.volts.data(), capacity, &converted) < 0)
        converted = 0;
    // A failed conversion has set converted to 0, which empties the block; the cap keeps a larger
    // reported count from growing it past capacity.
    ch.volts.resize(std::min<std::size_t>(converted, capacity));
}

bool DisplayModel::FillTable(std::uint32_t rangeCode) {
    // The table stays good while both the range and the conversion function are unchanged. A
    // failed fill leaves it empty, so the next call tries again.
    if (!m_table.empty() && m_tableRange == rangeCode && m_tableConvert == m_convert) return true;
    m_table.clear();
    m_linear = LinearVolts{};
    if (m_convert == nullptr) return false;
    std::vector<std::uint32_t> codes(kCodeCount);
    for (std::uint32_t c = 0; c < kCodeCount; ++c) codes[c] = c;
    std::vector<double> volts(kCodeCount);
    unsigned converted = 0;
    // The values go to a local array first and reach m_table only as a full set of 8192, so a
    // partial conversion never counts as a table.
    if (m_convert(rangeCode, codes.data(), kCodeCount, volts.data(), kCodeCount, &converted) < 0 ||
        converted != kCodeCount)
        return false;
    m_table.swap(volts);
    m_tableRange = rangeCode;
    m_tableConvert = m_convert;
    m_linear = FindLinearVolts(m_table.data(), m_kernel);
    return true;
}

void DisplayModel::SetVoltKernel(VoltKernel kernel) {
    if (kernel == m_kernel) return;
    m_kernel = kernel;
    // The linear form depends on the kernel as well as on the table, so a new kernel needs a new
    // search.
    m_linear = m_table.empty() ? LinearVolts{} : FindLinearVolts(m_table.data(), m_kernel);
}

LinearVolts DisplayModel::LinearFormFor(std::uint32_t rangeCode) {
    return FillTable(rangeCode) ? m_linear : LinearVolts{};
}

void DisplayModel::SetScans(const std::uint32_t* interleaved, std::uint32_t scans,
                            std::uint32_t channelCount, std::uint32_t first, DisplayForm form,
                            std::uint32_t rangeCode) {
    const bool volts = form != DisplayForm::Hex;
    const bool haveTable = volts && FillTable(rangeCode);
    const double* table = haveTable ? m_table.data() : nullptr;
    // The channels that exist here; a scan may carry more (numbers above 15).
    const std::uint32_t width = first < kDisplayChannels
                                    ? std::min<std::uint32_t>(channelCount,
                                                              std::uint32_t(kDisplayChannels) - first)
                                    : 0;
    // Indexed from 0 for channel `first`: with first 14 and 4 channels per scan, width is 2 and
    // entries 0 and 1 serve channels 14 and 15.
    std::array<double*, kDisplayChannels> outVolts{};
    std::array<std::uint32_t*, kDisplayChannels> outCodes{};
    for (std::uint32_t i = 0; i < width; ++i) {
        Channel& ch = m_channels[first + i];
        if (!volts) {
            ch.volts.clear();
            ch.codes.resize(scans);
            outCodes[i] = ch.codes.data();
            continue;
        }
        ch.codes.clear();
        // The buffer a control gave back keeps its size: no zeroing below.
        ch.volts.swap(ch.spareVolts);
        ch.spareVolts.clear();
        if (table == nullptr) {
            ch.volts.clear();
            continue;
        }
        ch.volts.resize(scans);
        outVolts[i] = ch.volts.data();
    }
    if (width == 0 || (volts && table == nullptr)) return;
    // Only the low 13 bits of a word are its code.
    if (volts && m_linear.Usable() && channelCount <= kDisplayChannels) {
        // Sixteen channels are taken apart and converted in registers, in
        // one pass, where the processor can.
        if (channelCount == 16 && width == 16 &&
            ConvertSixteen(m_linear, table, interleaved, scans, outVolts.data()))
            return;
        // Else a run of scans at a time is taken apart into a block that
        // stays in the first-level cache, then each channel's codes in it
        // are converted by vector code.
        constexpr std::uint32_t kRun = 128;
        // Holds 128 codes per channel, one channel after another; the test on channelCount above
        // keeps a run inside it. 300 scans are taken as runs of 128, 128 and 44.
        std::array<std::uint32_t, kDisplayChannels * kRun> block;
        for (std::uint32_t j = 0; j < scans; j += kRun) {
            const std::uint32_t n = std::min(kRun, scans - j);
            datfile::Deinterleave(interleaved + std::size_t(j) * channelCount, block.data(), channelCount,
                                  n, kRun);
            for (std::uint32_t i = 0; i < width; ++i)
                ConvertCodes(m_linear, table, block.data() + std::size_t(i) * kRun, n, outVolts[i] + j);
        }
        return;
    }
    // Scan after scan: each scan is read once, in order, and every channel's
    // output grows at its end.
    const std::uint32_t* row = interleaved;
    // The stride is channelCount, not width, so codes of channels beyond 15 are stepped over.
    // Volts mask the word to index the table, 0x2005 giving entry 5, while hexadecimal keeps the
    // whole word.
    if (volts) {
        for (std::uint32_t j = 0; j < scans; ++j, row += channelCount)
            for (std::uint32_t i = 0; i < width; ++i) outVolts[i][j] = table[row[i] & kCodeMask];
    } else {
        for (std::uint32_t j = 0; j < scans; ++j, row += channelCount)
            for (std::uint32_t i = 0; i < width; ++i) outCodes[i][j] = row[i];
    }
}

const std::vector<double>& DisplayModel::Volts(std::size_t channel) const {
    static const std::vector<double> none;
    return channel < kDisplayChannels ? m_channels[channel].volts : none;
}

const std::vector<std::uint32_t>& DisplayModel::Codes(std::size_t channel) const {
    static const std::vector<std::uint32_t> none;
    return channel < kDisplayChannels ? m_channels[channel].codes : none;
}

void DisplayModel::SwapVolts(std::size_t channel, std::vector<double>& other) {
    if (channel >= kDisplayChannels) return;
    Channel& ch = m_channels[channel];
    ch.volts.swap(other);
    // An empty buffer from the caller is not parked, so a spare kept earlier survives.
    if (!ch.volts.empty()) ch.spareVolts.swap(ch.volts);
    ch.volts.clear();
}

void DisplayModel::SwapCodes(std::size_t channel, std::vector<std::uint32_t>& other) {
    if (channel >= kDisplayChannels) return;
    m_channels[channel].codes.swap(other);
    m_channels[channel].codes.clear();
}

}  // namespace morvik
