// The application's message box: modal, captioned with the application title,
// shown over the active window. Every message of Morvik goes through it.
#pragma once

#include <QMessageBox>
#include <QString>

namespace morvik {

// Shows `text` and returns the button that closed the box.
QMessageBox::StandardButton AfxMessageBox(
    const QString& text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::Icon icon = QMessageBox::Warning);

}  // namespace morvik
