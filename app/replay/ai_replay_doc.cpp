/*
 * Decides whether a picked file becomes a replay document: the base class takes the path first,
 * then the path check accepts it or shows the reason for refusing.
 */
#include "ai_replay_doc.h"

#include <QFileInfo>

#include "replay_file.h"
#include "res/message_box.h"

namespace morvik {

namespace {

std::function<void(const QString&)>& RecentFileHook() {
    static std::function<void(const QString&)> hook;
    return hook;
}

}  // namespace

CAIReplayDoc::CAIReplayDoc() = default;

void CAIReplayDoc::SetRecentFileHook(std::function<void(const QString&)> hook) {
    RecentFileHook() = std::move(hook);
}

bool CAIReplayDoc::OnOpenDocument(const QString& path) {
    if (!CDocument::OnOpenDocument(path)) return false;
    switch (CheckReplayPath(path)) {
    case ReplayOpenCheck::OpenFailed:
        morvik::AfxMessageBox(QStringLiteral("打开文件错误"));
        return false;
    case ReplayOpenCheck::NotReplayable:
        morvik::AfxMessageBox(QStringLiteral("不是可以回放的文件"));
        return false;
    case ReplayOpenCheck::Ok:
        break;
    }
    SetTitle(QFileInfo(path).fileName());
    // Refused paths have returned by now, so they are not reported; an unset hook is empty and is
    // skipped.
    if (RecentFileHook()) RecentFileHook()(path);
    return true;
}

}  // namespace morvik
