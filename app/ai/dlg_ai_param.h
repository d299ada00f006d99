// The AI parameter dialog (dialog 316): edits the settings record with its
// channel check, enabling rule and accept rules. The record changes only when
// the dialog ends with OK.
#pragma once

#include <QDialog>

#include "ai/acquisition_settings.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace morvik {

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
    QComboBox* m_cbTrigSource;
    QComboBox* m_cbTrigEdge;
    QComboBox* m_cbTrigAreaSrc;
    QComboBox* m_cbTrigLevel;
    QPushButton* m_btnOk;
    QPushButton* m_btnCancel;
};

}  // namespace morvik
