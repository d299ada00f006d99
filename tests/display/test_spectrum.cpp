// The spectrum's maths without a window: synthetic sines through every
// window, on a bin and between bins, with and without zeros after them; the
// peak's frequency within 1 % of a bin and its amplitude within 0.1 dB; the
// flat-top window's plain bins within 0.1 dB; dBV; the transform size; the
// averaging of successive spectra.
#include <QtTest/QtTest>

#include <cmath>
#include <vector>

#include "spectrum.h"

using namespace morvik;

Q_DECLARE_METATYPE(morvik::FftWindow)

namespace {

std::vector<double> Sine(std::size_t n, double rate, double hz, double amplitude, double phase = 0.3,
                         double offset = 0.0) {
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j)
        x[j] = offset + amplitude * std::sin(2.0 * M_PI * hz * double(j) / rate + phase);
    return x;
}

double Db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace

class TestSpectrum : public QObject {
    Q_OBJECT
private slots:
    void sinePeak_data();
    void sinePeak();
    void flatTopBinsReadTheAmplitude_data();
    void flatTopBinsReadTheAmplitude();
    void dbv();
    void sizeChoice();
    void averaging();
    void tooFewSamples();
};

void TestSpectrum::sinePeak_data() {
    QTest::addColumn<FftWindow>("window");
    QTest::addColumn<double>("bins");  // the sine's frequency in bins of the transform
    QTest::addColumn<int>("samples");
    QTest::addColumn<int>("points");  // 0: the largest power of two that fits
    const struct {
        FftWindow w;
        const char* name;
    } windows[] = {{FftWindow::Rectangular, "rect"},
                   {FftWindow::Hann, "hann"},
                   {FftWindow::Hamming, "hamming"},
                   {FftWindow::BlackmanHarris, "blackman-harris"},
                   {FftWindow::FlatTop, "flat-top"}};
    for (const auto& w : windows) {
        for (double bins : {100.0, 100.25, 100.5, 311.37, 1500.81}) {
            QTest::addRow("%s %.2f bins", w.name, bins) << w.w << bins << 4096 << 0;
        }
        // 3000 samples padded to 8192 points: the main lobe is wider in bins.
        QTest::addRow("%s padded", w.name) << w.w << 517.4 << 3000 << 8192;
        // The old display's case: 100 Hz at 16384 Hz over 512 points.
        QTest::addRow("%s 65536", w.name) << w.w << 4321.66 << 65536 << 0;
    }
}

void TestSpectrum::sinePeak() {
    QFETCH(FftWindow, window);
    QFETCH(double, bins);
    QFETCH(int, samples);
    QFETCH(int, points);
    const double rate = 15625.0;
    const std::size_t size = points != 0 ? std::size_t(points) : std::size_t(samples);
    const double hz = bins * rate / double(size);
    const double amplitude = 3.7;
    const std::vector<double> x = Sine(std::size_t(samples), rate, hz, amplitude, 1.1, 0.25);
    CSpectrum spectrum;
    SpectrumRequest request;
    request.window = window;
    request.points = std::size_t(points);
    request.zeroPad = points != 0;
    QVERIFY(spectrum.Compute(x.data(), x.size(), request, rate));
    QCOMPARE(spectrum.Points(), size);
    QCOMPARE(spectrum.SamplesUsed(), std::size_t(samples));
    const double binHz = spectrum.BinHz();
    QCOMPARE(binHz, rate / double(size));
    const SpectrumPeak peak = spectrum.Peak();
    QVERIFY(peak.found);
    // The strongest bin is a neighbour of the sine (a flat top can be
    // highest a little off its centre).
    QVERIFY(std::abs(double(peak.bin) - bins) <= 1.0);
    // Frequency within 1 % of a bin, amplitude within 0.1 dB.
    QVERIFY2(
        std::abs(peak.frequency - hz) <= 0.01 * binHz,
        qPrintable(QStringLiteral("%1 Hz for %2 Hz (bin %3 Hz)").arg(peak.frequency).arg(hz).arg(binHz)));
    QVERIFY2(std::abs(Db(peak.amplitude / amplitude)) <= 0.1,
             qPrintable(QStringLiteral("%1 V for %2 V").arg(peak.amplitude).arg(amplitude)));
    // The DC bin reads the offset.
    QVERIFY(std::abs(spectrum.Amplitudes()[0] - 0.25) < 0.02);
}

