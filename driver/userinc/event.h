// CEvent: an event in the manner of the system's, for threads of one process.
// Auto-reset by default (a successful wait clears it, so one Set releases one
// waiter, or the next one to wait) or manual-reset (stays set until Reset).
// Not signalled at construction unless asked. Header-only: the library's
// engines and Morvik's acquisition threads use the same one.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace dq4410 {

// A wait's limit in milliseconds; kWaitInfinite waits without one.
inline constexpr int64_t kWaitInfinite = -1;

// A time-out in milliseconds as the waits take it: negative waits without
// limit, otherwise truncated to whole milliseconds; NaN only polls. Callers
// that count in seconds pass seconds x 1000.
inline int64_t WaitMilliseconds(double ms) {
    if (std::isnan(ms)) return 0;
    if (ms < 0) return kWaitInfinite;
    // Beyond about 30 years is as good as forever and keeps chrono in range.
    if (ms >= 1e12) return static_cast<int64_t>(1e12);
    return static_cast<int64_t>(ms);
}

class CEvent {
public:
    explicit CEvent(bool manualReset = false, bool signalled = false)
        : m_bManualReset(manualReset), m_bSignalled(signalled) {}
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set() {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_bSignalled = true;
        }
        m_cv.notify_all();
    }

    void Reset() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_bSignalled = false;
    }

    bool IsSet() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_bSignalled;
    }

    // Waits up to ms milliseconds (kWaitInfinite: without limit; 0 only
    // polls). True when the event was signalled; an auto-reset event is then
    // cleared again.
    bool Wait(int64_t ms) {
        return WaitUnless(ms, [] { return false; }) == WaitResult::Signalled;
    }
    bool Wait(std::chrono::milliseconds timeout) { return Wait(int64_t(timeout.count())); }

    enum class WaitResult { Signalled, TimedOut, Interrupted };
    // As Wait, but also ends, unsignalled, once interrupted() holds. The
    // predicate is looked at under the event's lock, so a Wake that follows
    // the change it reports is never missed.
    template <class Pred>
    WaitResult WaitUnless(int64_t ms, Pred interrupted) {
        std::unique_lock<std::mutex> g(m_mutex);
        auto ready = [&] { return m_bSignalled || interrupted(); };
        if (ms < 0) {
            m_cv.wait(g, ready);
        } else if (!m_cv.wait_for(g, std::chrono::milliseconds(ms), ready)) {
            return WaitResult::TimedOut;
        }
        if (!m_bSignalled) return WaitResult::Interrupted;
        if (!m_bManualReset) m_bSignalled = false;
        return WaitResult::Signalled;
    }

    // Makes every waiter look at its interruption again; signals nothing.
    void Wake() {
        { std::lock_guard<std::mutex> g(m_mutex); }
        m_cv.notify_all();
    }

private:
    const bool m_bManualReset;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bSignalled;  // guarded by m_mutex
};

}  // namespace dq4410
