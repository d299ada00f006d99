#include "read_only_edit.h"

#include <QEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionFrame>

namespace morvik {

namespace {

// QLineEdit starts its text this far inside its frame, but clips it only at
// the frame: a text wider than the field runs into the margin on the right.
constexpr int kTextIndent = 2;

}  // namespace

CReadOnlyEdit::CReadOnlyEdit(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setForegroundRole(QPalette::Text);
    setCursor(Qt::IBeamCursor);
    setIndent(kTextIndent);
    UpdateMargins();
}

// QLineEdit centres its text line in the frame and puts an odd pixel left
// over above it; a label would put it below.
void CReadOnlyEdit::UpdateMargins() {
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    const int odd = height() % 2;
    setContentsMargins(frame, frame + odd, frame, frame);
}

void CReadOnlyEdit::changeEvent(QEvent* event) {
    if (event->type() == QEvent::StyleChange) UpdateMargins();
    QLabel::changeEvent(event);
}

void CReadOnlyEdit::resizeEvent(QResizeEvent* event) {
    UpdateMargins();
    QLabel::resizeEvent(event);
}

void CReadOnlyEdit::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(this);
        QStyleOptionFrame option;
        option.initFrom(this);
        option.rect = rect();
        option.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
        option.midLineWidth = 0;
        option.state |= QStyle::State_Sunken | QStyle::State_ReadOnly;
        style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
    }
    QLabel::paintEvent(event);
}

}  // namespace morvik
