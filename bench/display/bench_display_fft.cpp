// bench_display_fft [seconds]: the live spectrum's cost. Blocks of 16
// channels at 15 625 Hz come to a scope panel as the AI window hands them
// over; the open "频谱(FFT)" dialog takes a spectrum of 65 536 points (the
// block zero-padded to it) of one channel after every block, with the
// flat-top window and averaging. The figure is the processor time the
// spectrum adds per second of data (its updates alone, timed on the thread's
// CPU clock), against the goal of 5 % of a core. Two block sizes: 6249 scans
// (the largest the window reads at 16 channels) and 1000 (more blocks a
// second than the display is ever fed).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "bench_util.h"
#include "digitdraw.h"
#include "drawwave.h"
#include "scope_dialogs.h"
#include "scope_panel.h"

using namespace morvik;

namespace {

int32_t Convert(unsigned, const unsigned* codes, unsigned count, double* volts, unsigned capacity,
                unsigned* converted) {
    const unsigned n = std::min(count, capacity);
    for (unsigned i = 0; i < n; ++i) volts[i] = double(codes[i] & 0x1FFF) * 20.0 / 8191.0 - 10.0;
    *converted = n;
    return 0;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

constexpr double kRate = 15625.0;
constexpr std::uint32_t kChannels = 16;

// A block as the ring holds it while recording: scans interleaved, each
// channel a sine of its own.
void MakeBlock(std::vector<std::uint32_t>& block, std::uint32_t scans, std::uint64_t firstScan) {
    block.resize(std::size_t(scans) * kChannels);
    for (std::uint32_t j = 0; j < scans; ++j)
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            const double v = 4.0 * std::sin(2 * M_PI * (100.0 + 37.0 * c) * double(firstScan + j) / kRate);
            block[std::size_t(j) * kChannels + c] = std::uint32_t(std::lround((v + 10.0) / 20.0 * 8191.0));
        }
}

struct Figures {
    double fftShare;   // of a core, the spectrum alone
    double pathShare;  // of a core, block hand-over, trigger, waveform feed and the spectrum it sets off
    std::uint64_t updates;
    std::size_t points;
};

Figures Run(std::uint32_t scans, double seconds) {
    CScopePanel panel(22, 23);
    CScopeBlockSource shown, incoming;
    panel.SetSource(&shown);
    panel.SetConversion(Convert);
    panel.Wave()->SetChannelCount(16);
    panel.Digit()->SetChannelCount(16);
    panel.Model().SetAcquired(0, kChannels - 1);
    for (std::uint32_t c = 0; c < 16; ++c) panel.Wave()->SetChannelVisible(c, true);
    panel.SetDefaultSpan(1000);
    panel.resize(1200, 500);
    std::vector<std::uint32_t> block;
    MakeBlock(block, scans, 0);
    incoming.SetFacts(0, kChannels - 1, 1, kRate);
    incoming.TakeBlock(block.data(), kChannels, scans, scans, true);
    panel.OfferBlock(incoming, [&] { shown.Swap(incoming); });
    panel.OnCommand(ID_SCOPE_FFT);
    CDlgScopeFft* fft = panel.FftDialog();
    fft->WindowList()->setCurrentIndex(int(FftWindow::FlatTop));
    fft->PointsList()->setCurrentIndex(fft->PointsList()->findData(65536));
    fft->ZeroPad()->setChecked(true);
    fft->Averaging()->setValue(8);
    fft->ChannelList()->setCurrentIndex(5);

    const double blocksPerSecond = kRate / double(scans);
    const int blocks = std::max(10, int(std::lround(seconds * blocksPerSecond)));
    // The blocks made up front: making them is not what is measured.
    std::vector<std::vector<std::uint32_t>> made(8);
    for (std::size_t i = 0; i < made.size(); ++i) MakeBlock(made[i], scans, i * scans + 13 * i);
    double fftCpu = 0.0, pathCpu = 0.0;
    const std::uint64_t before = fft->Updates();
    for (int k = 0; k < blocks; ++k) {
        const std::vector<std::uint32_t>& b = made[std::size_t(k) % made.size()];
        // The whole path: the refresh tells the dialog, which updates.
        const double a = ThreadCpuSeconds();
        incoming.SetFacts(0, kChannels - 1, 1, kRate);
        incoming.TakeBlock(b.data(), kChannels, scans, scans, true);
        panel.OfferBlock(incoming, [&] { shown.Swap(incoming); });
        const double c = ThreadCpuSeconds();
        pathCpu += c - a;
        // One more update alone, to part the spectrum's share.
        const double d = ThreadCpuSeconds();
        fft->Update();
        fftCpu += ThreadCpuSeconds() - d;
    }
    Figures f;
    const double dataSeconds = double(blocks) / blocksPerSecond;
    f.fftShare = fftCpu / dataSeconds;
    f.pathShare = pathCpu / dataSeconds;
    f.updates = fft->Updates() - before;
    f.points = fft->Spectrum().Points();
    fft->close();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    UseOffscreenByDefault();
    QApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    bool ok = true;
    for (std::uint32_t scans : {6249u, 1000u}) {
        const Figures f = Run(scans, seconds);
        const bool met = f.fftShare < 0.05 && f.points == 65536;
        ok = ok && met;
        std::printf(
            "live FFT %zu points, 16 x 15625 Hz, blocks of %4u scans (%5.1f/s): spectrum %5.2f %% of a core "
            "(goal < 5 %%) %s; the whole block path %5.2f %%; %llu updates\n",
            f.points, scans, kRate / scans, f.fftShare * 100.0, met ? "ok" : "MISSED", f.pathShare * 100.0,
            static_cast<unsigned long long>(f.updates));
    }
    return ok ? 0 : 1;
}
