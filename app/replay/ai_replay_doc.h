// The replay document: nothing but the path of a recording that passed the
// open checks.
#pragma once

#include <functional>

#include <QString>

#include "shell/doc_template.h"

namespace morvik {

class CAIReplayDoc : public morvik::CDocument {
    Q_OBJECT
public:
    CAIReplayDoc();

    // Checks the recording at `path`; on success the document keeps the path.
    // Failures show their message ("打开文件错误" or "不是可以回放的文件") and
    // answer false, and the window does not open.
    bool OnOpenDocument(const QString& path) override;

    // Where accepted paths are added to the recently-used list (set by the
    // application; none by default).
    static void SetRecentFileHook(std::function<void(const QString&)> hook);
};

}  // namespace morvik
