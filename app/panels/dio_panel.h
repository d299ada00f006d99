// The DIO panel: 16 digital inputs shown, 16 digital outputs set by clicks.
#pragma once

#include <QTimer>
#include <QWidget>

#include "dq4410.h"
#include "shell/doc_template.h"

class QGroupBox;
class QPushButton;

namespace morvik {

class CDIODoc : public CDocument {
    Q_OBJECT
};

class CDIOFormView : public QWidget, public CView {
    Q_OBJECT
public:
    explicit CDIOFormView(QWidget* parent = nullptr);
    void OnInitialUpdate() override;

    QPushButton* InputBox(int line) const { return m_inputs[line]; }
    QPushButton* OutputBox(int line) const { return m_outputs[line]; }
    QTimer& PollTimer() { return m_timer; }

private:
    void OnOutputClicked(QPushButton* sender);
    void OnTimer();
    void ShowInputs(const unsigned char (&states)[16]);
    HANDLE DeviceHandle() const;

    QGroupBox* m_groupIn;
    QGroupBox* m_groupOut;
    QPushButton* m_inputs[16];
    QPushButton* m_outputs[16];
    QTimer m_timer;
};

class CDIOFrame : public CMDIChildWndEx {
    Q_OBJECT
public:
    using CMDIChildWndEx::CMDIChildWndEx;
    static CDIOFrame* Create(CDocument* document);
};

}  // namespace morvik
