// The font of the replay window's templates (317 and 329): "MS Shell Dlg" at
// 9 points, which the system maps to an installed face.
#pragma once

#include <QFont>

namespace morvik {

inline QFont ReplayDialogFont() {
    QFont f(QStringLiteral("MS Shell Dlg"));
    f.setPointSize(9);
    return f;
}

}  // namespace morvik
