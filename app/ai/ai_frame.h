// The AI window's child frame: three stacked views in a fixed splitter, and
// the acquisition it owns (start, the two threads, stop).
#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QString>

#include <memory>

#include "ai/ai_acquisition.h"
#include "ai/ai_window_ids.h"
#include "shell/doc_template.h"


class QTimer;

namespace morvik {

class CFixedSplitter;
class CAISetupFormView;
class CAIDigitWaveView;
class CAIInfoView;

class CAIFrame : public CMDIChildWndEx, public CMessageTarget {
    Q_OBJECT
public:
    explicit CAIFrame(CDocument* document);
    ~CAIFrame() override;

    qintptr WindowProc(int message, qintptr wParam, qintptr lParam) override;

    CAISetupFormView* SetupView() const { return m_pSetupView; }
    CAIDigitWaveView* DisplayView() const { return m_pDisplayView; }
    CAIInfoView* InfoView() const { return m_pInfoView; }
    CFixedSplitter* Splitter() const { return m_pSplitter; }

    // The frame's links to its windows (pending hand-offs, for tests).
    const CWindowLink* Link() const { return m_link.get(); }
    // The context of the current (or last) run; null before the first start.
    const AcquisitionContext* Acquisition() const { return m_acq.get(); }
    // The run whose blocks are the newest in the ring: the current run once
    // it has read a block, else the last run that did (a start that failed
    // read none); null before any block.
    const AcquisitionContext* DataAcquisition() const;
    // An acquisition thread exists (its handle is held).
    bool HasAcquisitionThread() const { return m_acqThread.Valid(); }
    bool HasDisplayThread() const { return m_dispThread.Valid(); }
    // running of the acquisition context (0 without a run).
    bool IsRunning() const { return m_acq && m_acq->running.load() != 0; }

    // "存盘": the path of the next recording; an empty path = do not record.
    void SetRecordPath(const QString& path);
    void ClearRecordPath();
    QString RecordPath() const { return m_recordPath; }
    bool HasPendingRecording() const { return m_record->Pending(); }

    // The run's status line in the main window's status bar: elapsed time,
    // scans, recording size, lost-sample gaps. Refreshed twice a second while
    // a run goes on; it keeps the last run's figures afterwards.
    QLabel* RunStatus() const { return m_pRunStatus; }
    void UpdateRunStatus();
    // The line for given figures (elapsed ms, scans, bytes recorded or -1
    // when not recording, gaps).
    static QString RunStatusText(qint64 elapsedMs, quint64 scans, qint64 recordedBytes, quint32 gaps);

    // "AI 校准": enabled only while nothing runs and a card is open.
    bool IsCalibrationEnabled() const;
    void OnAiCalibration() {}
    void UpdateCalibrationCommand();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    qintptr OnAcqStart();
    qintptr OnAcqStop();
    void RecalcRows();

    CFixedSplitter* m_pSplitter = nullptr;
    CAISetupFormView* m_pSetupView = nullptr;
    CAIDigitWaveView* m_pDisplayView = nullptr;
    CAIInfoView* m_pInfoView = nullptr;

    QString m_recordPath;
    std::shared_ptr<CRecordRequest> m_record = std::make_shared<CRecordRequest>();
    std::shared_ptr<CWindowLink> m_link = std::make_shared<CWindowLink>();
    std::shared_ptr<CAutoEvent> m_dataEvent;
    std::shared_ptr<AcquisitionContext> m_acq;
    std::shared_ptr<AcquisitionContext> m_dataAcq;  // the last earlier run that read blocks
    std::shared_ptr<DisplayContext> m_disp;
    CThreadHandle m_acqThread;
    CThreadHandle m_dispThread;
    QPointer<QLabel> m_pRunStatus;  // in the main window's status bar
    QTimer* m_pStatusTimer = nullptr;
    QElapsedTimer m_runClock;
    qint64 m_runElapsedMs = 0;
};

}  // namespace morvik
