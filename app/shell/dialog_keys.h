// Dialogs that end only through their buttons and the close box: Enter and
// Escape, which QDialog takes for OK and Cancel, do nothing in them.
#pragma once

#include <QKeyEvent>

namespace morvik {

// True when the key was one of those and has been taken.
inline bool SwallowDialogEndKey(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        event->accept();
        return true;
    default:
        return false;
    }
}

}  // namespace morvik
