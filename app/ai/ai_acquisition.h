// The two threads of a running acquisition and what they share with the
// window: the contexts, the data event, the guarded links back to windows.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ai/acquisition_settings.h"
#include "dq4410.h"
#include "userinc/event.h"
#include "userinc/worker_thread.h"

namespace morvik {

class CAISetupFormView;
class CAIDigitWaveView;

// The data event: the library's own event, auto-reset as made by default
// (one Set releases one Wait).
using CAutoEvent = dq4410::CEvent;

// An OS thread as the window holds it. A thread that does not end within a
// wait is detached; it owns shared references to all it still touches.
// Written and read by the window thread only.
class CThreadHandle {
public:
    CThreadHandle() = default;
    ~CThreadHandle();
    CThreadHandle(const CThreadHandle&) = delete;
    CThreadHandle& operator=(const CThreadHandle&) = delete;

    // Starts `body`; false when the thread could not be created.
    bool Start(std::function<void()> body);
    bool Valid() const { return m_thread != nullptr; }
    // True once the thread's body has returned (at once when none exists).
    bool WaitFor(std::chrono::milliseconds timeout);
    // Joins an ended thread, detaches one that still runs; then Valid() is false.
    void Release();

private:
    std::unique_ptr<dq4410::CWorkerThread> m_thread;
};

// Pointers from the threads back to the window. The frame fills them while
// it lives and clears them before its views go, so a thread that outlived
// its wait never reaches a destroyed window: it posts through here or not at all.
class CWindowLink {
public:
    void Attach(CAISetupFormView* setup, CAIDigitWaveView* view, QObject* progressTarget,
                std::function<void(int)> progress);
    void Detach();

    // Posts WM_ACQ_ENDED to the setup bar.
    bool PostAcqEnded();
    // Runs `fn` on the window thread (as a posted message to the setup bar).
    bool PostToSetup(std::function<void()> fn);
    // Posts WM_DATA_READY to the display view; `handled` runs after it.
    // False, and nothing posted, while an earlier hand-off still waits in
    // the window thread's queue: at most one block is ever queued.
    bool PostDataReady(std::function<void()> handled);
    // WM_ACQ_PROGRESS to the main frame. A restart (1) always goes; an
    // advance (0) is dropped while one is still queued or when the last one
    // went less than kProgressInterval ago, so small blocks cannot flood the
    // window thread.
    void PostProgress(int wParam);
    static constexpr std::chrono::milliseconds kProgressInterval{40};

    // Messages posted and not yet handled (for tests).
    int PendingProgress() const { return m_progressPending->load(); }
    bool DataReadyPending() const { return m_dataReadyPending->load(); }

private:
    std::mutex m_mutex;
    // Shared with the queued calls, which may run after the link is detached.
    std::shared_ptr<std::atomic<int>> m_progressPending = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> m_dataReadyPending = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point m_lastProgress{};
    CAISetupFormView* m_setup = nullptr;
    CAIDigitWaveView* m_view = nullptr;
    QObject* m_progressTarget = nullptr;
    std::function<void(int)> m_progress;
};

// What one run needs from the library, the card and the settings, taken
// when the run starts: the threads never read the shared settings record.
struct RunParameters {
    HANDLE device = DQ4410_INVALID_HANDLE;
    AcquisitionSettings settings;
};

// The pending recording path ("存盘"): set by the window, taken by the
// acquisition thread when it opens the file.
class CRecordRequest {
public:
    void Set(const QString& path);
    void Clear();
    bool Pending() const;
    QString Path() const;
    // The thread's step: returns the path and leaves it pending (the thread
    // clears it only once the file is open).
    bool Peek(QString* path) const;

private:
    mutable std::mutex m_mutex;
    QString m_path;
    bool m_pending = false;
};

// Filled by the window thread before the acquisition thread starts; after
// that only the atomics change (running by the window thread, the others by
// the acquisition thread), and the shared pieces guard themselves.
struct AcquisitionContext {
    std::atomic<int32_t> running{0};
    std::shared_ptr<CAutoEvent> dataEvent;
    uint32_t blockSamples = 0;
    uint32_t samplesPerChannel = 0;
    uint32_t channelCount = 0;
    std::atomic<int32_t> saving{0};
    std::shared_ptr<CRecordRequest> fileName;
    std::shared_ptr<CWindowLink> notifyWindow;
    RunParameters run;
    // Failures seen by the thread, for the window and tests.
    std::atomic<int32_t> lastLibraryError{0};
    std::atomic<bool> writeFailed{false};
    std::atomic<uint32_t> blocksRead{0};
    // Places where the library reported lost samples and the run went on.
    std::atomic<uint32_t> gaps{0};
    // For the run's status line: scans read so far and the size of the
    // recording file (0 while nothing is recorded).
    std::atomic<uint64_t> scansRead{0};
    std::atomic<uint64_t> bytesRecorded{0};
};

// Filled by the window thread before the display thread starts; then only
// running (window thread) and the hand-off change.
struct DisplayContext {
    std::atomic<int32_t> running{0};
    std::shared_ptr<CAutoEvent> dataEvent;
    std::shared_ptr<CWindowLink> link;  // displayView and setupView
    int32_t sampleMode = 1;
    // Hand-off of one block to the window thread, guarded by handoffMutex.
    std::mutex handoffMutex;
    std::condition_variable handoffCv;
    bool handoffDone = false;
    // Wakes the thread out of a hand-off or pause once running is cleared.
    void Wake();
};

// The time-out handed to each read of a run: the stored one, or, for a
// stored value of 0 or less, kUnlimitedReadTimeout (about four months, far
// beyond any run: in effect a wait without limit).
inline constexpr double kUnlimitedReadTimeout = 1.0e7;
double ReadTimeoutForLibrary(double readTimeout);

void AcquisitionThreadProc(std::shared_ptr<AcquisitionContext> ctx);
void DisplayThreadProc(std::shared_ptr<DisplayContext> ctx);

// Acquisition threads alive in this process, detached ones included.
int LiveAcquisitionThreads();
// Waits up to `timeout` for every acquisition thread to end (used before the
// card is closed at exit). True when none is left.
bool WaitForAcquisitionThreads(std::chrono::milliseconds timeout);

}  // namespace morvik
