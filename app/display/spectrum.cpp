/*
 * Turns a block of samples into a running average of windowed power spectra and reads peaks from
 * it. Compute settles the transform size, gets a plan for it, weights the samples, transforms them
 * and swaps the new power into a ring whose running sum yields the amplitudes. Peak and
 * AmplitudeAt read those amplitudes, so they describe the last Compute. Peak also relies on the
 * window, sample count and size stored by that call, because it models the peak's shape through
 * WindowResponse, which uses the same cosine terms as the weights.
 */
#include "spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>

namespace morvik {

namespace {

// Comparing with n / 2 keeps the doubling from overflowing. For 1000, p reaches 512 and stops, as
// 512 > 500; 0 gives 1.
std::size_t LargestPowerOfTwo(std::size_t n) {
    std::size_t p = 1;
    while (p <= n / 2) p *= 2;
    return p;
}

bool IsPowerOfTwo(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Σ_{n<L} e^{-j2πνn}: the response of L plain samples at ν cycles per sample.
std::complex<double> Dirichlet(double nu, std::size_t samples) {
    const double L = double(samples);
    const double s = std::sin(M_PI * nu);
    // At ν = 0 the quotient would be 0/0; its limit is L, the plain sum of L ones.
    const double magnitude = std::abs(s) < 1e-300 ? L : std::sin(M_PI * nu * L) / s;
    return std::polar(magnitude, -M_PI * nu * (L - 1.0));
}

// The window's response (not normalised) at ν cycles per sample.
std::complex<double> Response(FftWindow window, double nu, std::size_t samples) {
    const std::vector<double>& a = FftWindowTerms(window);
    const double L = double(samples);
    std::complex<double> sum = a[0] * Dirichlet(nu, samples);
    // A cosine is half the sum of two exponentials, so term m adds two copies of the plain
    // response, shifted by m/L either way and weighted a[m]/2. The signs alternate as they do in
    // the weights Compute builds.
    for (std::size_t m = 1; m < a.size(); ++m) {
        const double sign = (m % 2) ? -1.0 : 1.0;
        sum += sign * a[m] * 0.5 *
               (Dirichlet(nu - double(m) / L, samples) + Dirichlet(nu + double(m) / L, samples));
    }
    return sum;
}

}  // namespace

const char* FftWindowName(FftWindow window) {
    switch (window) {
    case FftWindow::Rectangular:
        return "矩形窗";
    case FftWindow::Hann:
        return "汉宁窗";
    case FftWindow::Hamming:
        return "汉明窗";
    case FftWindow::BlackmanHarris:
        return "布莱克曼-哈里斯窗";
    case FftWindow::FlatTop:
        return "平顶窗";
    }
    return "";
}

const std::vector<double>& FftWindowTerms(FftWindow window) {
    static const std::vector<double> kRect{1.0};
    static const std::vector<double> kHann{0.5, 0.5};
    static const std::vector<double> kHamming{0.54, 0.46};
    // The four-term Blackman-Harris window (side lobes below -92 dB).
    static const std::vector<double> kBlackmanHarris{0.35875, 0.48829, 0.14128, 0.01168};
    // The five-term flat-top window: its response stays within 0.01 dB over
    // a bin, so a sine reads its amplitude wherever it lies.
    static const std::vector<double> kFlatTop{0.21557895, 0.41663158, 0.277263158, 0.083578947,
                                              0.006947368};
    switch (window) {
    case FftWindow::Rectangular:
        return kRect;
    case FftWindow::Hann:
        return kHann;
    case FftWindow::Hamming:
        return kHamming;
    case FftWindow::BlackmanHarris:
        return kBlackmanHarris;
    case FftWindow::FlatTop:
        return kFlatTop;
    }
    // A value outside the enum is treated as Hann here, though FftWindowName gives it an empty
    // name.
    return kHann;
}

double AmplitudeToDbv(double volts, bool dc) {
    // A 1 V peak sine has an RMS of 0.707 V and reads -3.01 dBV; 1 V of DC reads 0 dBV.
    const double rms = dc ? std::abs(volts) : std::abs(volts) / std::sqrt(2.0);
    // Written as a negation so that NaN ends at the floor too, and the logarithm never sees zero.
    if (!(rms > 0)) return kDbvFloor;
    return std::max(kDbvFloor, 20.0 * std::log10(rms));
}

double WindowResponse(FftWindow window, double x, std::size_t samples, std::size_t points) {
    if (samples == 0 || points == 0) return 0.0;
    const double at0 = std::abs(Response(window, 0.0, samples));
    if (!(at0 > 0)) return 0.0;
    // Bins are counted in the padded transform, while the width of the response follows the
    // samples. With 8 rectangular samples in 16 points the first zero lies at x = 2, not 1.
    return std::abs(Response(window, x / double(points), samples)) / at0;
}

FftSize ChooseFftSize(std::size_t available, const SpectrumRequest& request) {
    FftSize size;
    if (available < kMinFftPoints) return size;
    const std::size_t fits = std::min(LargestPowerOfTwo(available), kMaxFftPoints);
    std::size_t points = request.points;
    if (points == 0 || !IsPowerOfTwo(points)) points = fits;
    points = std::clamp(points, kMinFftPoints, kMaxFftPoints);
    // With 1000 samples and 4096 points asked, padding gives 4096 points and 1000 samples; without
    // it both come to 512. The clamp's limits are powers of two themselves, so the size remains
    // one.
    if (points > available && !request.zeroPad) points = fits;
    size.points = points;
    size.samples = std::min(points, available);
    return size;
}

// One FFTW plan of the size last asked for, with its aligned buffers.
struct CSpectrum::Plan {
    std::size_t points = 0;
    double* in = nullptr;
    fftw_complex* out = nullptr;
    fftw_plan plan = nullptr;

