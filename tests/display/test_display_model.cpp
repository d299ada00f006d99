// DisplayModel and the feed into the controls: the scale of each range code,
// conversion into a bounded buffer, the acquired channels, the statistics, and
// what each display form leaves in the controls' records.
#include "digitdraw.h"
#include "display_feed.h"
#include "display_model.h"
#include "drawwave.h"

#include <QtTest>

#include <optional>
#include <vector>

using namespace morvik;

namespace {

// A stand-in for the library's conversion: volts = code / 2 for the first
// min(count, capacity) codes; the status and the count it reports can be set.
struct FakeConversion {
    static inline std::int32_t status = 0;
    static inline int extraReported = 0;  // added to the count it reports
    static inline unsigned lastRange = 99;
    static inline unsigned lastCount = 0;
    static inline unsigned lastCapacity = 0;

    static std::int32_t Convert(unsigned range, const unsigned* codes, unsigned count, double* volts,
                                unsigned capacity, unsigned* converted) {
        lastRange = range;
        lastCount = count;
        lastCapacity = capacity;
        const unsigned n = count < capacity ? count : capacity;
        for (unsigned i = 0; i < n; ++i) volts[i] = codes[i] / 2.0;
        *converted = n + unsigned(extraReported);
        return status;
    }
};

}  // namespace

class TestDisplayModel : public QObject {
    Q_OBJECT

private slots:
    void init() {
        FakeConversion::status = 0;
        FakeConversion::extraReported = 0;
    }

    // A window in scan order, taken apart in one pass: each channel gets its
    // own codes or their volts (of the low 13 bits, as the library converts
    // them); channels past 15 are left out; no conversion, no volts.
    void scansTakenApartAndConverted() {
        const std::vector<std::uint32_t> scans{1, 2, 3, 4, 5, 6, 0x2007, 8, 9};
        DisplayModel m(&FakeConversion::Convert);
        m.SetScans(scans.data(), 3, 3, 14, DisplayForm::Wave, 2);
        QCOMPARE(FakeConversion::lastRange, 2u);
        QCOMPARE(m.Volts(14), (std::vector<double>{0.5, 2.0, 3.5}));
        QCOMPARE(m.Volts(15), (std::vector<double>{1.0, 2.5, 4.0}));
        QVERIFY(m.Codes(14).empty());
        m.SetScans(scans.data(), 3, 3, 14, DisplayForm::Hex, 2);
        QCOMPARE(m.Codes(14), (std::vector<std::uint32_t>{1, 4, 0x2007}));
        QVERIFY(m.Volts(14).empty());
        // A new range asks the conversion again; a failing one gives no volts.
        FakeConversion::status = -20027;
        m.SetScans(scans.data(), 3, 3, 14, DisplayForm::Volts, 7);
        QCOMPARE(FakeConversion::lastRange, 7u);
        QVERIFY(m.Volts(14).empty() && m.Volts(15).empty());
        QVERIFY(m.Codes(15).empty());
    }

    void scaleOfEachRangeCode_data() {
        QTest::addColumn<uint>("code");
        QTest::addColumn<bool>("known");
        QTest::addColumn<double>("top");
        QTest::addColumn<double>("bottom");
        QTest::newRow("0: +-5 V") << 0u << true << 5.0 << -5.0;
        QTest::newRow("1: +-10 V") << 1u << true << 10.0 << -10.0;
        QTest::newRow("2: +-2.5 V") << 2u << true << 2.5 << -2.5;
        QTest::newRow("3: 0..10 V") << 3u << true << 10.0 << 0.0;
        QTest::newRow("4: none") << 4u << false << 0.0 << 0.0;
        QTest::newRow("7: none") << 7u << false << 0.0 << 0.0;
        QTest::newRow("all ones: none") << 0xFFFFFFFFu << false << 0.0 << 0.0;
    }
    void scaleOfEachRangeCode() {
        QFETCH(uint, code);
        QFETCH(bool, known);
        QFETCH(double, top);
        QFETCH(double, bottom);
        const std::optional<VoltScale> s = ScaleOfRange(code);
        QCOMPARE(s.has_value(), known);
        if (known) {
            QCOMPARE(s->top, top);
            QCOMPARE(s->bottom, bottom);
        }
    }

