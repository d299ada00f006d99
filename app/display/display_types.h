// Small types shared by the display controls and their hosts.
#pragma once

#include <QColor>
#include <QRect>
#include <QString>
#include <cstdint>

class QWidget;

namespace morvik {

// A colour as 0x00BBGGRR: red in the low byte, blue in the high byte.
using COLORREF = std::uint32_t;

// The 16 default channel colours, index = channel number 0..15. Both the AI
// window and the replay window give channel i the colour kChannelColours[i].
inline constexpr COLORREF kChannelColours[16] = {
    0xFFFF80, 0x00FF00, 0xFF8080, 0x008080, 0xFF00FF, 0xFFFF80, 0x8000FF, 0x4080FF,
    0xFFFFFF, 0xFF8000, 0xFFFF80, 0x0000FF, 0x00FFFF, 0x80FF9C, 0xFF00B2, 0x96C8FF,
};

inline QColor ColourFromRef(COLORREF c) {
    return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

inline COLORREF RefFromColour(const QColor& c) {
    return COLORREF(c.red()) | (COLORREF(c.green()) << 8) | (COLORREF(c.blue()) << 16);
}

// A rectangle given by its edges; right and bottom lie just outside the area,
// so width = right - left (unlike QRect::right(), which is the last pixel).
struct DisplayRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    QRect toQRect() const { return QRect(left, top, right - left, bottom - top); }
    static DisplayRect fromQRect(const QRect& r) {
        return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
    }
    friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

// Puts `control` where `placeholder` sits in a dialog (same parent, geometry,
// layout slot and objectName, which carries the control number) and deletes the
// placeholder. This is how the replay window attaches its display controls to
// the controls 1033 and 1043 of its dialog. Returns false when either is null.
bool ReplacePlaceholder(QWidget* placeholder, QWidget* control);

}  // namespace morvik
