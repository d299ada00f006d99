#include "ai_replay_frm.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMdiArea>
#include <QStatusBar>

#include "ai_replay_doc.h"
#include "ai_replay_form_view.h"
#include "shell/main_frame.h"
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
    // While this window is active the status bar shows its file's figures.
    setProperty(CMainFrame::kOwnStatusProperty, true);
    CMorvikApp* app = AfxGetApp();
    if (app != nullptr && app->GetMainFrame() != nullptr) {
        CMainFrame* main = app->GetMainFrame();
        m_status = new QLabel(main->statusBar());
        m_status->setObjectName(QStringLiteral("ReplayStatus"));
        main->statusBar()->addWidget(m_status, 1);
        m_status->hide();
        connect(main, &CMainFrame::ChildStatusChanged, m_status, [this](QMdiSubWindow* active, bool) {
            m_status->setText(m_view->StatusText());
            m_status->setVisible(active == this);
        });
        connect(m_view, &CAIReplayFormView::StatusChanged, m_status,
                [this] { m_status->setText(m_view->StatusText()); });
    }
}

CAIReplayFrm::~CAIReplayFrm() { delete m_status; }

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
