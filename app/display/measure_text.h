// Readings of the measurement bar: cursor positions turned into sample
// indexes, values, a time span and its frequency, with their unit texts.
#pragma once

#include <QString>

#include <cstdint>

namespace morvik {

// Sample index under a vertical cursor: floor(fraction * pointsInView + 0.5).
uint32_t CursorSampleIndex(double fraction, uint32_t pointsInView);
// Value under a horizontal cursor (fraction counted from the top).
double CursorValue(double shownMax, double shownMin, double fraction);

// "%.2f s" above 1 s, "%.2f ms" above 1 ms, else "%.2f us".
QString FormatTimeSpan(double seconds);
// "%.2f Hz" below 1 kHz, "%.2f KHz" below 1 MHz, else "%.2f MHz".
QString FormatFrequency(double hertz);

// Text shown for a reading that has no finite value (coinciding cursors give
// an infinite frequency; a zero rate gives no time at all).
extern const char* const kNoReadingText;

struct CursorTexts {
    QString x0, x1, deltaX, inverseDeltaX, y0, y1, deltaY;
};

// All cursor readings with the vertical cursors at scans x0 and x1 of the
// whole source (the scope panel's CursorScan).
CursorTexts ComputeScanCursorTexts(std::uint64_t x0, std::uint64_t x1, double cursorY0, double cursorY1,
                                   double shownMax, double shownMin, std::uint32_t rate);

// All cursor readings as the bar shows them. rate is the per-channel rate of
// the settings record.
CursorTexts ComputeCursorTexts(double cursorX0, double cursorX1, double cursorY0, double cursorY1,
                               uint32_t pointsInView, double shownMax, double shownMin, uint32_t rate);

}  // namespace morvik
