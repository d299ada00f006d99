#include "res/message_box.h"

#include <QApplication>
#include <QWidget>

#include "res/resource.h"
#include "res/resource_strings.h"

namespace morvik {

QMessageBox::StandardButton AfxMessageBox(const QString& text,
                                          QMessageBox::StandardButtons buttons,
                                          QMessageBox::Icon icon) {
    QMessageBox box(icon, LoadResString(AFX_IDS_APP_TITLE), text, buttons,
                    QApplication::activeWindow());
    box.setObjectName(QStringLiteral("AfxMessageBox"));
    const int result = box.exec();
    return static_cast<QMessageBox::StandardButton>(result);
}

}  // namespace morvik
