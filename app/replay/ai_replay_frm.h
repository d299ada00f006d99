// The replay window's child frame and its document template.
#pragma once

#include "shell/doc_template.h"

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

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    CAIReplayFormView* m_view;
};

// The replay template (resource 130): CAIReplayDoc, CAIReplayFrm,
// CAIReplayFormView. The application registers it as its replayTemplate.
morvik::CMultiDocTemplate* CreateReplayTemplate();

}  // namespace morvik
