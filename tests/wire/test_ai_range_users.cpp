// Every AI range of the card model (wire/card_model.h) through every user of
// the table, so that a new row some user does not handle fails here:
//   - the table itself against the rows below (a new range adds one here);
//   - the protocol: the front-end word carries the range and the simulated
//     card reads it back;
//   - the library: DQ4410_AI_ConvLsbToVolt (codes to volts), its range check;
//   - the simulated card: VoltsToCode (volts to codes) undoes the library's
//     conversion for every code;
//   - the recording formats: RangeLabel and RangeScale;
//   - Morvik: the settings' label table (dialog, info line, replay) and the
//     display scale.
// The command-line tool's parsing, labels and texts are walked by
// tests/cli/test_ai_ranges.py, the Python package's copy and parsing by
// python/tests/test_card_model.py, both against card_constants.
#include <QtTest>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ai/acquisition_settings.h"
#include "display_model.h"
#include "dq4410.h"
#include "parts/ai_signal.h"
#include "recording_info.h"
#include "wire/card_model.h"
#include "wire/protocol.h"

namespace w = dq4410::wire;

namespace {

struct ExpectedRange {
    uint32_t code;
    uint16_t rangeBits;
    double lower, upper;
    const char* label;
    const char* morvikLabel;
    const char* shortLabel;
};

// One row per range the card has.
const ExpectedRange kExpected[] = {
    {0, 0x0800, -5.0, 5.0, "-5..+5 V", "-5V ~ +5V", "±5V"},
    {1, 0x0000, -10.0, 10.0, "-10..+10 V", "-10V ~ +10V", "±10V"},
    {2, 0x1000, -2.5, 2.5, "-2.5..+2.5 V", "-2.5V ~ +2.5V", "±2.5V"},
    {3, 0x1800, 0.0, 10.0, "0..+10 V", "0V ~ +10V", "0-10V"},
};

std::vector<double> LibraryVolts(uint32_t code, int32_t* status) {
    std::vector<unsigned> codes(w::kAICodeMax + 1);
    for (unsigned c = 0; c < codes.size(); ++c) codes[c] = c;
    std::vector<double> volts(codes.size(), std::nan(""));
    unsigned converted = 0;
    *status = DQ4410_AI_ConvLsbToVolt(code, codes.data(), unsigned(codes.size()), volts.data(),
                                      unsigned(volts.size()), &converted);
    if (*status == DQ4410_OK && converted != codes.size()) *status = -1;
    return volts;
}

}  // namespace

class TestAIRangeUsers : public QObject {
    Q_OBJECT

private slots:
    void theTableHoldsTheCardsRanges() {
        QCOMPARE(size_t(w::kAIRangeCount), std::size(kExpected));
        QCOMPARE(w::kCard.aiRanges.size(), std::size(kExpected));
        QCOMPARE(w::kCard.aiRanges.data(), w::kAIRanges.data());
        for (size_t i = 0; i < std::size(kExpected); ++i) {
            const w::AIRange& r = w::kAIRanges[i];
            const ExpectedRange& e = kExpected[i];
            QCOMPARE(r.code, e.code);
            QCOMPARE(r.rangeBits, e.rangeBits);
            QCOMPARE(r.lower, e.lower);
            QCOMPARE(r.upper, e.upper);
            QCOMPARE(std::string(r.label), std::string(e.label));
            QCOMPARE(std::string(r.morvikLabel), std::string(e.morvikLabel));
            QCOMPARE(std::string(r.shortLabel), std::string(e.shortLabel));
            QCOMPARE(w::FindAIRange(e.code), &r);
        }
        QCOMPARE(w::FindAIRange(w::kAIRangeCount), nullptr);
    }

    void everyUser_data() {
        QTest::addColumn<uint>("code");
        for (const w::AIRange& r : w::kAIRanges) QTest::newRow(r.label) << uint(r.code);
    }

    void everyUser() {
        QFETCH(uint, code);
        const w::AIRange& r = *w::FindAIRange(code);

        // The protocol: the range's bits go out and the simulated card reads them back.
        for (unsigned terminal : {w::kTerminalSingleEnded, w::kTerminalDifferential}) {
            const uint16_t word = w::FrontEndWord(code, terminal);
            QCOMPARE(uint16_t(word & w::kRangeBitsMask), r.rangeBits);
            QCOMPARE(w::RangeOfFrontEndWord(word), code);
        }

        // The library: code 0 the bottom, 8191 the top, a step of span / 8191.
        int32_t status = 0;
        const std::vector<double> volts = LibraryVolts(code, &status);
        QCOMPARE(status, DQ4410_OK);
        QCOMPARE(volts.front(), r.lower);
        QCOMPARE(volts.back(), r.upper);
        const double step = w::Span(r) / w::kAICodeMax;
        for (unsigned c = 0; c <= w::kAICodeMax; ++c)
            QVERIFY2(std::fabs(volts[c] - (r.lower + c * step)) < 1e-12, qPrintable(QString::number(c)));

        // The simulated card: volts back to the same codes.
        for (unsigned c = 0; c <= w::kAICodeMax; ++c)
            QVERIFY2(dq4410::sim::VoltsToCode(code, volts[c]) == c, qPrintable(QString::number(c)));
        QCOMPARE(unsigned(dq4410::sim::VoltsToCode(code, r.lower - 1.0)), 0u);
        QCOMPARE(unsigned(dq4410::sim::VoltsToCode(code, r.upper + 1.0)), w::kAICodeMax);

        // The recording formats.
        QCOMPARE(formats::RangeLabel(code), std::string(r.label));
        double scale = 0, offset = 1;
        QVERIFY(formats::RangeScale(code, &scale, &offset));
        QCOMPARE(offset, r.lower);
        QCOMPARE(scale, step);

        // Morvik: the label its settings, dialog and replay show; the display's scale.
        const morvik::LabelTable labels = morvik::AiRangeTable();
        QVERIFY(morvik::FindRow(labels, int32_t(code)) >= 0);
        QCOMPARE(morvik::LabelOf(labels, int32_t(code)), QString::fromUtf8(r.morvikLabel));
        const std::optional<morvik::VoltScale> shown = morvik::ScaleOfRange(code);
        QVERIFY(shown.has_value());
        QCOMPARE(shown->top, r.upper);
        QCOMPARE(shown->bottom, r.lower);
    }

    // One past the table: every user says so instead of making up a range.
    void aCodeTheCardDoesNotHave() {
        const uint32_t code = w::kAIRangeCount;
        int32_t status = 0;
        LibraryVolts(code, &status);
        QCOMPARE(status, DQ4410_ERR_RANGE);
        QCOMPARE(formats::RangeLabel(code), std::string("unknown"));
        double scale = 0, offset = 0;
        QVERIFY(!formats::RangeScale(code, &scale, &offset));
        QCOMPARE(morvik::FindRow(morvik::AiRangeTable(), int32_t(code)), -1);
        QVERIFY(!morvik::ScaleOfRange(code).has_value());
        QCOMPARE(morvik::AiRangeTable().size(), size_t(w::kAIRangeCount));
    }
};

QTEST_GUILESS_MAIN(TestAIRangeUsers)
#include "test_ai_range_users.moc"
