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

namespace {

// One run of the acquisition thread, in its steps: set up the card, open the
// recording, start, then read block after block until the run ends; every
// way out goes through Finish. Lives on the acquisition thread only; what
// it shares goes through m_ctx.
class AcquisitionRun {
public:
    explicit AcquisitionRun(const std::shared_ptr<AcquisitionContext>& ctx)
        : m_ctx(ctx), m_lib(Lib()), m_run(m_ctx->run), m_s(m_run.settings), m_link(*m_ctx->notifyWindow),
          m_t0(std::chrono::steady_clock::now()) {}

    void Run() {
        m_link.PostProgress(1);
        m_ctx->saving = 0;
        m_record = m_ctx->fileName && m_ctx->fileName->Peek(&m_path);
        if (!GoesOn(ConfigureCard())) return;
        if (m_record && !OpenRecording()) return;
        if (!GoesOn(m_lib.AI_Start(m_run.device))) return;
        ReadBlocks();
    }

private:
    // The end of every path: file closed, acquisition stopped on the card,
    // and after an error the setup bar told to return to idle.
    void Finish(bool errorEnd) {
        m_file.Close();
        m_lib.AI_Stop(m_run.device);  // its answer does not matter here
        if (errorEnd) m_link.PostAcqEnded();
    }

    bool Wanted() const { return m_ctx->running.load() != 0; }

    // A library failure is reported only while the run is wanted; once a
    // stop was requested, a read cut short by it is the normal end.
    void LibraryFailure(int32_t code) {
        if (!Wanted()) {
            Finish(false);
            return;
        }
        m_ctx->lastLibraryError = code;
        CheckLibraryResult(code);
        Finish(true);
    }

    // After a call that starts or sets up the run: whether the run goes on (the
    // call worked and no stop came meanwhile); otherwise it has been ended.
    bool GoesOn(int32_t code) {
        if (code < 0) {
            LibraryFailure(code);
            return false;
        }
        if (!Wanted()) {
            Finish(false);
            return false;
        }
        return true;
    }

    // A write that fails mid-run ends the run in order: file closed,
    // acquisition stopped, window back to idle, then the message.
    void WriteFailure() {
        m_ctx->writeFailed = true;
        // The writer cut the file back to its last whole scan: that is what
        // the recording now holds.
        if (m_record) m_ctx->bytesRecorded = m_file.bytes();
        const bool wanted = Wanted();
        Finish(wanted);
        if (wanted) m_link.PostToSetup([] { AfxMessageBox(QString::fromUtf8(kMsgWriteRecordFailed)); });
    }

    // Appends scans to the recording; false (and the run ended) when the
    // write failed.
    bool Append(const uint32_t* slot, uint32_t scans) {
        if (m_file.AppendScans(slot, scans)) return true;
        WriteFailure();
        return false;
    }

    void CountRecorded(uint32_t scans) {
        m_ctx->bytesRecorded.fetch_add(uint64_t(m_ctx->channelCount) * scans * 4);
    }

    // The card's configuration for this run: channels and range, clock and
    // buffer (the stored points + 10), and the trigger when one is set.
    int32_t ConfigureCard() {
        const AcquisitionSettings& s = m_s;
        int32_t rc = m_lib.AI_InitChan(m_run.device, s.FirstCh, s.LastCh, static_cast<unsigned>(s.Range),
                                       static_cast<unsigned>(s.Terminal));
        if (rc >= 0)
            rc = m_lib.AI_CfgTiming(m_run.device, static_cast<unsigned>(s.ClockSource),
                                    static_cast<double>(s.Rate), static_cast<unsigned>(s.SampleMode),
                                    s.PerChSample + 10);
        if (rc >= 0 && s.IsTrigEx != 0) {
            if (s.TrigMode == 1)
                rc = m_lib.AI_CfgDigEdgeTrig(m_run.device, static_cast<unsigned>(s.TrigSource),
                                             static_cast<unsigned>(s.TrigEdge), 0);
            else if (s.TrigMode == 2)
                rc = m_lib.AI_CfgDigAreaTrig(m_run.device, static_cast<unsigned>(s.TrigAreaSrc),
                                             static_cast<unsigned>(s.TrigLevel));
        }
        return rc;
    }

    // The recording file with its header; false when the run has ended.
    bool OpenRecording() {
        if (!m_file.Create(QFile::encodeName(m_path).toStdString())) {
            m_link.PostToSetup([] { AfxMessageBox(QString::fromUtf8(kMsgCreateRecordFailed)); });
            Finish(false);
            return false;
        }
        if (!m_file.WriteHeader(RecordHeader(m_s.FirstCh, m_s.LastCh, static_cast<uint32_t>(m_s.Range),
                                             m_s.Rate))) {
            WriteFailure();
            return false;
        }
        m_ctx->saving = 1;
        m_ctx->fileName->Clear();
        m_ctx->bytesRecorded = kRecordHeaderLength;
        return true;
    }

