// Writes PNG pictures of the waveform and numeric display controls filled with
// realistic data, so anyone can look at them:
//   morvik_display_gallery OUTPUT_DIR
// Runs without a display (the offscreen platform is chosen when none is set).
#include "digitdraw.h"
#include "drawwave.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QScrollBar>
#include <cmath>
#include <cstdio>
#include <random>

using namespace morvik;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Four channels as a 16-channel card delivers them at 10 kS/s: a sine, a
// square wave, a triangle and a noisy, slowly decaying sine.
std::vector<double> Signal(int channel, int count) {
    std::vector<double> v(static_cast<std::size_t>(count));
    // Seeding from the channel number makes the noise repeat from run to run, so pictures of the
    // same channel stay comparable.
    std::mt19937 rng(1234u + unsigned(channel));
    std::normal_distribution<double> noise(0.0, 0.15);
    for (int j = 0; j < count; ++j) {
        // Time in seconds: 1000 samples cover 0.1 s, in which the 25 Hz sine of channel 0 makes
        // two and a half periods.
        const double t = j / 10000.0;
        double x = 0.0;
        switch (channel) {
        case 0:
            x = 6.0 * std::sin(2 * kPi * 25 * t);
            break;
        case 1:
            // The fractional part is the phase within one 40 Hz period of 250 samples, the first
            // half at 4 V and the second at -2 V.
            x = std::fmod(t * 40, 1.0) < 0.5 ? 4.0 : -2.0;
            break;
        case 2:
            // Phase 0 gives 8 * 1 - 4 = 4 V, phase 0.5 gives -4 V and the next period starts at 4
            // V again, so the result is a triangle.
            x = 8.0 * std::abs(2.0 * std::fmod(t * 15, 1.0) - 1.0) - 4.0;
            break;
        default:
            x = 3.0 * std::exp(-t * 8) * std::sin(2 * kPi * 90 * t) - 6.0 + noise(rng);
            break;
        }
        v[std::size_t(j)] = x;
    }
    return v;
}

// The 13-bit code of a volt value on the -10..+10 V range.
std::uint32_t Code(double volts) {
    // -10 V gives code 0 and +10 V gives 8191; 0 V gives 4095.5, which rounds to 4096.
    const double c = std::round((volts + 10.0) / 20.0 * 8191.0);
    // Clamping comes before the cast because converting a negative double to an unsigned type is
    // undefined.
    return std::uint32_t(std::clamp(c, 0.0, 8191.0));
}

// The channel count must be set first: it replaces the list with default records, and looks or
// samples given for a channel outside the list are ignored. Channels 4 to 15 stay hidden and hold
// a single zero sample.
void SetUpWave(CDrawWave& w, int count, bool autoRange) {
    w.SetChannelCount(16);
    w.SetFixedRange(10.0, -10.0);
    w.SetAutoRange(autoRange);
    w.SetCaption(QStringLiteral(" "), 0x1000FF);
    for (int i = 0; i < 16; ++i) {
        const std::size_t c = std::size_t(i);
        w.SetChannelLook(c, QString::asprintf("CH%d", i), kChannelColours[i]);
        w.SetChannelVisible(c, i < 4);
        w.SetChannelSamples(c, i < 4 ? Signal(i, count) : std::vector<double>{0.0});
    }
}

// Renders the widget without needing it on screen; the file suffix selects the image format. A
// failure is printed and returned, so the caller can go on with the remaining pictures.
bool Save(QWidget& w, const QString& path) {
    QImage img(w.size(), QImage::Format_RGB32);
    img.fill(Qt::gray);
    w.render(&img);
    const bool ok = img.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // The platform must be chosen before QApplication is constructed, since that is when Qt loads
    // its platform plugin. A platform or display set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Checked after QApplication has removed the options it recognises from argc and argv, so
    // argv[1] is the first argument left for this program.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    // Results are combined with &=, which does not short-circuit, so one failed picture does not
    // stop the later ones.
    bool ok = true;

    CDrawWave fixed;
    fixed.resize(1000, 560);
    SetUpWave(fixed, 1000, false);
    fixed.SetCursor(CDrawWave::kCursorX0, 0.25);
    fixed.SetCursor(CDrawWave::kCursorX1, 0.65);
    // On the fixed range of 10 to -10 V the horizontal cursors at 0.3 and 0.7 stand at 4 V and -4
    // V, the peaks of the triangle.
    fixed.SetCursor(CDrawWave::kCursorY0, 0.3);
    fixed.SetCursor(CDrawWave::kCursorY1, 0.7);
    ok &= Save(fixed, out.filePath(QStringLiteral("wave_fixed_range.png")));

    CDrawWave autoRange;
    autoRange.resize(1000, 560);
    SetUpWave(autoRange, 1234, true);
    // Reading the colour back keeps the one SetUpWave gave while only the text changes.
    autoRange.SetCaption(QStringLiteral("电压"), autoRange.CaptionColour());
    ok &= Save(autoRange, out.filePath(QStringLiteral("wave_auto_range.png")));

    CDrawWave defaults;  // a freshly built control as a host first shows it
    defaults.resize(640, 360);
    SetUpWave(defaults, 6249, true);
    defaults.SetCaption(QStringLiteral("名称"), 0xFFFFFF);
    defaults.SetDisplayLength(300);
    ok &= Save(defaults, out.filePath(QStringLiteral("wave_300_of_6249.png")));

    for (int hex = 0; hex < 2; ++hex) {
        CDigitDraw digits;
        digits.resize(520, 400);
        digits.SetChannelCount(16);
        for (int i = 0; i < 16; ++i) {
            const std::size_t c = std::size_t(i);
            digits.SetChannelLook(c, QString::asprintf("CH%d", i), kChannelColours[i]);
            digits.SetChannelVisible(c, i < 6);
            // Channels 4 and 5 reuse the first two signals; channel 5 gets only 20 values, so
            // columns of unequal length are shown too.
            const std::vector<double> volts = Signal(i % 4, i == 5 ? 20 : 900);
            if (hex) {
                std::vector<std::uint32_t> codes;
                for (double v : volts) codes.push_back(Code(v));
                digits.SetChannelCodes(c, codes);
            } else {
                digits.SetChannelVolts(c, volts);
            }
        }
        digits.show();
        digits.grab();  // lays the scroll bars out
        // A scroll bar limits its value to its current range, so this has to follow the layout
        // above or the position could be cut back.
        digits.verticalScrollBar()->setValue(hex ? 0 : 8 * 16);
        ok &= Save(digits, out.filePath(hex ? QStringLiteral("digits_hex.png")
                                            : QStringLiteral("digits_volts.png")));
    }
    return ok ? 0 : 1;
}
