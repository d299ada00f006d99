#include "ai/ai_frame.h"

#include <QAction>
#include <QLabel>
#include <QStatusBar>
#include <QTimer>
#include <QCloseEvent>
#include <QEvent>

#include <thread>

#include "ai/ai_digit_wave_view.h"
#include "ai/ai_info_view.h"
#include "ai/ai_setup_form_view.h"
#include "ai/sample_ring.h"
#include "res/message_box.h"
#include "res/resource.h"
#include "shell/dq4410_binding.h"
#include "shell/fixed_splitter.h"
#include "shell/main_frame.h"
#include "shell/morvik_app.h"

namespace morvik {

using namespace std::chrono_literals;

namespace {

// Row heights of the splitter: the setup bar, the display (client height
// minus this), the measurement bar takes the rest.
constexpr int kSetupRowHeight = 35;
constexpr int kSetupRowMinimum = 20;
constexpr int kDisplayRowShortfall = 80;

}  // namespace

CAIFrame::CAIFrame(CDocument* document) : CMDIChildWndEx(document) {
    setObjectName(QStringLiteral("CAIFrame"));
    m_pSplitter = new CFixedSplitter(Qt::Vertical);
    m_pSplitter->setChildrenCollapsible(false);
    m_pSplitter->setHandleWidth(2);

    // The template's view is the display view; it is the document's first
    // view so that its set-up runs before the bars read its controls.
    m_pDisplayView = new CAIDigitWaveView(this);
    m_pSetupView = new CAISetupFormView(this);
    m_pInfoView = new CAIInfoView(this);
    m_pDisplayView->SetDocument(document);
    m_pSetupView->SetDocument(document);
    m_pInfoView->SetDocument(document);

    m_pSetupView->resize(100, 100);
    m_pDisplayView->resize(1000, 500);
    m_pInfoView->resize(100, 100);
    m_pSetupView->setMinimumHeight(kSetupRowMinimum);
    m_pSplitter->addWidget(m_pSetupView);
    m_pSplitter->addWidget(m_pDisplayView);
    m_pSplitter->addWidget(m_pInfoView);
    m_pSplitter->installEventFilter(this);
    setWidget(m_pSplitter);

    std::function<void(int)> progress;
    QObject* progressTarget = nullptr;
    if (CMorvikApp* app = AfxGetApp()) {
        if (CMainFrame* main = app->GetMainFrame()) {
            progressTarget = main;
            progress = [main](int wParam) { main->OnAcqProgress(wParam); };
        }
    }
    m_link->Attach(m_pSetupView, m_pDisplayView, progressTarget, std::move(progress));

    connect(this, &QMdiSubWindow::aboutToActivate, this, &CAIFrame::UpdateCalibrationCommand);

    if (CMorvikApp* app = AfxGetApp(); app && app->GetMainFrame()) {
        m_pRunStatus = new QLabel(app->GetMainFrame()->statusBar());
        m_pRunStatus->setObjectName(QStringLiteral("AIRunStatus"));
        app->GetMainFrame()->statusBar()->addPermanentWidget(m_pRunStatus);
        // A replay window shows its own figures in its place.
        connect(app->GetMainFrame(), &CMainFrame::ChildStatusChanged, m_pRunStatus,
                [label = m_pRunStatus](QMdiSubWindow*, bool own) { label->setVisible(!own); });
    }
    m_pStatusTimer = new QTimer(this);
    m_pStatusTimer->setInterval(500);
    connect(m_pStatusTimer, &QTimer::timeout, this, &CAIFrame::UpdateRunStatus);
}

QString CAIFrame::RunStatusText(qint64 elapsedMs, quint64 scans, qint64 recordedBytes, quint32 gaps) {
    const qint64 s = elapsedMs / 1000;
    const QString elapsed = QString::asprintf("%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    QString size;
    if (recordedBytes < 0) size = QStringLiteral("未存盘");
    else if (recordedBytes >= (qint64(1) << 30))
        size = QString::asprintf("%.2f GB", recordedBytes / 1073741824.0);
    else if (recordedBytes >= (1 << 20)) size = QString::asprintf("%.2f MB", recordedBytes / 1048576.0);
    else if (recordedBytes >= 1024) size = QString::asprintf("%.2f KB", recordedBytes / 1024.0);
    else size = QStringLiteral("%1 B").arg(recordedBytes);
    return QStringLiteral("采集 %1  扫描数 %2  存盘 %3  溢出/间隙 %4")
        .arg(elapsed)
        .arg(scans)
        .arg(size)
        .arg(gaps);
}

void CAIFrame::UpdateRunStatus() {
    if (!m_pRunStatus || !m_acq) return;
    if (m_runClock.isValid()) m_runElapsedMs = m_runClock.elapsed();
    const qint64 bytes = m_acq->saving.load() != 0 ? qint64(m_acq->bytesRecorded.load()) : -1;
    m_pRunStatus->setText(RunStatusText(m_runElapsedMs, m_acq->scansRead.load(), bytes,
                                        m_acq->gaps.load()));
}

CAIFrame::~CAIFrame() {
    // No thread may outlive the frame's views: stop first, then cut the links
    // through which a thread that would not end in time could still post.
    if (m_acqThread.Valid() || m_dispThread.Valid()) OnAcqStop();
    m_link->Detach();
    delete m_pRunStatus;
    // At exit the card is closed next; a thread given up on by the stop gets
    // a bounded time to leave the library first.
    if (LiveAcquisitionThreads() > 0) WaitForAcquisitionThreads(5000ms);
}

void CAIFrame::closeEvent(QCloseEvent* event) {
    if (m_acqThread.Valid() || m_dispThread.Valid()) {
        m_pSetupView->SendMessage(WM_ACQ_ENDED);
        // A thread given up on by the stop is still inside a library read;
        // give it a bounded time to leave before the window (and, at exit,
        // the card) goes away.
        if (LiveAcquisitionThreads() > 0) WaitForAcquisitionThreads(5000ms);
    }
    CMDIChildWndEx::closeEvent(event);
}

bool CAIFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_pSplitter && event->type() == QEvent::Resize) RecalcRows();
    return CMDIChildWndEx::eventFilter(watched, event);
}

