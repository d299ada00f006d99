/*
 * Chooses between drawing into an image and drawing straight to a printer, and manages the painter
 * on that image.
 */
#include "memdcex.h"

#include <QPaintDevice>

namespace morvik {

CMemDCEx::CMemDCEx(QPainter* target, const QRect& rect, QImage* reuse)
    : m_pBitmap(reuse ? reuse : &m_bitmap), m_pDC(target), m_rect(rect) {
    const QPaintDevice* dev = target ? target->device() : nullptr;
    m_bMemDC = !(dev && dev->devType() == QInternal::Printer);
    if (!m_bMemDC) return;
    const QSize size(qMax(rect.width(), 1), qMax(rect.height(), 1));
    // A matching image is kept with its old pixels, so the owner must repaint whatever should
    // change.
    if (m_pBitmap->size() != size || m_pBitmap->format() != QImage::Format_RGB32)
        *m_pBitmap = QImage(size, QImage::Format_RGB32);
    m_memPainter.begin(m_pBitmap);
}

CMemDCEx::~CMemDCEx() { Finish(); }

void CMemDCEx::Finish() {
    if (m_memPainter.isActive()) m_memPainter.end();
}

}  // namespace morvik
