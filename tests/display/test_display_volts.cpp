// The volts the display model hands the controls are the library's own
// conversion (DQ4410_AI_ConvLsbToVolt, bound by ordinal), bit for bit, on every
// path SetScans takes: the vector forms on each instruction set this processor
// has and the table alone; for every range, channel counts that do and do not
// fill a vector, runs of scans with and without a tail, and channels past 15
// left out. The library's ranges each get a vector form, so the fast path is
// the one a replay reload takes.
#include "display_model.h"
#include "shell/dq4410_binding.h"
#include "volt_convert.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace morvik;

namespace {

std::vector<double> LibraryVolts(std::uint32_t range, const std::vector<std::uint32_t>& codes) {
    std::vector<double> volts(codes.size());
    unsigned converted = 0;
    if (!codes.empty()) {
        const std::int32_t status = Lib().AI_ConvLsbToVolt(range, codes.data(), unsigned(codes.size()),
                                                           volts.data(), unsigned(volts.size()),
                                                           &converted);
        if (status < 0 || converted != codes.size()) return {};
    }
    return volts;
}

std::vector<double> LibraryTable(std::uint32_t range) {
    std::vector<std::uint32_t> codes(kCodeCount);
    for (std::uint32_t c = 0; c < kCodeCount; ++c) codes[c] = c;
    return LibraryVolts(range, codes);
}

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Words as a recording holds them: codes in the low 13 bits, other bits set
// at random above them; codes 0 and 8191 among them.
std::vector<std::uint32_t> Words(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint32_t> w(count);
    for (std::uint32_t& x : w) x = std::uint32_t(rng());
    if (count > 0) w[0] = 0x5550000u;
    if (count > 1) w[count - 1] = 0xFFFFFFFFu;
    return w;
}

std::vector<VoltKernel> KernelsHere() {
    std::vector<VoltKernel> k{VoltKernel::None};
    for (VoltKernel v : {VoltKernel::Avx2, VoltKernel::Avx512})
        if (VoltKernelRuns(v)) k.push_back(v);
    return k;
}

const char* Name(VoltKernel k) {
    switch (k) {
    case VoltKernel::None:
        return "table";
    case VoltKernel::Avx2:
        return "avx2";
    case VoltKernel::Avx512:
        return "avx512";
    }
    return "?";
}

// A conversion of the library's kind with other figures (0..3 V over 8191
// codes, from -1.5 V), and one no straight line gives.
std::int32_t OtherLine(unsigned, const unsigned* codes, unsigned count, double* volts, unsigned capacity,
                       unsigned* converted) {
    const unsigned n = count < capacity ? count : capacity;
    for (unsigned i = 0; i < n; ++i) volts[i] = double(codes[i] & kCodeMask) * 3.0 / 8191.0 - 1.5;
    *converted = n;
    return 0;
}

std::int32_t Curve(unsigned, const unsigned* codes, unsigned count, double* volts, unsigned capacity,
                   unsigned* converted) {
    const unsigned n = count < capacity ? count : capacity;
    for (unsigned i = 0; i < n; ++i) {
        const double c = double(codes[i] & kCodeMask);
        volts[i] = c * c / 8191.0;
    }
    *converted = n;
    return 0;
}

}  // namespace

