// The DIO panel: 16 digital inputs shown, 16 digital outputs set by clicks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <QTimer>
#include <QWidget>

#include "dq4410.h"
#include "panels/card_worker.h"
#include "shell/doc_template.h"
#include "wire/card_model.h"

class QGroupBox;
class QPushButton;

namespace morvik {

// Status-bar texts of a failed card call; %1 the library's text.
inline constexpr const char kMsgDioReadFailed[] = "开关量输入读取失败：%1";
inline constexpr const char kMsgDioWriteFailed[] = "开关量输出写入失败：%1";

class CDIODoc : public CDocument {
    Q_OBJECT
};

class CDIOFormView : public QWidget, public CView {
    Q_OBJECT
public:
    explicit CDIOFormView(QWidget* parent = nullptr);
    ~CDIOFormView() override;
    void OnInitialUpdate() override;

    QPushButton* InputBox(int line) const { return m_inputs[line]; }
    QPushButton* OutputBox(int line) const { return m_outputs[line]; }
    QTimer& PollTimer() { return m_timer; }
    // No card call queued or under way (for tests).
    bool CardIdle() const { return m_worker.Idle(); }
    // The last read of the inputs worked (the boxes show its levels).
    bool InputsKnown() const { return m_bInputsKnown; }

private:
    using LineStates = std::array<unsigned char, dq4410::wire::kCard.digitalInputs>;

    void OnOutputClicked(QPushButton* sender);
    void OnTimer();
    // The levels of a read that answered `result`; a failed read shows none.
    void ShowInputs(const LineStates& states, int32_t result);
    void ShowWriteResult(int32_t result);
    // Shows `text` in the status bar (empty: takes the panel's `shown` away).
    void ShowStatus(QString* shown, const QString& text);
    void WriteOutputs(const LineStates& states);
    HANDLE DeviceHandle() const;

    QGroupBox* m_groupIn;
    QGroupBox* m_groupOut;
    QPushButton* m_inputs[dq4410::wire::kCard.digitalInputs];
    QPushButton* m_outputs[dq4410::wire::kCard.digitalOutputs];
    QTimer m_timer;
    bool m_bInputsKnown = false;
    // A poll's read is queued or under way: ticks until it answered pass, so
    // a slow card costs skipped ticks, never a backlog of reads. Window
    // thread only.
    bool m_bReadOut = false;
    int m_nFailedReads = 0;  // failed reads in a row
    QString m_readStatus;    // the status-bar text of a failed read, shown now
    QString m_writeStatus;   // the same for a failed write
    // The output pattern still to be written: clicks made while a write
    // waits for the card only change the pattern it will write.
    std::shared_ptr<CPendingValue<LineStates>> m_pendingWrite =
        std::make_shared<CPendingValue<LineStates>>();
    // Last member: destroyed first, so its thread has ended before the
    // controls and the pending pattern go.
    CCardWorker m_worker;
};

class CDIOFrame : public CMDIChildWndEx {
    Q_OBJECT
public:
    using CMDIChildWndEx::CMDIChildWndEx;
    static CDIOFrame* Create(CDocument* document);
};

}  // namespace morvik