void TestSpectrum::flatTopBinsReadTheAmplitude_data() {
    QTest::addColumn<double>("bins");
    for (double b : {200.0, 200.1, 200.25, 200.4, 200.5}) QTest::addRow("%.2f", b) << b;
}

void TestSpectrum::flatTopBinsReadTheAmplitude() {
    // Without any correction: the strongest plain bin is within 0.1 dB of
    // the sine's amplitude wherever the sine lies between bins.
    QFETCH(double, bins);
    const double rate = 10000.0;
    const std::size_t n = 8192;
    const std::vector<double> x = Sine(n, rate, bins * rate / double(n), 1.5);
    CSpectrum spectrum;
    SpectrumRequest request;
    request.window = FftWindow::FlatTop;
    QVERIFY(spectrum.Compute(x.data(), x.size(), request, rate));
    const std::vector<double>& a = spectrum.Amplitudes();
    const double top = *std::max_element(a.begin() + 1, a.end());
    QVERIFY2(std::abs(Db(top / 1.5)) <= 0.1, qPrintable(QString::number(Db(top / 1.5))));
    // The Hann window's scalloping is far larger half-way (about -1.4 dB):
    // the reason the flat-top window is offered for amplitudes.
    if (bins == 200.5) {
        request.window = FftWindow::Hann;
        QVERIFY(spectrum.Compute(x.data(), x.size(), request, rate));
        const std::vector<double>& h = spectrum.Amplitudes();
        QVERIFY(Db(*std::max_element(h.begin() + 1, h.end()) / 1.5) < -1.0);
    }
}

void TestSpectrum::dbv() {
    // dBV: against 1 V RMS.
    QCOMPARE(AmplitudeToDbv(std::sqrt(2.0)), 0.0);
    QVERIFY(std::abs(AmplitudeToDbv(1.0) + 3.0103) < 1e-4);
    QVERIFY(std::abs(AmplitudeToDbv(0.1 * std::sqrt(2.0)) + 20.0) < 1e-9);
    QVERIFY(std::abs(AmplitudeToDbv(-0.5, true) + 6.0206) < 1e-4);  // DC is its own RMS
    QCOMPARE(AmplitudeToDbv(0.0), kDbvFloor);

    // A sine of 2 V through the spectrum: its peak reads 20·log10(2/√2) = 3.01 dBV.
    const double rate = 12000.0;
    const std::vector<double> x = Sine(4096, rate, 1234.0, 2.0);
    for (int w = 0; w < kFftWindowCount; ++w) {
        CSpectrum spectrum;
        SpectrumRequest request;
        request.window = FftWindow(w);
        QVERIFY(spectrum.Compute(x.data(), x.size(), request, rate));
        const SpectrumPeak peak = spectrum.Peak();
        QVERIFY2(std::abs(AmplitudeToDbv(peak.amplitude) - 3.0103) <= 0.1, FftWindowName(FftWindow(w)));
        QVERIFY(std::abs(peak.frequency - 1234.0) <= 0.01 * spectrum.BinHz());
    }
}

