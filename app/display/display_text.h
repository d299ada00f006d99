// Fonts and text placement of the display controls (internal to app/display,
// also used by its tests to build reference pictures).
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QString>

class QPainter;

namespace morvik {

namespace display_text {

// Makes "Arial" resolve to the metric-compatible Liberation Sans, with Noto Sans
// CJK for Chinese text, whatever the fontconfig set-up. Safe to call repeatedly.
void InstallFontSubstitutions();

// A sans-serif "Arial" font whose character cell (ascent + descent) is at most
// cellHeight pixels and as close to it as the face allows; Chinese characters
// fall back to Noto Sans CJK.
QFont CellFont(int cellHeight, int weight = QFont::Normal);

// Anchor of a text relative to the reference point, as a text-align mode.
enum Align : unsigned {
    Left = 0,
    Right = 2,
    Center = 6,
    Top = 0,
    Bottom = 8,
    Baseline = 24,
};

// Where the baseline origin of `text` goes for the reference point (x, y).
QPoint TextOrigin(const QFontMetrics& fm, int x, int y, unsigned align, const QString& text);

// Draws text with the painter's current font and pen at the reference point.
void DrawText(QPainter& p, const QFontMetrics& fm, int x, int y, unsigned align, const QString& text);

}  // namespace display_text

}  // namespace morvik