void CAIFrame::RecalcRows() {
    const int height = m_pSplitter->height();
    const int handles = 2 * m_pSplitter->handleWidth();
    const int display = std::max(0, height - kDisplayRowShortfall);
    const int rest = std::max(0, height - handles - kSetupRowHeight - display);
    m_pDisplayView->setMinimumHeight(0);
    m_pSplitter->setSizes({kSetupRowHeight, display, rest});
}

qintptr CAIFrame::WindowProc(int message, qintptr, qintptr) {
    switch (message) {
    case WM_ACQ_START:
        return OnAcqStart();
    case WM_ACQ_STOP:
        return OnAcqStop();
    default:
        return 0;
    }
}

void CAIFrame::SetRecordPath(const QString& path) {
    m_recordPath = path;
    m_record->Set(path);
}

void CAIFrame::ClearRecordPath() { m_record->Clear(); }

const AcquisitionContext* CAIFrame::DataAcquisition() const {
    if (m_acq && m_acq->blocksRead.load() > 0) return m_acq.get();
    return m_dataAcq.get();
}

bool CAIFrame::IsCalibrationEnabled() const {
    CMorvikApp* app = AfxGetApp();
    return !IsRunning() && app && app->HasDevice();
}

void CAIFrame::UpdateCalibrationCommand() {
    CMorvikApp* app = AfxGetApp();
    if (!app || !app->GetMainFrame()) return;
    if (QAction* action = app->GetMainFrame()->CommandAction(ID_AI_CALIBRATION))
        action->setEnabled(IsCalibrationEnabled());
}

