/*
 * Measures stretches of a scope source in volts. VoltTable first turns every possible code into a
 * voltage, and the measuring functions then look samples up in that table while ForEachChunk
 * delivers the scans piece by piece. MeasureChannels goes through the range twice, because the
 * crossing levels of the second pass depend on the extremes of the first. ChannelVolts collects
 * one channel, whose samples AmplitudeSpectrum and PeakBin can then evaluate.
 */
#include "scope_analysis.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <QFile>
#include <QSaveFile>

#include "spectrum.h"

namespace morvik {

std::vector<double> VoltTable(LsbToVoltFn convert, std::uint32_t rangeCode) {
    if (convert == nullptr) return {};
    std::vector<std::uint32_t> codes(kCodeCount);
    for (std::uint32_t c = 0; c < kCodeCount; ++c) codes[c] = c;
    std::vector<double> volts(kCodeCount);
    unsigned converted = 0;
    // A partial conversion counts as a failure, since the codes left over would otherwise read as
    // 0 V.
    if (convert(rangeCode, codes.data(), kCodeCount, volts.data(), kCodeCount, &converted) < 0 ||
        converted != kCodeCount)
        return {};
    return volts;
}

// The pointer given to fn refers to a buffer that the next read reuses, so fn must finish with the
// codes before it returns. A short read is taken as the end of the data.
std::uint64_t ForEachChunk(IScopeSource& source, ScanRange range,
                           const std::function<void(const std::uint32_t*, std::uint64_t)>& fn,
                           std::uint64_t chunkScans) {
    std::vector<std::uint32_t> buffer;
    std::uint64_t done = 0;
    while (done < range.count) {
        const std::uint64_t want = std::min(chunkScans, range.count - done);
        const std::uint64_t got = source.ReadScans(range.first + done, want, buffer);
        if (got == 0) break;
        fn(buffer.data(), got);
        done += got;
        if (got < want) break;
    }
    return done;
}

namespace {

// Index of a channel number among the source's channels, or -1.
int ColumnOf(const ScopeFacts& f, std::uint32_t channel) {
    if (channel < f.first || channel > f.last) return -1;
    return int(channel - f.first);
}

}  // namespace

std::vector<ScopeChannelStats> MeasureChannels(IScopeSource& source, ScanRange range,
                                               const std::vector<std::uint32_t>& channels,
                                               LsbToVoltFn convert) {
    const ScopeFacts facts = source.Facts();
    const std::uint32_t width = facts.ChannelCount();
    const std::vector<double> table = VoltTable(convert, facts.rangeCode);
    std::vector<ScopeChannelStats> out;
    std::vector<int> columns;
    for (std::uint32_t ch : channels) {
        const int col = ColumnOf(facts, ch);
        // Channels the source does not have are dropped, so the result can be shorter than the
        // list asked for. out and columns grow together and share their index.
        if (col < 0) continue;
        ScopeChannelStats s;
        s.channel = ch;
        s.minimum = std::numeric_limits<double>::infinity();
        s.maximum = -std::numeric_limits<double>::infinity();
        out.push_back(s);
        columns.push_back(col);
    }
    if (out.empty() || table.empty() || width == 0) return {};

    // First pass: extremes, mean and RMS.
    std::vector<double> sum(out.size()), sumSq(out.size());
    ForEachChunk(source, range, [&](const std::uint32_t* codes, std::uint64_t scans) {
        for (std::size_t k = 0; k < out.size(); ++k) {
            ScopeChannelStats& s = out[k];
            const std::uint32_t* src = codes + columns[k];
            double a = 0, b = 0, mn = s.minimum, mx = s.maximum;
            for (std::uint64_t j = 0; j < scans; ++j) {
                const double v = table[src[j * width] & kCodeMask];
                a += v;
                b += v * v;
                mn = std::min(mn, v);
                mx = std::max(mx, v);
            }
            sum[k] += a;
            sumSq[k] += b;
            s.minimum = mn;
            s.maximum = mx;
            s.count += scans;
        }
    });
    // Second pass: rising crossings of the middle level.
    struct Crossings {
        // The state lives outside the chunk callback, so a rise that begins in one chunk and ends
        // in the next is still counted.
        bool low = false;
        std::uint64_t firstAt = 0, lastAt = 0, count = 0;
    };
    std::vector<Crossings> cross(out.size());
    // Scans of the chunks already passed; adding it makes crossing positions relative to the start
    // of the range rather than to the chunk.
    std::uint64_t base = 0;
    ForEachChunk(source, range, [&](const std::uint32_t* codes, std::uint64_t scans) {
        for (std::size_t k = 0; k < out.size(); ++k) {
            const ScopeChannelStats& s = out[k];
            const double mid = (s.maximum + s.minimum) * 0.5;
            const double h = (s.maximum - s.minimum) * 0.1;
            // Skips a constant channel, and also one without samples, whose infinite starting
            // extremes give a negative h.
            if (!(h > 0)) continue;
            Crossings& c = cross[k];
            const std::uint32_t* src = codes + columns[k];
            for (std::uint64_t j = 0; j < scans; ++j) {
                const double v = table[src[j * width] & kCodeMask];
                // The signal must first fall below the lower threshold before a rise counts. With
                // extremes of -1 V and 1 V the thresholds are -0.2 V and 0.2 V, so noise around 0
                // V adds no crossings.
                if (v < mid - h) {
                    c.low = true;
                } else if (c.low && v > mid + h) {
                    c.low = false;
                    if (c.count == 0) c.firstAt = base + j;
                    c.lastAt = base + j;
                    ++c.count;
                }
            }
        }
        base += scans;
    });
    for (std::size_t k = 0; k < out.size(); ++k) {
        ScopeChannelStats& s = out[k];
        // Replaces the infinities of a channel without samples by zero and avoids dividing by its
        // count.
        if (s.count == 0) {
            s.minimum = s.maximum = 0.0;
            continue;
        }
        s.mean = sum[k] / double(s.count);
        s.rms = std::sqrt(sumSq[k] / double(s.count));
        const Crossings& c = cross[k];
        // n crossings enclose n - 1 periods. Crossings at scans 100, 1100 and 2100 with a rate of
        // 100000 give 2 * 100000 / 2000 = 100 Hz.
        if (c.count >= 2 && facts.rate > 0 && c.lastAt > c.firstAt)
            s.frequency = double(c.count - 1) * facts.rate / double(c.lastAt - c.firstAt);
    }
    return out;
}

std::vector<double> ChannelVolts(IScopeSource& source, ScanRange range, std::uint32_t channel,
                                 LsbToVoltFn convert, std::uint64_t limit) {
    const ScopeFacts facts = source.Facts();
    const int col = ColumnOf(facts, channel);
    const std::vector<double> table = VoltTable(convert, facts.rangeCode);
    if (col < 0 || table.empty()) return {};
    const std::uint32_t width = facts.ChannelCount();
    // Limited before the reserve below, so a very long range does not claim memory for samples
    // that are never read.
    range.count = std::min(range.count, limit);
    std::vector<double> volts;
    volts.reserve(std::size_t(range.count));
    ForEachChunk(source, range, [&](const std::uint32_t* codes, std::uint64_t scans) {
        for (std::uint64_t j = 0; j < scans; ++j)
            volts.push_back(table[codes[j * width + col] & kCodeMask]);
    });
    return volts;
}

std::vector<double> AmplitudeSpectrum(const std::vector<double>& samples) {
    CSpectrum spectrum;
    if (!spectrum.Compute(samples.data(), samples.size(), SpectrumRequest{}, 0.0)) return {};
    return spectrum.Amplitudes();
}

std::size_t PeakBin(const std::vector<double>& spectrum) {
    // Index 0 doubles as "none yet": bin 1 replaces it whatever its height, so the 0 Hz bin never
    // competes.
    std::size_t best = 0;
    for (std::size_t k = 1; k < spectrum.size(); ++k)
        if (best == 0 || spectrum[k] > spectrum[best]) best = k;
    return best;
}

}  // namespace morvik
