// The replay window's child frame and its document template.
#pragma once

#include "shell/doc_template.h"

class QLabel;

namespace morvik {

class CAIReplayDoc;
class CAIReplayFormView;

class CAIReplayFrm : public morvik::CMDIChildWndEx {
    Q_OBJECT
public:
    // Builds the frame with its one view, the form view of the document.
    explicit CAIReplayFrm(CAIReplayDoc* document);
    ~CAIReplayFrm() override;

    CAIReplayFormView* View() const { return m_view; }
    // The status bar's figures of this window (shown while it is active).
    QLabel* Status() const { return m_status; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    CAIReplayFormView* m_view;
    QLabel* m_status = nullptr;
};

// The replay template (resource 130): CAIReplayDoc, CAIReplayFrm,
// CAIReplayFormView. The application registers it as its replayTemplate.
morvik::CMultiDocTemplate* CreateReplayTemplate();

}  // namespace morvik
