// The display data of the AI window and the replay window, apart from the
// controls that show it: which of the 16 channels are acquired, the vertical
// scale of a range code, the conversion of raw codes into volts, the newest
// block of each channel and the statistics of shown samples. Plain C++; the
// controls are fed from it by display_feed.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "volt_convert.h"
#include "wire/card_model.h"

namespace morvik {

// Channels of the card, index = channel number.
inline constexpr std::size_t kDisplayChannels = dq4410::wire::kCard.aiChannels;
// A sample word's code is its low 13 bits.
inline constexpr std::uint32_t kCodeCount = 8192;
inline constexpr std::uint32_t kCodeMask = kCodeCount - 1;

// Converts raw codes of a range into volts: the library's conversion export
// (range, codes, count, volts, capacity, converted) -> status.
using LsbToVoltFn = std::int32_t (*)(unsigned range, const unsigned* codes, unsigned count, double* volts,
                                     unsigned capacity, unsigned* converted);

// A vertical range in volts.
struct VoltScale {
    double top = 10.0;
    double bottom = -10.0;
};

// The range of an AI range code, from the card model's ranges: 0 -> +-5 V,
// 1 -> +-10 V, 2 -> +-2.5 V, 3 -> 0..10 V; none for a code the card does not
// have.
std::optional<VoltScale> ScaleOfRange(std::uint32_t rangeCode);

// How a block is shown: as a wave, as numbers in volts or as raw codes.
enum class DisplayForm { Wave, Volts, Hex };

struct ChannelStats {
    double peakToPeak = 0.0;
    double maximum = 0.0;
    double minimum = 0.0;
};

// Extremes of samples[0 .. count-1]; none when count is 0.
std::optional<ChannelStats> StatsOf(const double* samples, std::size_t count);

class DisplayModel {
public:
    explicit DisplayModel(LsbToVoltFn convert = nullptr) : m_convert(convert) {}

    void SetConversion(LsbToVoltFn convert) { m_convert = convert; }
    // The vector instructions SetScans may convert with (the best this
    // processor has unless set; None: the table alone).
    void SetVoltKernel(VoltKernel kernel);
    // The form SetScans converts volts of `rangeCode` by (form None: table).
    LinearVolts LinearFormFor(std::uint32_t rangeCode);

    // Channels first..last are acquired, all others not; numbers above 15
    // are ignored.
    void SetAcquired(std::uint32_t first, std::uint32_t last);
    bool IsAcquired(std::size_t channel) const;

    // The scale follows a range code that has one; for any other code the
    // scale shown so far stays. Starts at +-10 V.
    void SetScaleFor(std::uint32_t rangeCode);
    const VoltScale& Scale() const { return m_scale; }

    // One channel's newest block of `count` codes of `rangeCode`: kept as
    // codes for Hex, else converted into at most `capacity` volts. A
    // conversion that is missing or fails gives no volts.
    void SetBlock(std::size_t channel, const std::uint32_t* codes, std::uint32_t count, DisplayForm form,
                  std::uint32_t rangeCode, std::uint32_t capacity);

    // The scans of channels first .. first+channelCount-1, `channelCount` codes
    // per scan (the order of the recording file and of a block read for
    // recording), taken apart and converted: each channel gets `scans` codes
    // (Hex) or volts. The volts are those of the conversion, which fills a
    // table once per range code; they come from vector code that gives that
    // table's values exactly (volt_convert.h), else from the table.
    void SetScans(const std::uint32_t* interleaved, std::uint32_t scans, std::uint32_t channelCount,
                  std::uint32_t first, DisplayForm form, std::uint32_t rangeCode);

    const std::vector<double>& Volts(std::size_t channel) const;
    const std::vector<std::uint32_t>& Codes(std::size_t channel) const;

    // Hand a channel's block over without copying: `other` receives it, and
    // the model keeps other's old buffer for the next block (Volts and Codes
    // are empty until then).
    void SwapVolts(std::size_t channel, std::vector<double>& other);
    void SwapCodes(std::size_t channel, std::vector<std::uint32_t>& other);

private:
    struct Channel {
        bool acquired = false;
        std::vector<double> volts;
        std::vector<std::uint32_t> codes;
        // The buffer a control gave back, kept at its size: filling it again
        // costs no zeroing of a freshly grown vector.
        std::vector<double> spareVolts;
    };

    // Volts of every code 0..8191 of one range, from the conversion; false
    // when it has none for that range.
    bool FillTable(std::uint32_t rangeCode);

    LsbToVoltFn m_convert;
    VoltScale m_scale;
    std::vector<double> m_table;  // volts of codes 0..8191 of m_tableRange
    std::uint32_t m_tableRange = 0;
    LsbToVoltFn m_tableConvert = nullptr;
    VoltKernel m_kernel = BestVoltKernel();
    LinearVolts m_linear;  // the form m_table follows, found with m_kernel
    std::array<Channel, kDisplayChannels> m_channels;
};

}  // namespace morvik
