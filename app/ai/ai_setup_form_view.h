// The setup bar (form 328): record, start, stop, replay, parameters and the
// settings summary.
#pragma once

#include <QWidget>

#include "ai/ai_window_ids.h"
#include "shell/doc_template.h"

class QCheckBox;
class QPushButton;
class QPlainTextEdit;

namespace morvik {

class CAIFrame;

class CAISetupFormView : public QWidget, public CView, public CMessageTarget {
    Q_OBJECT
public:
    explicit CAISetupFormView(CAIFrame* frame, QWidget* parent = nullptr);

    void OnInitialUpdate() override;
    qintptr WindowProc(int message, qintptr wParam, qintptr lParam) override;

    void OnClickedSave();
    void OnClickedStart();
    void OnClickedStop();
    void OnClickedReplay();
    void OnClickedParams();
    void UpdateSummary();

    QCheckBox* SaveCheck() const { return m_chkSave; }
    QPushButton* StartButton() const { return m_btnStart; }
    QPushButton* StopButton() const { return m_btnStop; }

private:
    void SetIdle(bool idle);

    CAIFrame* m_pFrame;
    QCheckBox* m_chkSave;
    QPushButton* m_btnStart;
    QPushButton* m_btnStop;
    QPushButton* m_btnReplay;
    QPushButton* m_btnParams;
    QPlainTextEdit* m_edSummary;
};

}  // namespace morvik
