/*
 * Maps a string number to its fixed text; unknown numbers give a null QString.
 */
#include "res/resource_strings.h"

#include "res/resource.h"

namespace morvik {

QString LoadResString(int id) {
    switch (id) {
    case IDP_OLE_INIT_FAILED:
        return QStringLiteral("OLE 初始化失败。请确保 OLE 库是正确的版本。");
    case IDS_APP_TITLE:
    case AFX_IDS_APP_TITLE:
        return QStringLiteral("DQ4410");
    case IDS_DOC_STRING:
        // Newlines separate the fields, and the empty ones keep later fields in position.
        return QStringLiteral("\nMorvik\nMorvik\n\n\nMorvik.Document\nMorvik.Document");
    case IDS_WINDOWS_MANAGER:
        return QStringLiteral("窗口(&W)...");
    default:
        return QString();
    }
}

}  // namespace morvik
