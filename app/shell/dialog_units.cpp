/*
 * Measures a font once for the two bases that scale dialog units.
 */
#include "shell/dialog_units.h"

#include <QFontMetrics>

namespace morvik {

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Halves with rounding: width 520 gives 20, then 21 / 2 = 10.
    m_baseX = (width / 26 + 1) / 2;
    m_baseY = metrics.height();
    if (m_baseX < 1) m_baseX = 1;
    if (m_baseY < 1) m_baseY = 1;
}

}  // namespace morvik
