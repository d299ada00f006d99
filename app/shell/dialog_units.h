// Dialog units to pixels, as the platform maps a dialog template: the
// horizontal base is the average width of the Latin letters of the dialog's
// font, the vertical base its height; x pixels = x units * base / 4, y pixels
// = y units * base / 8.
#pragma once

#include <QFont>
#include <QRect>

namespace morvik {

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    int X(int units) const { return MulDiv(units, m_baseX, 4); }
    int Y(int units) const { return MulDiv(units, m_baseY, 8); }
    QRect Rect(int x, int y, int width, int height) const { return QRect(X(x), Y(y), X(width), Y(height)); }
    int BaseX() const { return m_baseX; }
    int BaseY() const { return m_baseY; }

private:
    static int MulDiv(int a, int b, int c) {
        const long long p = static_cast<long long>(a) * b;
        return static_cast<int>(p >= 0 ? (p + c / 2) / c : (p - c / 2) / c);
    }
    int m_baseX;
    int m_baseY;
};

}  // namespace morvik
