#include "res/message_box.h"

#include <atomic>
#include <cstdio>

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include "res/resource.h"
#include "res/resource_strings.h"

namespace morvik {

namespace {

QPointer<QWidget> g_mainWindow;
std::atomic<bool> g_bToStandardError{false};

}  // namespace

void SetMessageBoxMainWindow(QWidget* window) { g_mainWindow = window; }

QWidget* MessageBoxParent() {
    // A dialog running its own modal loop cannot end before a box opened
    // inside that loop has closed, so it is a safe owner. Otherwise the main
    // window, which lives for the whole run. Never the merely active window:
    // that may be a popup menu, a window about to close (taking the box with
    // it, unanswered) or nothing at all (the box then stands alone, and a
    // window manager may put it behind the program).
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    if (g_mainWindow && g_mainWindow->isVisible()) return g_mainWindow.data();
    return nullptr;
}

void SetMessageBoxesToStandardError(bool toStandardError) { g_bToStandardError = toStandardError; }

bool MessageBoxesToStandardError() { return g_bToStandardError.load(); }

QMessageBox::StandardButton AfxMessageBox(const QString& text, QMessageBox::StandardButtons buttons,
                                          QMessageBox::Icon icon) {
    if (g_bToStandardError.load()) {
        std::fprintf(stderr, "Morvik: %s\n", text.toLocal8Bit().constData());
        std::fflush(stderr);
        if (buttons & QMessageBox::Cancel) return QMessageBox::Cancel;
        if (buttons & QMessageBox::No) return QMessageBox::No;
        return QMessageBox::Ok;
    }
    QMessageBox box(icon, LoadResString(AFX_IDS_APP_TITLE), text, buttons, MessageBoxParent());
    box.setObjectName(QStringLiteral("AfxMessageBox"));
    const int result = box.exec();
    return static_cast<QMessageBox::StandardButton>(result);
}

}  // namespace morvik
