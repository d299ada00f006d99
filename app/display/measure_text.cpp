/*
 * Turns the positions of two vertical and two horizontal cursors into the texts of the measurement
 * readings. ComputeCursorTexts converts the vertical cursors' fractions to sample indexes and
 * hands over to ComputeScanCursorTexts, which takes scan numbers directly. That one derives the
 * values, span and frequency, and the two Format functions pick a unit by size or answer
 * kNoReadingText for a number that is not finite.
 */
#include "display/measure_text.h"

#include <cmath>

namespace morvik {

const char* const kNoReadingText = "---";

uint32_t CursorSampleIndex(double fraction, uint32_t pointsInView) {
    const double v = std::floor(fraction * pointsInView + 0.5);
    // Written as a negation so that NaN ends here along with zero and negatives; converting those,
    // or a value beyond 32 bits, to an unsigned integer would be undefined.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

double CursorValue(double shownMax, double shownMin, double fraction) {
    // Fraction 0 gives shownMax and 1 gives shownMin: with 10, -10 and 0.25 the result is 20 *
    // 0.75 - 10 = 5.
    return (shownMax - shownMin) * (1 - fraction) + shownMin;
}

QString FormatTimeSpan(double t) {
    if (!std::isfinite(t)) return QString::fromLatin1(kNoReadingText);
    if (t > 1) return QString::asprintf("%.2f s", t);
    if (t > 0.001) return QString::asprintf("%.2f ms", t * 1000);
    return QString::asprintf("%.2f us", t * 1000000);
}

QString FormatFrequency(double f) {
    if (!std::isfinite(f)) return QString::fromLatin1(kNoReadingText);
    if (f < 1000) return QString::asprintf("%.2f Hz", f);
    if (f < 1000000) return QString::asprintf("%.2f KHz", f * 0.001);
    return QString::asprintf("%.2f MHz", f * 0.000001);
}

CursorTexts ComputeCursorTexts(double cursorX0, double cursorX1, double cursorY0, double cursorY1,
                               uint32_t pointsInView, double shownMax, double shownMin, uint32_t rate) {
    return ComputeScanCursorTexts(CursorSampleIndex(cursorX0, pointsInView),
                                  CursorSampleIndex(cursorX1, pointsInView), cursorY0, cursorY1, shownMax,
                                  shownMin, rate);
}

CursorTexts ComputeScanCursorTexts(uint64_t x0, uint64_t x1, double cursorY0, double cursorY1,
                                   double shownMax, double shownMin, uint32_t rate) {
    CursorTexts r;
    const double y0 = CursorValue(shownMax, shownMin, cursorY0);
    const double y1 = CursorValue(shownMax, shownMin, cursorY1);
    r.x0 = QString::asprintf("%.0f", static_cast<double>(x0));
    r.x1 = QString::asprintf("%.0f", static_cast<double>(x1));
    // The operands are unsigned, so the smaller is taken from the larger; the cursors may stand in
    // either order.
    const double span = x0 > x1 ? double(x0 - x1) : double(x1 - x0);
    // A zero rate (only from edited settings) has no time axis.
    const double t = rate != 0 ? span / rate : NAN;
    r.deltaX = FormatTimeSpan(t);
    // Coinciding cursors: the span reads 0.00 us and the frequency has no value.
    r.inverseDeltaX = (std::isfinite(t) && t > 0) ? FormatFrequency(1 / t)
                                                  : QString::fromLatin1(kNoReadingText);
    r.y0 = QString::asprintf("%.3f", y0);
    r.y1 = QString::asprintf("%.3f", y1);
    r.deltaY = QString::asprintf("%.2f", std::fabs(y0 - y1));
    return r;
}

}  // namespace morvik
