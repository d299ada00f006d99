#include "ai/ai_acquisition.h"

#include <QFile>
#include <QMetaObject>
#include <QStatusBar>

#include "ai/ai_digit_wave_view.h"
#include "ai/ai_setup_form_view.h"
#include "ai/ai_window_ids.h"
#include "ai/record_file.h"
#include "ai/sample_ring.h"
#include "dat_writer.h"
#include "res/message_box.h"
#include "shell/dq4410_binding.h"
#include "shell/morvik_app.h"

namespace morvik {

using namespace std::chrono_literals;

// ---- CThreadHandle ---------------------------------------------------------

CThreadHandle::~CThreadHandle() { Release(); }

bool CThreadHandle::Start(std::function<void()> body) {
    Release();
    try {
        m_thread = std::make_unique<dq4410::CWorkerThread>(std::move(body));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool CThreadHandle::WaitFor(std::chrono::milliseconds timeout) {
    return !m_thread || m_thread->WaitEnded(timeout.count());
}

void CThreadHandle::Release() {
    if (!m_thread) return;
    // An ended thread is joined; one that still waits inside the library
    // goes on alone with its shared context and finds its way out.
    if (m_thread->Ended()) m_thread->Join();
    else m_thread->Detach();
    m_thread.reset();
}

// ---- CWindowLink -----------------------------------------------------------

void CWindowLink::Attach(CAISetupFormView* setup, CAIDigitWaveView* view, QObject* progressTarget,
                         std::function<void(int)> progress) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_setup = setup;
    m_view = view;
    m_progressTarget = progressTarget;
    m_progress = std::move(progress);
}

void CWindowLink::Detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_setup = nullptr;
    m_view = nullptr;
    m_progressTarget = nullptr;
    m_progress = nullptr;
}

bool CWindowLink::PostAcqEnded() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_setup) return false;
    CAISetupFormView* setup = m_setup;
    return QMetaObject::invokeMethod(
        setup, [setup] { setup->SendMessage(WM_ACQ_ENDED); }, Qt::QueuedConnection);
}

bool CWindowLink::PostToSetup(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_setup) return false;
    return QMetaObject::invokeMethod(m_setup, std::move(fn), Qt::QueuedConnection);
}

bool CWindowLink::PostDataReady(std::function<void()> handled) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_view) return false;
    if (m_dataReadyPending->exchange(true)) return false;
    CAIDigitWaveView* view = m_view;
    const bool posted = QMetaObject::invokeMethod(
        view,
        [view, pending = m_dataReadyPending, handled = std::move(handled)] {
            pending->store(false);
            view->SendMessage(WM_DATA_READY);
            handled();
        },
        Qt::QueuedConnection);
    if (!posted) m_dataReadyPending->store(false);
    return posted;
}

void CWindowLink::PostProgress(int wParam) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_progressTarget || !m_progress) return;
    const auto now = std::chrono::steady_clock::now();
    if (wParam == 0) {
        if (m_progressPending->load() != 0 || now - m_lastProgress < kProgressInterval) return;
    }
    m_lastProgress = now;
    m_progressPending->fetch_add(1);
    const bool posted = QMetaObject::invokeMethod(
        m_progressTarget,
        [fn = m_progress, pending = m_progressPending, wParam] {
            pending->fetch_sub(1);
            fn(wParam);
        },
        Qt::QueuedConnection);
    if (!posted) m_progressPending->fetch_sub(1);
}

// ---- CRecordRequest --------------------------------------------------------

void CRecordRequest::Set(const QString& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_path = path;
    m_pending = true;
}

void CRecordRequest::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_path.clear();
    m_pending = false;
}

bool CRecordRequest::Pending() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending;
}

QString CRecordRequest::Path() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending ? m_path : QString();
}

bool CRecordRequest::Peek(QString* path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pending) return false;
    *path = m_path;
    return true;
}

// ---- DisplayContext --------------------------------------------------------

void DisplayContext::Wake() {
    { std::lock_guard<std::mutex> lock(handoffMutex); }
    handoffCv.notify_all();
}

// ---- live acquisition threads ----------------------------------------------

namespace {

std::mutex g_liveMutex;
std::condition_variable g_liveCv;
int g_liveThreads = 0;

struct LiveThreadGuard {
    LiveThreadGuard() {
        std::lock_guard<std::mutex> lock(g_liveMutex);
        ++g_liveThreads;
    }
    ~LiveThreadGuard() {
        {
            std::lock_guard<std::mutex> lock(g_liveMutex);
            --g_liveThreads;
        }
        g_liveCv.notify_all();
    }
};

}  // namespace

int LiveAcquisitionThreads() {
    std::lock_guard<std::mutex> lock(g_liveMutex);
    return g_liveThreads;
}

