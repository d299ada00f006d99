// Helpers for the display control tests: render a widget into an image and
// compare parts of it with pictures drawn independently.
#pragma once

#include "display_text.h"
#include "display_types.h"

#include <QImage>
#include <QPainter>
#include <QWidget>

using namespace morvik;

inline QImage RenderWidget(QWidget& w) {
    QImage img(w.size(), QImage::Format_RGB32);
    img.fill(QColor(0x55, 0x66, 0x77));  // any pixel left unpainted shows up
    w.render(&img);
    return img;
}

inline QRgb Rgb(COLORREF c) { return ColourFromRef(c).rgb() | 0xFF000000u; }
inline QRgb Px(const QImage& img, int x, int y) { return img.pixel(x, y) | 0xFF000000u; }
inline bool IsBlack(QRgb c) { return (c & 0xFFFFFFu) == 0; }

// Bounding box of the non-black pixels inside an area (empty if none).
inline QRect InkBox(const QImage& img, const QRect& area) {
    QRect box;
    const QRect a = area & img.rect();
    for (int y = a.top(); y <= a.bottom(); ++y)
        for (int x = a.left(); x <= a.right(); ++x)
            if (!IsBlack(img.pixel(x, y))) box |= QRect(x, y, 1, 1);
    return box;
}

// Bounding box of the pixels of one colour inside an area (empty if none).
inline QRect InkBox(const QImage& img, const QRect& area, QRgb colour) {
    QRect box;
    const QRect a = area & img.rect();
    for (int y = a.top(); y <= a.bottom(); ++y)
        for (int x = a.left(); x <= a.right(); ++x)
            if (Px(img, x, y) == (colour | 0xFF000000u)) box |= QRect(x, y, 1, 1);
    return box;
}

// The text's cell (advance width x ascent + descent) for an anchor point.
inline QRect TextCell(const QFont& font, int x, int y, unsigned align, const QString& text) {
    const QFontMetrics fm(font);
    const QPoint o = display_text::TextOrigin(fm, x, y, align, text);
    return QRect(o.x(), o.y() - fm.ascent(), fm.horizontalAdvance(text), fm.ascent() + fm.descent());
}

// True when `actual` shows `text` at the anchor exactly as the text drawn alone
// on black would look, within the text's cell; `why` says what differs.
inline bool TextMatches(const QImage& actual, const QFont& font, int x, int y, unsigned align,
                        const QString& text, COLORREF colour, QString* why = nullptr) {
    QImage ref(actual.size(), QImage::Format_RGB32);
    ref.fill(Qt::black);
    const QFontMetrics fm(font);
    {
        QPainter p(&ref);
        p.setFont(font);
        p.setPen(ColourFromRef(colour));
        p.drawText(display_text::TextOrigin(fm, x, y, align, text), text);
    }
    const QRect cell = TextCell(font, x, y, align, text) & ref.rect();
    int ink = 0;
    int wrong = 0;
    QPoint firstWrong;
    for (int yy = cell.top(); yy <= cell.bottom(); ++yy)
        for (int xx = cell.left(); xx <= cell.right(); ++xx) {
            if (!IsBlack(Px(ref, xx, yy))) ++ink;
            if (Px(ref, xx, yy) != Px(actual, xx, yy) && wrong++ == 0) firstWrong = QPoint(xx, yy);
        }
    if (why)
        *why = QStringLiteral("'%1' at (%2,%3): %4 ink pixels, %5 differ, first at (%6,%7)")
                   .arg(text)
                   .arg(x)
                   .arg(y)
                   .arg(ink)
                   .arg(wrong)
                   .arg(firstWrong.x())
                   .arg(firstWrong.y());
    return ink > 0 && wrong == 0;
}

#define EXPECT_TEXT(img, font, x, y, align, text, colour)                                     \
    do {                                                                                      \
        QString why_;                                                                         \
        QVERIFY2(TextMatches(img, font, x, y, align, text, colour, &why_), qPrintable(why_)); \
    } while (0)