    // A code without a scale keeps the scale shown so far; the first scale is
    // +-10 V.
    void unknownCodeKeepsTheScale() {
        DisplayModel m;
        QCOMPARE(m.Scale().top, 10.0);
        QCOMPARE(m.Scale().bottom, -10.0);
        m.SetScaleFor(7);
        QCOMPARE(m.Scale().top, 10.0);
        m.SetScaleFor(3);
        m.SetScaleFor(9);
        QCOMPARE(m.Scale().top, 10.0);
        QCOMPARE(m.Scale().bottom, 0.0);
        m.SetScaleFor(2);
        QCOMPARE(m.Scale().top, 2.5);
        QCOMPARE(m.Scale().bottom, -2.5);
    }

    void acquiredChannels() {
        DisplayModel m;
        m.SetAcquired(3, 5);
        for (std::size_t c = 0; c < kDisplayChannels; ++c) QCOMPARE(m.IsAcquired(c), c >= 3 && c <= 5);
        m.SetAcquired(14, 20);  // numbers above 15 are not channels
        QVERIFY(m.IsAcquired(15));
        QVERIFY(!m.IsAcquired(16));
        QVERIFY(!m.IsAcquired(3));
    }

    void blockForms() {
        DisplayModel m(&FakeConversion::Convert);
        const std::vector<std::uint32_t> codes{10, 20, 30, 40, 50};

        m.SetBlock(2, codes.data(), 5, DisplayForm::Wave, 3, 4);
        QCOMPARE(FakeConversion::lastRange, 3u);
        QCOMPARE(FakeConversion::lastCount, 5u);
        QCOMPARE(FakeConversion::lastCapacity, 4u);
        QCOMPARE(m.Volts(2), (std::vector<double>{5.0, 10.0, 15.0, 20.0}));
        QVERIFY(m.Codes(2).empty());

        m.SetBlock(2, codes.data(), 3, DisplayForm::Hex, 3, 4);
        QCOMPARE(m.Codes(2), (std::vector<std::uint32_t>{10, 20, 30}));
        QVERIFY(m.Volts(2).empty());

        m.SetBlock(2, codes.data(), 2, DisplayForm::Volts, 1, 900);
        QCOMPARE(m.Volts(2), (std::vector<double>{5.0, 10.0}));
        QVERIFY(m.Codes(2).empty());
        QVERIFY(m.Volts(3).empty());  // other channels untouched
        QVERIFY(m.Volts(16).empty());
    }

    // Never more volts than the buffer holds, and none from a failed or
    // missing conversion, whatever count it reports.
    void conversionLimits() {
        const std::vector<std::uint32_t> codes{2, 4, 6};
        DisplayModel m(&FakeConversion::Convert);
        FakeConversion::extraReported = 5;
        m.SetBlock(0, codes.data(), 3, DisplayForm::Wave, 1, 3);
        QCOMPARE(m.Volts(0).size(), std::size_t(3));

        FakeConversion::extraReported = 0;
        FakeConversion::status = -1;
        m.SetBlock(0, codes.data(), 3, DisplayForm::Wave, 1, 3);
        QVERIFY(m.Volts(0).empty());

        DisplayModel none;
        none.SetBlock(0, codes.data(), 3, DisplayForm::Volts, 1, 3);
        QVERIFY(none.Volts(0).empty());
    }

    void stats() {
        const double v[] = {1.0, -2.0, 3.5, 9.0, -7.0};
        QVERIFY(!StatsOf(v, 0));
        QVERIFY(!StatsOf(nullptr, 3));
        const std::optional<ChannelStats> three = StatsOf(v, 3);
        QVERIFY(three);
        QCOMPARE(three->maximum, 3.5);
        QCOMPARE(three->minimum, -2.0);
        QCOMPARE(three->peakToPeak, 5.5);
        QCOMPARE(StatsOf(v, 5)->peakToPeak, 16.0);
    }