bool WaitForAcquisitionThreads(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(g_liveMutex);
    return g_liveCv.wait_for(lock, timeout, [] { return g_liveThreads == 0; });
}

// ---- AcquisitionThreadProc -------------------------------------------------

double ReadTimeoutForLibrary(double readTimeout) {
    // The parameter dialog promises that 0 or less waits without limit; the
    // library answers such a time-out at once, so a very long one stands in.
    // Text that reads as no number (NaN) is treated the same way.
    return readTimeout > 0.0 ? readTimeout : kUnlimitedReadTimeout;
}

void AcquisitionThreadProc(std::shared_ptr<AcquisitionContext> ctx) {
    LiveThreadGuard live;
    const DQ4410Api& lib = Lib();
    const RunParameters& run = ctx->run;
    const AcquisitionSettings& s = run.settings;
    CWindowLink& link = *ctx->notifyWindow;

    const auto t0 = std::chrono::steady_clock::now();
    link.PostProgress(1);
    ctx->saving = 0;

    QString path;
    const bool record = ctx->fileName && ctx->fileName->Peek(&path);
    datfile::Writer file;

    // Step 6 of every path: file closed, acquisition stopped on the card, and
    // after an error the setup bar told to return to idle.
    auto finish = [&](bool errorEnd) {
        file.Close();
        lib.AI_Stop(run.device);  // its answer does not matter here
        if (errorEnd) link.PostAcqEnded();
    };
    // A library failure is reported only while the run is wanted; once a
    // stop was requested, a read cut short by it is the normal end.
    auto libraryFailure = [&](int32_t code) {
        if (ctx->running.load() == 0) {
            finish(false);
            return;
        }
        ctx->lastLibraryError = code;
        CheckLibraryResult(code);
        finish(true);
    };
    // After a call that starts or sets up the run: whether the run goes on (the
    // call worked and no stop came meanwhile); otherwise it has been ended.
    auto goesOn = [&](int32_t code) {
        if (code < 0) {
            libraryFailure(code);
            return false;
        }
        if (ctx->running.load() == 0) {
            finish(false);
            return false;
        }
        return true;
    };
    // A write that fails mid-run ends the run in order: file closed,
    // acquisition stopped, window back to idle, then the message.
    auto writeFailure = [&] {
        ctx->writeFailed = true;
        // The writer cut the file back to its last whole scan: that is what
        // the recording now holds.
        if (record) ctx->bytesRecorded = file.bytes();
        const bool wanted = ctx->running.load() != 0;
        finish(wanted);
        if (wanted) link.PostToSetup([] { AfxMessageBox(QString::fromUtf8(kMsgWriteRecordFailed)); });
    };

    // The card's configuration for this run: channels and range, clock and
    // buffer (the stored points + 10), and the trigger when one is set.
    int32_t rc = lib.AI_InitChan(run.device, s.FirstCh, s.LastCh, static_cast<unsigned>(s.Range),
                                 static_cast<unsigned>(s.Terminal));
    if (rc >= 0)
        rc = lib.AI_CfgTiming(run.device, static_cast<unsigned>(s.ClockSource), static_cast<double>(s.Rate),
                              static_cast<unsigned>(s.SampleMode), s.PerChSample + 10);
    if (rc >= 0 && s.IsTrigEx != 0) {
        if (s.TrigMode == 1)
            rc = lib.AI_CfgDigEdgeTrig(run.device, static_cast<unsigned>(s.TrigSource),
                                       static_cast<unsigned>(s.TrigEdge), 0);
        else if (s.TrigMode == 2)
            rc = lib.AI_CfgDigAreaTrig(run.device, static_cast<unsigned>(s.TrigAreaSrc),
                                       static_cast<unsigned>(s.TrigLevel));
    }
    if (!goesOn(rc)) return;

    if (record) {
        if (!file.Create(QFile::encodeName(path).toStdString())) {
            link.PostToSetup([] { AfxMessageBox(QString::fromUtf8(kMsgCreateRecordFailed)); });
            finish(false);
            return;
        }
        if (!file.WriteHeader(RecordHeader(s.FirstCh, s.LastCh, static_cast<uint32_t>(s.Range), s.Rate))) {
            writeFailure();
            return;
        }
        ctx->saving = 1;
        ctx->fileName->Clear();
        ctx->bytesRecorded = kRecordHeaderLength;
    }

    uint32_t k = SampleRing::kSlotCount - 1;  // the first block goes to slot 0
    uint64_t scansKept = 0;                   // scans of this run handed out (and recorded when recording)
    rc = lib.AI_Start(run.device);
    if (!goesOn(rc)) return;
    const uint32_t fillMode = static_cast<uint32_t>(ctx->saving.load());
    const double readTimeout = ReadTimeoutForLibrary(s.ReadTimeout);
    for (;;) {
        uint32_t delivered = 0;
        // The next slot that the window is not reading.
        k = g_slotClaims.BeginWrite(k);
        uint32_t* slot = g_SampleRing.Slot(k);
        rc = lib.AI_Read(run.device, ctx->samplesPerChannel, &delivered, slot, ctx->blockSamples, fillMode,
                         readTimeout);
        if (delivered > ctx->samplesPerChannel) delivered = ctx->samplesPerChannel;
        if (rc == DQ4410_ERR_AI_OVERFLOW && s.GoOnAfterGap != 0 && ctx->running.load() != 0) {
            // Samples were lost. The scans handed out come from before the
            // loss and are kept; the run starts again on the card, and the
            // gap between is marked where the user sees it.
            g_slotClaims.EndWrite();
            if (record && !file.AppendScans(slot, delivered)) {
                writeFailure();
                return;
            }
            scansKept += delivered;
            ctx->scansRead.fetch_add(delivered);
            if (record) ctx->bytesRecorded.fetch_add(uint64_t(ctx->channelCount) * delivered * 4);
            const uint32_t gaps = ctx->gaps.fetch_add(1) + 1;
            const QString reason = LibraryErrorText(rc);
            const bool unmarked = record && !MarkRecordingGap(path, scansKept, reason);
            QString text =
                QString::fromUtf8(kMsgGapMarked).arg(gaps).arg(qulonglong(scansKept)).arg(reason);
            if (unmarked) text += QString::fromUtf8(kMsgGapFileFailed).arg(RecordGapsPath(path));
            link.PostToSetup([text] {
                CMorvikApp* app = AfxGetApp();
                if (app && app->GetMainFrame()) app->GetMainFrame()->ShowRunMessage(text);
            });
            lib.AI_Stop(run.device);
            if (!goesOn(lib.AI_Start(run.device))) return;
            continue;
        }
        if (rc < 0) {
            g_slotClaims.EndWrite();
            // Lost samples end the run here, but they were lost all the
            // same: the status line counts them. The scans handed out come
            // from before the gap: the recording keeps them and ends there.
            if (rc == DQ4410_ERR_AI_OVERFLOW) {
                ctx->gaps.fetch_add(1);
                if (record && ctx->running.load() != 0 && delivered != 0) {
                    if (!file.AppendScans(slot, delivered)) {
                        writeFailure();
                        return;
                    }
                    ctx->scansRead.fetch_add(delivered);
                    ctx->bytesRecorded.fetch_add(uint64_t(ctx->channelCount) * delivered * 4);
                }
            }
            libraryFailure(rc);
            return;
        }
        if (ctx->running.load() == 0) {
            g_slotClaims.EndWrite();
            finish(false);  // this block is neither recorded nor shown
            return;
        }
        g_slotClaims.Publish(k);
        ctx->blocksRead.fetch_add(1);
        scansKept += delivered;
        ctx->scansRead.fetch_add(delivered);
        if (record) {
            if (!file.AppendScans(slot, delivered)) {
                writeFailure();
                return;
            }
            ctx->bytesRecorded.fetch_add(uint64_t(ctx->channelCount) * delivered * 4);
            if (s.SampleMode == 0) {
                ctx->dataEvent->Set();
                finish(false);
                return;
            }
            // The display is fed only after the first 5 s of a recording.
            if (std::chrono::steady_clock::now() - t0 > 5000ms) ctx->dataEvent->Set();
        } else {
            ctx->dataEvent->Set();
            if (s.SampleMode == 0) {
                finish(false);
                return;
            }
        }
        link.PostProgress(0);
        if (ctx->running.load() == 0) {
            finish(false);
            return;
        }
    }
}

// ---- DisplayThreadProc -----------------------------------------------------

void DisplayThreadProc(std::shared_ptr<DisplayContext> ctx) {
    while (ctx->running.load() != 0) {
        if (!ctx->dataEvent->Wait(100ms)) continue;
        // Hand the block to the window thread and wait until it is shown, or
        // until a stop releases the wait.
        {
            std::unique_lock<std::mutex> lock(ctx->handoffMutex);
            ctx->handoffDone = false;
        }
        const bool posted = ctx->link->PostDataReady([ctx] {
            {
                std::lock_guard<std::mutex> lock(ctx->handoffMutex);
                ctx->handoffDone = true;
            }
            ctx->handoffCv.notify_all();
        });
        std::unique_lock<std::mutex> lock(ctx->handoffMutex);
        if (posted) ctx->handoffCv.wait(lock, [&] { return ctx->handoffDone || ctx->running.load() == 0; });
        // At most about ten pictures a second.
        ctx->handoffCv.wait_for(lock, 100ms, [&] { return ctx->running.load() == 0; });
        if (ctx->sampleMode == 0) break;
    }
    if (ctx->sampleMode == 0) ctx->link->PostAcqEnded();
}

}  // namespace morvik
