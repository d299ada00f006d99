/*
 * Swaps a dialog's placeholder widget for the real control, handing over parent, name, geometry,
 * layout slot, tab position and visibility before the placeholder goes.
 */
#include "display_types.h"

#include <QLayout>
#include <QWidget>

namespace morvik {

bool ReplacePlaceholder(QWidget* placeholder, QWidget* control) {
    if (!placeholder || !control || placeholder == control) return false;
    QWidget* parent = placeholder->parentWidget();
    control->setParent(parent);
    control->setObjectName(placeholder->objectName());
    placeholder->setObjectName(QString());  // the number now names the control alone
    control->setGeometry(placeholder->geometry());
    control->setSizePolicy(placeholder->sizePolicy());
    // replaceWidget returns the old layout item, which the caller then owns, hence the delete.
    if (parent && parent->layout())
        delete parent->layout()->replaceWidget(placeholder, control, Qt::FindChildrenRecursively);
    if (parent) QWidget::setTabOrder(placeholder, control);
    // isHidden() tells an explicit hide from a dialog that is merely not shown yet.
    control->setVisible(!placeholder->isHidden());
    placeholder->hide();
    placeholder->deleteLater();
    return true;
}

}  // namespace morvik
