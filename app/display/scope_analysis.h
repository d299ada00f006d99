// What the scope panel computes from a range of scans at full resolution:
// per-channel statistics with a frequency estimate, the amplitude spectrum
// of one channel (the exports are in scope_export.h). The scans come from the panel's source
// a chunk at a time, so a range of any length needs bounded memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QString>

#include "display_model.h"
#include "scope_source.h"

namespace morvik {

// Scans [first, first + count) of a source.
struct ScanRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

struct ScopeChannelStats {
    std::uint32_t channel = 0;
    std::uint64_t count = 0;  // samples measured
    double mean = 0.0;
    double rms = 0.0;
    double minimum = 0.0;
    double maximum = 0.0;
    // From the rising crossings of the middle level (with a hysteresis of a
    // tenth of the peak-to-peak); none below two crossings or without a rate.
    std::optional<double> frequency;
};

// Volts of every code 0..8191 of a range (from the conversion); empty when
// the conversion has none for it.
std::vector<double> VoltTable(LsbToVoltFn convert, std::uint32_t rangeCode);

// Calls `fn(codes, scans)` for consecutive chunks of the range (scan order,
// the source's channel count per scan); stops early when the source has no
// more. Answers the scans delivered.
std::uint64_t ForEachChunk(IScopeSource& source, ScanRange range,
                           const std::function<void(const std::uint32_t*, std::uint64_t)>& fn,
                           std::uint64_t chunkScans = 65536);

// Statistics of the channels listed (channel numbers among the source's),
// over the range.
std::vector<ScopeChannelStats> MeasureChannels(IScopeSource& source, ScanRange range,
                                               const std::vector<std::uint32_t>& channels,
                                               LsbToVoltFn convert);

// One channel's volts over at most `limit` scans of the range.
std::vector<double> ChannelVolts(IScopeSource& source, ScanRange range, std::uint32_t channel,
                                 LsbToVoltFn convert, std::uint64_t limit);

// Amplitude spectrum of `samples` (the largest power-of-two count from the
// start, at least 8): Hann window, amplitude in volts of each bin 0..N/2
// (a sine of amplitude A reads about A at its bin). Empty below 8 samples.
// CSpectrum (spectrum.h) with its defaults; it offers the other choices.
std::vector<double> AmplitudeSpectrum(const std::vector<double>& samples);
// The strongest bin above 0 Hz; 0 when there is none.
std::size_t PeakBin(const std::vector<double>& spectrum);

}  // namespace morvik
