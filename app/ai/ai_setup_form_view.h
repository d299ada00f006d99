// The setup bar (form 328): record, start, stop, replay, parameters and the
// settings summary.
#pragma once

#include <QPlainTextEdit>
#include <QWidget>

#include "ai/ai_window_ids.h"
#include "shell/doc_template.h"

class QCheckBox;
class QPushButton;

namespace morvik {

class CAIFrame;

// The settings summary (1032): one line in the 35-pixel row. A summary wider
// than the edit is drawn cut short with "…" and shown whole as the tooltip;
// the edit's text itself is always the whole summary.
class CSummaryEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit CSummaryEdit(QWidget* parent = nullptr);
    void SetSummary(const QString& text);
    // The line as drawn now: the whole text, or its start ending in "…".
    QString ShownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int TextWidth() const;
};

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
    CSummaryEdit* m_edSummary;
};

}  // namespace morvik