    void feedIntoTheControls() {
        CDrawWave wave;
        CDigitDraw digit;
        SetUpDisplayControls(wave, digit, false);
        QCOMPARE(wave.Channels().size(), kDisplayChannels);
        QCOMPARE(digit.Channels().size(), kDisplayChannels);
        QCOMPARE(wave.FixedMax(), 10.0);
        QCOMPARE(wave.FixedMin(), -10.0);
        QVERIFY(!wave.AutoRange());
        QCOMPARE(wave.Caption(), QStringLiteral(" "));
        QCOMPARE(wave.CaptionColour(), COLORREF(0x1000FF));
        for (std::size_t c = 0; c < kDisplayChannels; ++c) {
            const WaveChannel& w = wave.Channels()[c];
            QCOMPARE(w.name, QStringLiteral("CH%1").arg(c));
            QCOMPARE(w.colour, kChannelColours[c]);
            QVERIFY(w.visible);
            QCOMPARE(w.samples, std::vector<double>{0.0});
            QCOMPARE(w.points.size(), std::size_t(1));
            QCOMPARE(digit.Channels()[c].name, w.name);
            QCOMPARE(digit.Channels()[c].colour, w.colour);
            QVERIFY(!digit.Channels()[c].visible);
        }
        CDigitDraw shownTable;
        SetUpDisplayControls(wave, shownTable, true);
        QVERIFY(shownTable.Channels()[9].visible);

        DisplayModel m(&FakeConversion::Convert);
        m.SetAcquired(1, 2);
        ShowAcquiredChannels(m, wave, digit);
        for (std::size_t c = 0; c < kDisplayChannels; ++c) {
            QCOMPARE(wave.Channels()[c].visible, c == 1 || c == 2);
            QCOMPARE(digit.Channels()[c].visible, c == 1 || c == 2);
        }
        m.SetScaleFor(0);
        ApplyScale(m, wave);
        QCOMPARE(wave.FixedMax(), 5.0);
        QCOMPARE(wave.FixedMin(), -5.0);

        const std::vector<std::uint32_t> codes{8, 6, 4};
        double pp = 0;
        QCOMPARE(wave.GetChannelStats(1, &pp), 1);  // caches the one zero sample
        m.SetBlock(1, codes.data(), 3, DisplayForm::Wave, 1, 3);
        FeedChannel(m, 1, DisplayForm::Wave, wave, digit);
        QCOMPARE(wave.Channels()[1].samples, (std::vector<double>{4.0, 3.0, 2.0}));
        QCOMPARE(wave.Channels()[1].points.size(), std::size_t(3));
        QVERIFY(m.Volts(1).empty());  // handed over, not copied
        QVERIFY(!wave.Channels()[1].statsValid);
        QCOMPARE(wave.GetChannelStats(1, &pp), 1);
        QCOMPARE(pp, 2.0);
        QVERIFY(digit.Channels()[1].samples.empty());  // the table is not fed in wave form

        m.SetBlock(1, codes.data(), 3, DisplayForm::Hex, 1, 3);
        FeedChannel(m, 1, DisplayForm::Hex, wave, digit);
        QCOMPARE(digit.Channels()[1].codes, codes);
        QVERIFY(digit.Channels()[1].samples.empty());
        QCOMPARE(wave.Channels()[1].samples.size(), std::size_t(3));  // the wave keeps its data

        m.SetBlock(1, codes.data(), 2, DisplayForm::Volts, 1, 3);
        FeedChannel(m, 1, DisplayForm::Volts, wave, digit);
        QCOMPARE(digit.Channels()[1].samples, (std::vector<double>{4.0, 3.0}));
        QVERIFY(digit.Channels()[1].codes.empty());
    }
};

QTEST_MAIN(TestDisplayModel)
#include "test_display_model.moc"
