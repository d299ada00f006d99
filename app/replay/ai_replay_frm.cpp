#include "ai_replay_frm.h"

#include "ai_replay_doc.h"
#include "ai_replay_form_view.h"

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

morvik::CMultiDocTemplate* CreateReplayTemplate() {
    return new morvik::CMultiDocTemplate(
        kReplayResourceId, [] { return new CAIReplayDoc(); },
        [](morvik::CDocument* doc) -> morvik::CMDIChildWndEx* {
            auto* replay = qobject_cast<CAIReplayDoc*>(doc);
            return replay != nullptr ? new CAIReplayFrm(replay) : nullptr;
        });
}

}  // namespace morvik
