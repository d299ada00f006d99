// The min/max summary of a recording (display/minmax_index.h), made once per
// recording and kept in the user's cache folder, so that a replay window
// shows any zoom of a recording of gigabytes at once: a second window on the
// same file, or the next start, loads it instead of reading the recording
// again. A summary is used only while the recording is unchanged (its size,
// modification time, inode and header are kept in the summary); otherwise it
// is made anew. Large recordings are summarised on a thread of their own
// while the window is already shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <QString>

#include "dat_header.h"
#include "display/minmax_index.h"

namespace morvik {

// What identifies the recording a summary was made from.
struct RecordingStamp {
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    bool valid = false;

    // The file as it is now (valid false when it cannot be looked at).
    static RecordingStamp Of(const QString& path);
    friend bool operator==(const RecordingStamp&, const RecordingStamp&) = default;
};

// Where summaries are kept: $XDG_CACHE_HOME/morvik/minmax (~/.cache when
// unset), or the folder set here (tests and benchmarks).
QString SummaryFolder();
void SetSummaryFolder(const QString& folder);
// The summary file of a recording: its absolute path's SHA-1 in hex, ".mmx".
QString SummaryPath(const QString& recording);

// Loads the summary of `recording` if it was made from the file as `stamp`
// and `header` describe it. False when there is none or it does not match.
bool LoadSummary(const QString& recording, const RecordingStamp& stamp, const datfile::Header& header,
                 CMinMaxIndex& out);
// Keeps a summary for the next time (written whole or not at all); false
// when the cache folder cannot be written.
bool SaveSummary(const QString& recording, const RecordingStamp& stamp, const datfile::Header& header,
                 const CMinMaxIndex& index);

// Recordings up to this many bytes are summarised at once, on the window's
// thread (some tens of milliseconds), and not kept; larger ones in the
// background, and kept in the cache folder.
inline constexpr std::uint64_t kSummaryAtOnceBytes = std::uint64_t(64) << 20;

// Reads `scans` whole scans of a recording from the start and summarises
// them; `progress` (0..1) and `cancel` are shared with another thread.
// False when the file could not be read to the end or the run was cancelled.
bool BuildSummary(const QString& recording, const datfile::Header& header, std::uint64_t scans,
                  CMinMaxIndex& out, std::atomic<double>* progress = nullptr,
                  const std::atomic<bool>* cancel = nullptr);

// A summary made on its own thread; the window polls Done() and then takes
// it. Destroying it cancels the build and waits for the thread.
class CSummaryBuild {
public:
    CSummaryBuild(const QString& recording, const datfile::Header& header, std::uint64_t scans,
                  const RecordingStamp& stamp);
    ~CSummaryBuild();
    CSummaryBuild(const CSummaryBuild&) = delete;
    CSummaryBuild& operator=(const CSummaryBuild&) = delete;

    double Progress() const { return m_progress.load(); }
    bool Done() const { return m_done.load(std::memory_order_acquire); }
    bool Succeeded() const { return Done() && m_ok; }
    // The summary, once Done() (saved to the cache by the thread already).
    CMinMaxIndex Take();

private:
    std::atomic<double> m_progress{0.0};
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_done{false};
    bool m_ok = false;
    CMinMaxIndex m_index;
    std::thread m_thread;
};

}  // namespace morvik
