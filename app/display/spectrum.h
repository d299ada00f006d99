// The amplitude spectrum of one channel's volts, apart from any window so
// that it can be checked without one: a choice of windows, the transform
// size (a power of two, the samples zero-padded to it or the largest that
// fits), power averaging of successive spectra, and the strongest peak
// located between the bins from the window's own response.
//
// The transform is FFTW's real-to-complex one (plans kept per size); the
// spectrum holds volts peak per bin, scaled by the window's coherent gain,
// so a sine of amplitude A on a bin reads A whatever the window. FFTW's
// planner is not thread-safe: every CSpectrum is used on one thread (the
// GUI's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace morvik {

enum class FftWindow : int { Rectangular = 0, Hann = 1, Hamming = 2, BlackmanHarris = 3, FlatTop = 4 };
constexpr int kFftWindowCount = 5;

// The window's name as the dialog lists it ("矩形", "汉宁", …), UTF-8.
const char* FftWindowName(FftWindow window);

// The cosine-sum coefficients a0, a1, … of the window:
// w[n] = a0 - a1 cos(2πn/L) + a2 cos(4πn/L) - … over L samples.
const std::vector<double>& FftWindowTerms(FftWindow window);

// Volts peak as dBV (decibels against 1 V RMS): a sine of amplitude A reads
// 20·log10(A/√2); the DC bin (dc = true) is its own RMS. Zero reads
// kDbvFloor.
constexpr double kDbvFloor = -200.0;
double AmplitudeToDbv(double volts, bool dc = false);

// What a spectrum is asked for.
struct SpectrumRequest {
    FftWindow window = FftWindow::Hann;
    // Transform size: a power of two, or 0 for the largest power of two that
    // the samples fill.
    std::size_t points = 0;
    // A size above the samples given is filled with zeros after them;
    // without this it comes down to the largest power of two that fits.
    bool zeroPad = false;
};

// The transform size and the samples taken for `available` samples: both 0
// below kMinFftPoints.
constexpr std::size_t kMinFftPoints = 8;
constexpr std::size_t kMaxFftPoints = std::size_t(1) << 20;
struct FftSize {
    std::size_t points = 0;   // transform size
    std::size_t samples = 0;  // taken from the start, the rest zeros
};
FftSize ChooseFftSize(std::size_t available, const SpectrumRequest& request);

struct SpectrumPeak {
    bool found = false;
    std::size_t bin = 0;     // the strongest bin above 0 Hz
    double offset = 0.0;     // where the peak lies from it, in bins (-1 .. 1)
    double frequency = 0.0;  // Hz ((bin + offset) × bin width; 0 without a rate)
    double amplitude = 0.0;  // volts peak, corrected for the peak's place between bins
};

class CSpectrum {
public:
    CSpectrum();
    ~CSpectrum();
    CSpectrum(const CSpectrum&) = delete;
    CSpectrum& operator=(const CSpectrum&) = delete;

    // Spectra averaged (their power); 1 = none. A change resets the average.
    void SetAveraging(unsigned count);
    unsigned Averaging() const { return m_averaging; }
    // Forgets the spectra averaged so far.
    void ResetAverage();

    // Transforms samples[0 .. available) as asked and adds the result to the
    // average (which starts again when the size, window or rate changed).
    // False, with the spectrum emptied, below kMinFftPoints samples.
    bool Compute(const double* samples, std::size_t available, const SpectrumRequest& request, double rate);

    // Volts peak of bins 0 .. points/2, the average of the last spectra.
    const std::vector<double>& Amplitudes() const { return m_amplitudes; }
    std::size_t Points() const { return m_points; }
    std::size_t SamplesUsed() const { return m_samples; }
    FftWindow Window() const { return m_window; }
    double Rate() const { return m_rate; }
    // Hz per bin; 0 without a rate.
    double BinHz() const { return m_points != 0 && m_rate > 0 ? m_rate / double(m_points) : 0.0; }
    // Spectra in the average now.
    unsigned Averaged() const { return m_count; }
    // Transforms done since construction.
    std::uint64_t Transforms() const { return m_transforms; }

    // The strongest peak above 0 Hz of the averaged spectrum.
    SpectrumPeak Peak() const;
    // The amplitude at a frequency (the nearest bin).
    double AmplitudeAt(double hz) const;

private:
    struct Plan;
    std::unique_ptr<Plan> m_plan;
    unsigned m_averaging = 1;
    unsigned m_count = 0;
    std::size_t m_next = 0;  // ring slot the next spectrum's power goes to
    std::size_t m_points = 0;
    std::size_t m_samples = 0;
    FftWindow m_window = FftWindow::Hann;
    double m_rate = 0.0;
    std::uint64_t m_transforms = 0;
    std::vector<double> m_weights;             // the window over m_samples
    std::vector<std::vector<double>> m_power;  // ring of the last spectra's power
    std::vector<double> m_sum;                 // their sum
    std::vector<double> m_amplitudes;
};

// The magnitude of a window's response, relative to its value at 0, for a
// sine `x` bins off a bin centre, with `samples` windowed samples in a
// transform of `points`.
double WindowResponse(FftWindow window, double x, std::size_t samples, std::size_t points);

}  // namespace morvik