    ~Plan() { Release(); }
    // Leaves the object as if new, so Make can call it before each rebuild and after a partial
    // failure.
    void Release() {
        if (plan) fftw_destroy_plan(plan);
        if (in) fftw_free(in);
        if (out) fftw_free(out);
        plan = nullptr;
        in = nullptr;
        out = nullptr;
        points = 0;
    }
    bool Make(std::size_t n) {
        if (n == points && plan) return true;
        Release();
        in = fftw_alloc_real(n);
        // Real input has a mirrored spectrum, so n/2 + 1 bins carry it whole.
        out = fftw_alloc_complex(n / 2 + 1);
        if (!in || !out) {
            Release();
            return false;
        }
        // Estimated, not measured: a new size plans at once, and the
        // measured plans are only a few per cent faster at these sizes.
        plan = fftw_plan_dft_r2c_1d(int(n), in, out, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        if (!plan) {
            Release();
            return false;
        }
        // Set last, so a failed attempt is never mistaken for a ready plan of this size.
        points = n;
        return true;
    }
};

CSpectrum::CSpectrum() : m_plan(std::make_unique<Plan>()) {}
// Defined here because unique_ptr needs the complete Plan to delete it.
CSpectrum::~CSpectrum() = default;

void CSpectrum::SetAveraging(unsigned count) {
    count = std::max(1u, count);
    if (count == m_averaging) return;
    m_averaging = count;
    ResetAverage();
}

// The amplitudes stay as they were until the next Compute, although Averaged() already reads 0.
void CSpectrum::ResetAverage() {
    m_count = 0;
    m_next = 0;
    m_power.clear();
    m_sum.clear();
}

bool CSpectrum::Compute(const double* samples, std::size_t available, const SpectrumRequest& request,
                        double rate) {
    const FftSize size = ChooseFftSize(samples != nullptr ? available : 0, request);
    if (size.points == 0 || !m_plan->Make(size.points)) {
        m_amplitudes.clear();
        m_points = m_samples = 0;
        ResetAverage();
        return false;
    }
    const std::size_t bins = size.points / 2 + 1;
    // Compares with the previous call's settings, so it must run before they are overwritten
    // below; the same holds for the weights.
    if (size.points != m_points || size.samples != m_samples || request.window != m_window ||
        rate != m_rate || m_sum.size() != bins)
        ResetAverage();
    if (m_weights.size() != size.samples || request.window != m_window) {
        const std::vector<double>& a = FftWindowTerms(request.window);
        m_weights.resize(size.samples);
        for (std::size_t n = 0; n < size.samples; ++n) {
            double w = a[0];
            for (std::size_t m = 1; m < a.size(); ++m)
                w += ((m % 2) ? -a[m] : a[m]) *
                     std::cos(2.0 * M_PI * double(m) * double(n) / double(size.samples));
            m_weights[n] = w;
        }
    }
    m_points = size.points;
    m_samples = size.samples;
    m_window = request.window;
    m_rate = rate;

    double* in = m_plan->in;
    double gain = 0.0;
    for (std::size_t n = 0; n < size.samples; ++n) {
        in[n] = samples[n] * m_weights[n];
        gain += m_weights[n];
    }
    // Needed on each call, since the plan is allowed to overwrite its input.
    std::fill(in + size.samples, in + size.points, 0.0);
    fftw_execute(m_plan->plan);
    ++m_transforms;

    if (m_power.size() != m_averaging) m_power.assign(m_averaging, std::vector<double>());
    if (m_sum.size() != bins) m_sum.assign(bins, 0.0);
    std::vector<double>& slot = m_power[m_next];
    // Once the ring is full, the slot holds the oldest spectrum, which must leave the sum. With an
    // averaging of 3, the fourth spectrum replaces the first.
    const bool replacing = slot.size() == bins && m_count == m_averaging;
    if (slot.size() != bins) slot.assign(bins, 0.0);
    const fftw_complex* out = m_plan->out;
    const double scale = gain > 0 ? 1.0 / gain : 0.0;
    for (std::size_t k = 0; k < bins; ++k) {
        // A sine's amplitude is split between a bin and its mirror, hence the doubling; DC and the
        // bin at half the rate have no mirror. A unit cosine on bin 2 of 8 rectangular samples
        // gives |out| = 4, and 4 / 8 × 2 = 1.
        const double edge = (k == 0 || k == bins - 1) ? 1.0 : 2.0;
        const double re = out[k][0] * scale * edge;
        const double im = out[k][1] * scale * edge;
        const double power = re * re + im * im;
        if (replacing) m_sum[k] -= slot[k];
        slot[k] = power;
        m_sum[k] += power;
    }
    m_next = (m_next + 1) % m_averaging;
    if (m_count < m_averaging) ++m_count;
    m_amplitudes.resize(bins);
    // Divides by the spectra held so far, so the average is right before the ring fills. Powers
    // are averaged, not amplitudes: 1 V and 3 V give √5 ≈ 2.24 V.
    const double inv = 1.0 / double(m_count);
    // A sum that lost a little to rounding can dip below zero.
    for (std::size_t k = 0; k < bins; ++k) m_amplitudes[k] = std::sqrt(std::max(0.0, m_sum[k] * inv));
    return true;
}

SpectrumPeak CSpectrum::Peak() const {
    SpectrumPeak peak;
    const std::vector<double>& a = m_amplitudes;
    if (a.size() < 2) return peak;
    std::size_t k = 1;
    for (std::size_t i = 2; i < a.size(); ++i)
        if (a[i] > a[k]) k = i;
    peak.found = a[k] > 0;
    peak.bin = k;
    peak.amplitude = a[k];
    if (peak.found) {
        // Where between the bins the peak lies: the window's own response,
        // fitted (least squares, amplitude free) to the bins around the
        // strongest one. A wide main lobe (flat-top, zeros after the
        // samples) can put the strongest bin more than half a bin away.
        std::vector<int> used;
        for (int j = -2; j <= 2; ++j) {
            // Signed, because k + j can fall below zero: for k = 1 and j = -2 it is -1.
            const std::ptrdiff_t at = std::ptrdiff_t(k) + j;
            // The DC and the last bin are scaled apart; they stay out.
            if (at >= 1 && at + 1 < std::ptrdiff_t(a.size())) used.push_back(j);
        }
        // For a peak at k + d, bin k + j lies j - d bins from it. The best amplitude for that d is
        // am / mm, and the largest am² / mm means the smallest squared error.
        auto fit = [&](double d, double* amplitude) {
            double am = 0.0, mm = 0.0;
            for (int j : used) {
                const double m = WindowResponse(m_window, double(j) - d, m_samples, m_points);
                am += a[std::size_t(std::ptrdiff_t(k) + j)] * m;
                mm += m * m;
            }
            if (amplitude) *amplitude = mm > 0 ? am / mm : 0.0;
            return mm > 0 ? am * am / mm : 0.0;  // the share of the bins' energy the fit explains
        };
        double best = 0.0, bestScore = -1.0;
        // The coarse scan over -1 to 1 bin picks the neighbourhood first, as a golden-section
        // search can settle on a lesser maximum.
        for (int i = -100; i <= 100; ++i) {
            const double d = i * 0.01;
            const double score = fit(d, nullptr);
            if (score > bestScore) {
                bestScore = score;
                best = d;
            }
        }
        // Golden-section search within the grid step around the best point.
        double lo = best - 0.01, hi = best + 0.01;
        const double g = (std::sqrt(5.0) - 1.0) / 2.0;
        double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
        double f1 = fit(x1, nullptr), f2 = fit(x2, nullptr);
        // Each round reuses one inner point, so it costs a single new fit. Forty rounds shrink the
        // 0.02-bin bracket to about 1e-10.
        for (int i = 0; i < 40; ++i) {
            if (f1 < f2) {
                lo = x1;
                x1 = x2;
                f1 = f2;
                x2 = lo + g * (hi - lo);
                f2 = fit(x2, nullptr);
            } else {
                hi = x2;
                x2 = x1;
                f2 = f1;
                x1 = hi - g * (hi - lo);
                f1 = fit(x1, nullptr);
            }
        }
        peak.offset = 0.5 * (lo + hi);
        fit(peak.offset, &peak.amplitude);
    }
    // Filled in even when nothing was found, in which case it is the frequency of bin 1; callers
    // must look at found.
    peak.frequency = (double(k) + peak.offset) * BinHz();
    return peak;
}

double CSpectrum::AmplitudeAt(double hz) const {
    const double bin = BinHz();
    if (m_amplitudes.empty() || !(bin > 0) || !(hz >= 0)) return 0.0;
    // At 48000 Hz and 1024 points a bin is 46.875 Hz wide, so 1000 Hz reads bin 21. Frequencies
    // past the last bin read the last bin.
    const std::size_t k = std::min(m_amplitudes.size() - 1, std::size_t(std::llround(hz / bin)));
    return m_amplitudes[k];
}

}  // namespace morvik