class TestDisplayVolts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QString error;
        QVERIFY2(LoadDQ4410Library(&error), qPrintable(error));
    }

    // Each range of the library has a vector form on every instruction set
    // this processor has, and that form converts runs of every length (with
    // the tail past the last whole vector) into the library's very volts.
    void libraryRangesHaveAVectorForm() {
        if (KernelsHere().size() == 1) QSKIP("no vector instructions for the conversion here");
        for (VoltKernel kernel : KernelsHere()) {
            if (kernel == VoltKernel::None) continue;
            for (std::uint32_t range = 0; range < 4; ++range) {
                const std::vector<double> table = LibraryTable(range);
                QCOMPARE(table.size(), std::size_t(kCodeCount));
                const LinearVolts f = FindLinearVolts(table.data(), kernel);
                QVERIFY2(f.Usable(),
                         qPrintable(QStringLiteral("%1 range %2").arg(Name(kernel)).arg(range)));
                for (std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(8),
                                          std::size_t(9), std::size_t(37), std::size_t(900)}) {
                    const std::vector<std::uint32_t> codes = Words(count, 7 + range + std::uint32_t(count));
                    std::vector<double> out(count, -99.0);
                    ConvertCodes(f, table.data(), codes.data(), count, out.data());
                    QVERIFY2(SameBits(out, LibraryVolts(range, codes)),
                             qPrintable(QStringLiteral("%1 range %2 count %3")
                                            .arg(Name(kernel))
                                            .arg(range)
                                            .arg(count)));
                }
            }
        }
    }

    // SetScans on a table of ranges, channel counts, scan counts, first
    // channels and instruction sets: each shown channel holds the library's
    // volts of its own column, bit for bit; channels past 15 get nothing.
    void scansGiveTheLibrarysVolts() {
        struct Shape {
            std::uint32_t channels, first;
        };
        const Shape shapes[] = {{1, 0},  {3, 2},  {5, 0},  {7, 9},  {8, 0}, {8, 8},
                                {13, 1}, {15, 0}, {16, 0}, {5, 14}, {16, 4}};
        const std::uint32_t scanCounts[] = {1, 3, 4, 127, 128, 129, 900};
        for (VoltKernel kernel : KernelsHere()) {
            for (std::uint32_t range = 0; range < 4; ++range) {
                for (const Shape& s : shapes) {
                    for (std::uint32_t scans : scanCounts) {
                        const std::vector<std::uint32_t> words = Words(std::size_t(scans) * s.channels,
                                                                       scans * 31 + s.channels + range);
                        DisplayModel m(Lib().AI_ConvLsbToVolt);
                        m.SetVoltKernel(kernel);
                        m.SetScans(words.data(), scans, s.channels, s.first, DisplayForm::Wave, range);
                        const QString where = QStringLiteral("%1 range %2, %3 channels from %4, %5 scans")
                                                  .arg(Name(kernel))
                                                  .arg(range)
                                                  .arg(s.channels)
                                                  .arg(s.first)
                                                  .arg(scans);
                        QCOMPARE(m.LinearFormFor(range).Usable(), kernel != VoltKernel::None);
                        for (std::uint32_t i = 0; i < s.channels; ++i) {
                            const std::size_t channel = s.first + i;
                            if (channel >= kDisplayChannels) continue;
                            std::vector<std::uint32_t> column(scans);
                            for (std::uint32_t j = 0; j < scans; ++j)
                                column[j] = words[std::size_t(j) * s.channels + i];
                            QVERIFY2(SameBits(m.Volts(channel), LibraryVolts(range, column)),
                                     qPrintable(where + QStringLiteral(", channel %1").arg(channel)));
                        }
                        for (std::size_t c = 0; c < kDisplayChannels; ++c)
                            if (c < s.first || c >= s.first + s.channels) QVERIFY(m.Volts(c).empty());
                    }
                }
            }
        }
    }

    // A reload refills the buffers a control handed back: the second window
    // shows its own volts, none of the first's, in buffers of its own length.
    void refilledBuffersHoldOnlyTheNewWindow() {
        const std::vector<std::uint32_t> first = Words(16 * 900, 1), second = Words(16 * 131, 2);
        DisplayModel m(Lib().AI_ConvLsbToVolt);
        std::vector<std::vector<double>> held(16);
        m.SetScans(first.data(), 900, 16, 0, DisplayForm::Wave, 1);
        for (std::size_t c = 0; c < 16; ++c) {
            m.SwapVolts(c, held[c]);
            QCOMPARE(held[c].size(), std::size_t(900));
            m.SwapVolts(c, held[c]);
        }
        m.SetScans(second.data(), 131, 16, 0, DisplayForm::Wave, 1);
        for (std::uint32_t c = 0; c < 16; ++c) {
            std::vector<std::uint32_t> column(131);
            for (std::uint32_t j = 0; j < 131; ++j) column[j] = second[std::size_t(j) * 16 + c];
            QVERIFY(SameBits(m.Volts(c), LibraryVolts(1, column)));
        }
    }

    // Another straight line is found and followed exactly; a conversion no
    // straight line gives keeps the table, with its own volts.
    void otherConversionsStayExact() {
        for (VoltKernel kernel : KernelsHere()) {
            for (LsbToVoltFn convert : {&OtherLine, &Curve}) {
                const std::vector<std::uint32_t> words = Words(16 * 300, 5);
                DisplayModel m(convert);
                m.SetVoltKernel(kernel);
                m.SetScans(words.data(), 300, 16, 0, DisplayForm::Volts, 0);
                if (convert == &Curve) QVERIFY(!m.LinearFormFor(0).Usable());
                else QCOMPARE(m.LinearFormFor(0).Usable(), kernel != VoltKernel::None);
                for (std::uint32_t c = 0; c < 16; ++c) {
                    std::vector<double> expected(300);
                    for (std::uint32_t j = 0; j < 300; ++j) {
                        const unsigned code = words[std::size_t(j) * 16 + c];
                        unsigned n = 0;
                        convert(0, &code, 1, &expected[j], 1, &n);
                    }
                    QVERIFY2(SameBits(m.Volts(c), expected), Name(kernel));
                }
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestDisplayVolts)
#include "test_display_volts.moc"
