/*
 * Builds the fonts of the display controls by pixel height and turns a reference point plus
 * alignment bits into the baseline point that QPainter draws from. CellFont installs the
 * substitutions itself, so its callers need no set-up call.
 */
#include "display_text.h"

#include <QFontInfo>
#include <QPainter>
#include <QStringList>
#include <mutex>

namespace morvik {

namespace display_text {

namespace {
const QStringList& FaceList() {
    static const QStringList faces{QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                                   QStringLiteral("Noto Sans CJK SC")};
    return faces;
}
}  // namespace

void InstallFontSubstitutions() {
    static std::once_flag once;
    std::call_once(once, [] {
        QFont::insertSubstitutions(QStringLiteral("Arial"),
                                   {QStringLiteral("Liberation Sans"), QStringLiteral("Noto Sans CJK SC")});
    });
}

QFont CellFont(int cellHeight, int weight) {
    InstallFontSubstitutions();
    QFont f;
    f.setFamilies(FaceList());
    f.setStyleHint(QFont::SansSerif);
    f.setWeight(QFont::Weight(weight));
    f.setKerning(false);
    int px = cellHeight;
    // Tries sizes downwards from cellHeight and keeps the first whose ascent plus descent fits;
    // size 1 is taken unmeasured when nothing larger fits.
    for (; px > 1; --px) {
        f.setPixelSize(px);
        QFontMetrics fm(f);
        if (fm.ascent() + fm.descent() <= cellHeight) break;
    }
    f.setPixelSize(px);
    return f;
}

QPoint TextOrigin(const QFontMetrics& fm, int x, int y, unsigned align, const QString& text) {
    int ox = x;
    switch (align & 6u) {
    case Right:
        ox = x - fm.horizontalAdvance(text);
        break;
    case Center:
        ox = x - fm.horizontalAdvance(text) / 2;
        break;
    default:
        break;
    }
    int oy = y + fm.ascent();
    // Baseline (24) contains the Bottom bit (8), so it has to be tested first, by its full mask.
    if ((align & Baseline) == Baseline) oy = y;
    else if (align & Bottom) oy = y - fm.descent();
    return QPoint(ox, oy);
}

// fm must describe the font set on p, or right-aligned and centred text is shifted by the wrong
// width.
void DrawText(QPainter& p, const QFontMetrics& fm, int x, int y, unsigned align, const QString& text) {
    p.drawText(TextOrigin(fm, x, y, align, text), text);
}

}  // namespace display_text

}  // namespace morvik
