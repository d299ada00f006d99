#include "ai_replay_frm.h"

#include <QCloseEvent>
#include <QMdiArea>

#include "ai_replay_doc.h"
#include "ai_replay_form_view.h"
#include "shell/morvik_app.h"

namespace morvik {

namespace {
constexpr int kReplayResourceId = 130;
}

CAIReplayFrm::CAIReplayFrm(CAIReplayDoc* document)
    : CMDIChildWndEx(document), m_view(new CAIReplayFormView(document)) {
    setWidget(m_view);
    // "关闭文件" (or a file that cannot be read again) destroys the window,
    // and the document goes with it.
    connect(m_view, &CAIReplayFormView::CloseRequested, this, &QWidget::close);
}

CAIReplayFrm::~CAIReplayFrm() = default;

void CAIReplayFrm::closeEvent(QCloseEvent* event) {
    // A replay is opened from the AI window; closing it goes back there
    // rather than to whichever tab the area would pick (its first). The AI
    // window is made active first, so the area has no choice to make.
    QMdiArea* area = mdiArea();
    CMorvikApp* app = AfxGetApp();
    if (area != nullptr && app != nullptr && app->aiTemplate != nullptr &&
        area->activeSubWindow() == this) {
        for (QMdiSubWindow* window : area->subWindowList()) {
            auto* child = qobject_cast<CMDIChildWndEx*>(window);
            CDocument* doc = child != nullptr ? child->GetActiveDocument() : nullptr;
            if (doc != nullptr && doc->GetDocTemplate() == app->aiTemplate) {
                area->setActiveSubWindow(window);
                break;
            }
        }
    }
    CMDIChildWndEx::closeEvent(event);
}

morvik::CMultiDocTemplate* CreateReplayTemplate() {
    return new morvik::CMultiDocTemplate(
        kReplayResourceId, [] { return new CAIReplayDoc(); },
        [](morvik::CDocument* doc) -> morvik::CMDIChildWndEx* {
            auto* replay = qobject_cast<CAIReplayDoc*>(doc);
            return replay != nullptr ? new CAIReplayFrm(replay) : nullptr;
        });
}

}  // namespace morvik
