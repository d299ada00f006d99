// The AI parameter dialog (dialog 316): edits the settings record with its
// channel check, enabling rule and accept rules. The record changes only when
// the dialog ends with OK.
#pragma once

#include <QDialog>

#include "ai/acquisition_settings.h"
#include "wire/card_model.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace morvik {

// The card's sampling limit: samples per second of all channels together.
inline constexpr uint32_t kCardTotalRate = uint32_t(dq4410::wire::kCard.maxAggregateRate);
// A rate above the limit for the chosen channels; %1 the limit, %2 the
// channel count, %3 the highest rate per channel.
inline constexpr const char kMsgRateAboveCard[] =
    "采样频率超过采集卡的上限：所有通道合计最高 %1 次/秒，%2 个通道时每通道最高 %3 Hz";
QString RateLimitText(uint32_t channels);
// The check box of GoOnAfterGap.
inline constexpr const char kGoOnAfterGapLabel[] = "丢失数据后继续采集（在状态栏和记录的间断文件中标出）";

class CDlgAIParam : public QDialog {
    Q_OBJECT
public:
    CDlgAIParam(AcquisitionSettings& settings, QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnInitDialog();
    void EnableTriggerControls();
    void OnChannelChanged();
    void OnBnClickedOk();

    AcquisitionSettings& m_settings;
    int m_nLastFirstCh = 0;
    int m_nLastLastCh = 0;

    QComboBox* m_cbFirstCh;
    QComboBox* m_cbLastCh;
    QComboBox* m_cbRange;
    QComboBox* m_cbTerminal;
    QLineEdit* m_edRate;
    QComboBox* m_cbClock;
    QComboBox* m_cbSampleMode;
    QLineEdit* m_edTimeout;
    QLineEdit* m_edPerChSample;
    QCheckBox* m_chkTrigEx;
    QRadioButton* m_rbEdge;
    QRadioButton* m_rbLevel;
    QCheckBox* m_chkGoOnAfterGap;
    QComboBox* m_cbTrigSource;
    QComboBox* m_cbTrigEdge;
    QComboBox* m_cbTrigAreaSrc;
    QComboBox* m_cbTrigLevel;
    QPushButton* m_btnOk;
    QPushButton* m_btnCancel;
};

}  // namespace morvik