void TestSpectrum::sizeChoice() {
    struct Case {
        std::size_t available, points;
        bool pad;
        std::size_t wantPoints, wantSamples;
    };
    const Case cases[] = {
        {1000, 0, false, 512, 512},      // the largest power of two that fits
        {1000, 0, true, 512, 512},       // padding alone does not grow it
        {1000, 4096, false, 512, 512},   // a size above the samples comes down
        {1000, 4096, true, 4096, 1000},  // or is filled with zeros
        {70000, 65536, false, 65536, 65536},
        {70000, 1000, false, 65536, 65536},  // not a power of two: the largest that fits
        {70000, 256, false, 256, 256},       // a smaller size takes the first samples
        {8, 0, false, 8, 8},
        {7, 0, true, 0, 0},  // too few
        {6249, 65536, true, 65536, 6249},
    };
    for (const Case& c : cases) {
        SpectrumRequest r;
        r.points = c.points;
        r.zeroPad = c.pad;
        const FftSize s = ChooseFftSize(c.available, r);
        QVERIFY2(s.points == c.wantPoints && s.samples == c.wantSamples,
                 qPrintable(QStringLiteral("%1 of %2: %3/%4")
                                .arg(c.points)
                                .arg(c.available)
                                .arg(s.points)
                                .arg(s.samples)));
    }
}

void TestSpectrum::averaging() {
    // Two sines of 1 V and 3 V, alternately: averaged, the bin reads the RMS
    // of the two (√5 V); the average holds the last `count` spectra.
    const double rate = 8192.0;
    const std::vector<double> a = Sine(1024, rate, 512.0, 1.0);
    const std::vector<double> b = Sine(1024, rate, 512.0, 3.0);
    CSpectrum spectrum;
    spectrum.SetAveraging(4);
    SpectrumRequest request;
    request.window = FftWindow::Rectangular;
    const std::size_t bin = 64;
    QVERIFY(spectrum.Compute(a.data(), a.size(), request, rate));
    QCOMPARE(spectrum.Averaged(), 1u);
    QVERIFY(std::abs(spectrum.Amplitudes()[bin] - 1.0) < 1e-9);
    QVERIFY(spectrum.Compute(b.data(), b.size(), request, rate));
    QCOMPARE(spectrum.Averaged(), 2u);
    QVERIFY(std::abs(spectrum.Amplitudes()[bin] - std::sqrt(5.0)) < 1e-9);
    for (int i = 0; i < 6; ++i) QVERIFY(spectrum.Compute(b.data(), b.size(), request, rate));
    // Only the last four (all 3 V) count now.
    QCOMPARE(spectrum.Averaged(), 4u);
    QVERIFY(std::abs(spectrum.Amplitudes()[bin] - 3.0) < 1e-9);
    QVERIFY(spectrum.Compute(a.data(), a.size(), request, rate));
    QVERIFY(std::abs(spectrum.Amplitudes()[bin] - std::sqrt((1.0 + 27.0) / 4.0)) < 1e-9);
    // Another window starts the average again.
    request.window = FftWindow::Hann;
    QVERIFY(spectrum.Compute(b.data(), b.size(), request, rate));
    QCOMPARE(spectrum.Averaged(), 1u);
    QVERIFY(std::abs(spectrum.Amplitudes()[bin] - 3.0) < 1e-9);
    spectrum.SetAveraging(1);
    QVERIFY(spectrum.Compute(a.data(), a.size(), request, rate));
    QCOMPARE(spectrum.Averaged(), 1u);
    QVERIFY(std::abs(spectrum.Amplitudes()[bin] - 1.0) < 1e-9);
    QCOMPARE(spectrum.Transforms(), std::uint64_t(11));
}

void TestSpectrum::tooFewSamples() {
    CSpectrum spectrum;
    const double x[7] = {1, 2, 3, 4, 5, 6, 7};
    QVERIFY(!spectrum.Compute(x, 7, SpectrumRequest{}, 1000.0));
    QVERIFY(spectrum.Amplitudes().empty());
    QVERIFY(!spectrum.Peak().found);
    QVERIFY(!spectrum.Compute(nullptr, 100, SpectrumRequest{}, 1000.0));
}

QTEST_APPLESS_MAIN(TestSpectrum)
#include "test_spectrum.moc"