    void ReadBlocks() {
        uint32_t k = SampleRing::kSlotCount - 1;  // the first block goes to slot 0
        const uint32_t fillMode = static_cast<uint32_t>(m_ctx->saving.load());
        const double readTimeout = ReadTimeoutForLibrary(m_s.ReadTimeout);
        for (;;) {
            uint32_t delivered = 0;
            // The next slot that the window is not reading.
            k = g_slotClaims.BeginWrite(k);
            uint32_t* slot = g_SampleRing.Slot(k);
            const int32_t rc = m_lib.AI_Read(m_run.device, m_ctx->samplesPerChannel, &delivered, slot,
                                             m_ctx->blockSamples, fillMode, readTimeout);
            if (delivered > m_ctx->samplesPerChannel) delivered = m_ctx->samplesPerChannel;
            if (rc == DQ4410_ERR_AI_OVERFLOW && m_s.GoOnAfterGap != 0 && Wanted()) {
                if (!GoOnAfterGap(rc, slot, delivered)) return;
                continue;
            }
            if (rc < 0) {
                EndOnReadError(rc, slot, delivered);
                return;
            }
            if (!Wanted()) {
                g_slotClaims.EndWrite();
                Finish(false);  // this block is neither recorded nor shown
                return;
            }
            if (!HandOut(k, slot, delivered)) return;
        }
    }

    // Samples were lost. The scans handed out come from before the loss and
    // are kept; the run starts again on the card, and the gap between is
    // marked where the user sees it. False when the run has ended.
    bool GoOnAfterGap(int32_t rc, const uint32_t* slot, uint32_t delivered) {
        g_slotClaims.EndWrite();
        if (m_record && !Append(slot, delivered)) return false;
        m_scansKept += delivered;
        m_ctx->scansRead.fetch_add(delivered);
        if (m_record) CountRecorded(delivered);
        const uint32_t gaps = m_ctx->gaps.fetch_add(1) + 1;
        const QString reason = LibraryErrorText(rc);
        const bool unmarked = m_record && !MarkRecordingGap(m_path, m_scansKept, reason);
        QString text = QString::fromUtf8(kMsgGapMarked).arg(gaps).arg(qulonglong(m_scansKept)).arg(reason);
        if (unmarked) text += QString::fromUtf8(kMsgGapFileFailed).arg(RecordGapsPath(m_path));
        m_link.PostToSetup([text] {
            CMorvikApp* app = AfxGetApp();
            if (app && app->GetMainFrame()) app->GetMainFrame()->ShowRunMessage(text);
        });
        m_lib.AI_Stop(m_run.device);
        return GoesOn(m_lib.AI_Start(m_run.device));
    }

    // A read that failed ends the run. Lost samples end it here, but they
    // were lost all the same: the status line counts them. The scans handed
    // out come from before the gap: the recording keeps them and ends there.
    void EndOnReadError(int32_t rc, const uint32_t* slot, uint32_t delivered) {
        g_slotClaims.EndWrite();
        if (rc == DQ4410_ERR_AI_OVERFLOW) {
            m_ctx->gaps.fetch_add(1);
            if (m_record && Wanted() && delivered != 0) {
                if (!Append(slot, delivered)) return;
                m_ctx->scansRead.fetch_add(delivered);
                CountRecorded(delivered);
            }
        }
        LibraryFailure(rc);
    }

    // A block read while the run is wanted: shown, recorded when recording.
    // False when the run has ended (a single run after its block, a write
    // failure, a stop).
    bool HandOut(uint32_t k, const uint32_t* slot, uint32_t delivered) {
        g_slotClaims.Publish(k);
        m_ctx->blocksRead.fetch_add(1);
        m_scansKept += delivered;
        m_ctx->scansRead.fetch_add(delivered);
        if (m_record) {
            if (!Append(slot, delivered)) return false;
            CountRecorded(delivered);
            if (m_s.SampleMode == 0) {
                m_ctx->dataEvent->Set();
                Finish(false);
                return false;
            }
            // The display is fed only after the first 5 s of a recording.
            if (std::chrono::steady_clock::now() - m_t0 > 5000ms) m_ctx->dataEvent->Set();
        } else {
            m_ctx->dataEvent->Set();
            if (m_s.SampleMode == 0) {
                Finish(false);
                return false;
            }
        }
        m_link.PostProgress(0);
        if (!Wanted()) {
            Finish(false);
            return false;
        }
        return true;
    }

    const std::shared_ptr<AcquisitionContext> m_ctx;
    const DQ4410Api& m_lib;
    const RunParameters& m_run;
    const AcquisitionSettings& m_s;
    CWindowLink& m_link;
    const std::chrono::steady_clock::time_point m_t0;
    QString m_path;
    bool m_record = false;
    datfile::Writer m_file;
    uint64_t m_scansKept = 0;  // scans of this run handed out (and recorded when recording)
};

}  // namespace

void AcquisitionThreadProc(std::shared_ptr<AcquisitionContext> ctx) {
    LiveThreadGuard live;
    AcquisitionRun(ctx).Run();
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
