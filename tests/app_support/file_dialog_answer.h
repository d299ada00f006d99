// Answers a Qt file dialog with a path, as a user would: by typing it into
// the dialog's file-name field and accepting. QFileDialog::selectFile alone
// is not enough: while the field has the keyboard focus (as it has once the
// program's windows have been active in an earlier test) it leaves the
// field as it was, and the dialog then takes its folder for the answer.
#pragma once

#include <QFileDialog>
#include <QLineEdit>
#include <QString>

inline void AnswerFileDialog(QFileDialog* dialog, const QString& path) {
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (name != nullptr) {
        name->setText(path);
    } else {
        dialog->selectFile(path);
    }
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, through the public base
}
