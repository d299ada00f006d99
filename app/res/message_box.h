// The application's message box: modal, captioned with the application title,
// owned by the dialog that runs modally at the moment or else by the main
// window. Every message of Morvik goes through it.
#pragma once

#include <QMessageBox>
#include <QString>

namespace morvik {

// The main window that owns message boxes while no modal dialog runs (the
// shell sets it once its frame exists).
void SetMessageBoxMainWindow(QWidget* window);
// The owner the next box gets (null: none, the box stands alone).
QWidget* MessageBoxParent();

// Without a display nobody could answer a box: each text then goes to
// standard error and the box answers at once (Cancel or No when it offers
// one, else OK). Set by the program when it runs offscreen.
void SetMessageBoxesToStandardError(bool toStandardError);
bool MessageBoxesToStandardError();

// Shows `text` and returns the button that closed the box.
QMessageBox::StandardButton AfxMessageBox(const QString& text,
                                          QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                          QMessageBox::Icon icon = QMessageBox::Warning);

}  // namespace morvik
