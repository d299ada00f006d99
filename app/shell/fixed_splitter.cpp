/*
 * Supplies splitter handles that ignore the mouse, so dragging cannot change pane sizes.
 */
#include "shell/fixed_splitter.h"

#include <QMouseEvent>

namespace morvik {

namespace {

class FixedHandle : public QSplitterHandle {
public:
    FixedHandle(Qt::Orientation orientation, QSplitter* parent) : QSplitterHandle(orientation, parent) {
        // Replaces the resize cursor that the base constructor sets.
        setCursor(Qt::ArrowCursor);
    }

protected:
    // The base handlers, which would drag the bar, are not called.
    void mousePressEvent(QMouseEvent* event) override { event->ignore(); }
    void mouseMoveEvent(QMouseEvent* event) override { event->ignore(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->ignore(); }
};

}  // namespace

QSplitterHandle* CFixedSplitter::createHandle() { return new FixedHandle(orientation(), this); }

}  // namespace morvik
