// CMemDCEx: the memory drawing context of the display controls. A control
// composes its whole picture in an image and copies it to the window in one go,
// so the window never shows a half-drawn state.
#pragma once

#include <QImage>
#include <QPainter>
#include <QRect>

namespace morvik {

class CMemDCEx {
public:
    // Drawing goes to an image of rect's size (coordinates relative to the image),
    // unless the target paints on a printer: then it goes straight to the target.
    // With `reuse`, the image is that one (resized when needed), so an owner can
    // keep its last picture and spare the allocation; otherwise it is owned here.
    CMemDCEx(QPainter* target, const QRect& rect, QImage* reuse = nullptr);
    ~CMemDCEx();

    CMemDCEx(const CMemDCEx&) = delete;
    CMemDCEx& operator=(const CMemDCEx&) = delete;

    QPainter& dc() { return m_bMemDC ? m_memPainter : *m_pDC; }
    QPainter* operator->() { return &dc(); }

    bool IsMemDC() const { return m_bMemDC; }
    QRect Rect() const { return m_rect; }
    // The composed image (empty when drawing goes to a printer).
    QImage& Bitmap() { return *m_pBitmap; }

    // Ends drawing into the image, e.g. before the owner reads or copies it.
    // Later calls of dc() must not draw in memory mode.
    void Finish();

private:
    QImage m_bitmap;        // the owned image
    QImage* m_pBitmap;      // the image drawn into: m_bitmap or the owner's
    QPainter* m_pDC;        // the target context
    bool m_bMemDC;          // drawing goes to memory
    QRect m_rect;           // the area covered
    QPainter m_memPainter;  // draws into *m_pBitmap
};

}  // namespace morvik