qintptr CAIFrame::OnAcqStart() {
    CMorvikApp* app = AfxGetApp();
    if (!app) return 1;
    // A card that failed (unplugged and plugged in again) is opened anew.
    if (!app->ReopenCardIfFailed()) {
        AfxMessageBox(QString::fromUtf8(kMsgCardGone).arg(app->instanceIndex));
        return 1;
    }
    if (!app->HasDevice()) return 1;  // no card: nothing happens, nothing is shown

    const AcquisitionSettings s = app->settings;
    const HANDLE device = app->deviceHandle;
    const BlockGeometry g = ComputeBlockGeometry(s.FirstCh, s.LastCh, s.PerChSample);
    if (g.samplesPerChannel == 0) {
        AfxMessageBox(QString::fromUtf8(kMsgNoPointsPerChannel));
        return 1;
    }

    // A fresh data event for this run; the previous one goes with its run.
    m_dataEvent = std::make_shared<CAutoEvent>();

    // The card is configured by the run's acquisition thread, so a card that
    // is slow to answer never holds the window; a failure ends the run with
    // the library's message, as a failed read does.

    // Each run has contexts of its own, so a thread left behind by an
    // earlier stop can never see this run's flags.
    auto acq = std::make_shared<AcquisitionContext>();
    acq->dataEvent = m_dataEvent;
    acq->channelCount = g.channelCount;
    acq->samplesPerChannel = g.samplesPerChannel;
    acq->blockSamples = g.blockSamples;
    acq->fileName = m_record;
    acq->notifyWindow = m_link;
    acq->run.device = device;
    acq->run.settings = s;
    // Set before the threads exist, so a stop that comes first is never undone.
    acq->running = 1;

    auto disp = std::make_shared<DisplayContext>();
    disp->dataEvent = m_dataEvent;
    disp->link = m_link;
    disp->sampleMode = s.SampleMode;
    disp->running = 1;

    if (m_acq && m_acq->blocksRead.load() > 0) m_dataAcq = m_acq;
    m_acq = acq;
    m_disp = disp;
    // The card keeps its handle while the thread works with it (a panel
    // that sees failures does not open it again meanwhile).
    auto hold = std::make_shared<CCardHold>();
    if (!m_acqThread.Start([acq, hold]() mutable {
            AcquisitionThreadProc(acq);
            hold.reset();
        })) {
        acq->running = 0;
        disp->running = 0;
        return 1;
    }
    if (!m_dispThread.Start([disp] { DisplayThreadProc(disp); })) {
        // Without a display thread the run cannot be shown or end by itself.
        OnAcqStop();
        return 1;
    }
    UpdateCalibrationCommand();
    m_runClock.start();
    m_runElapsedMs = 0;
    UpdateRunStatus();
    m_pStatusTimer->start();
    return 0;
}

qintptr CAIFrame::OnAcqStop() {
    if (m_acq) m_acq->running = 0;
    if (m_disp) {
        m_disp->running = 0;
        m_disp->Wake();
    }
    // A thread between blocks ends by itself within the pause. One still
    // inside a read waits for samples that may never come (a trigger, a
    // stalled card, a long time-out): the library's stop ends that read at
    // once, so it is called now rather than after a long wait.
    if (m_acqThread.Valid()) {
        if (!m_acqThread.WaitFor(100ms) && m_acq) Lib().AI_Stop(m_acq->run.device);
    } else {
        std::this_thread::sleep_for(100ms);
    }
    if (m_dispThread.Valid()) {
        m_dispThread.WaitFor(1000ms);
        m_dispThread.Release();
    }
    if (m_acqThread.Valid()) {
        // Still busy after its read was ended: it is setting up the card,
        // whose calls end within the library's own time-outs.
        m_acqThread.WaitFor(5000ms);
        m_acqThread.Release();
    }
    // The last figures of the run stay in the line.
    if (m_pStatusTimer->isActive()) {
        m_pStatusTimer->stop();
        UpdateRunStatus();
        m_runClock.invalidate();
    }
    UpdateCalibrationCommand();
    return 0;
}

}  // namespace morvik
