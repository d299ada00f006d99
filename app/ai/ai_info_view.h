// The measurement bar (form 327): channel choice, amplitude statistics and
// cursor readings of the waveform control, refreshed every 100 ms.
#pragma once

#include <QWidget>

#include "ai/ai_window_ids.h"
#include "shell/doc_template.h"

class QComboBox;
class QLineEdit;
class QTimer;

namespace morvik {

class CAIFrame;

class CAIInfoView : public QWidget, public CView, public CMessageTarget {
    Q_OBJECT
public:
    explicit CAIInfoView(CAIFrame* frame, QWidget* parent = nullptr);
    ~CAIInfoView() override;

    void OnInitialUpdate() override;
    qintptr WindowProc(int message, qintptr wParam, qintptr lParam) override;

    // Timer 328: one refresh of all readings.
    void OnTimer();
    // The channel number shown by list 1052, 0 when none is selected.
    int ShownChannel() const;
    QLineEdit* Field(int id) const;
    QComboBox* ChannelList() const { return m_cbChannel; }

private:
    void FillChannelList(int selectNumber);
    void OnSettingsChanged();

    CAIFrame* m_pFrame;
    QComboBox* m_cbChannel;
    QTimer* m_pTimer;
    bool m_bInitialised = false;
};

}  // namespace morvik
