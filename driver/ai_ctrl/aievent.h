// CAutoEvent: the engines' internal event. Auto-reset: one Set releases one
// waiter (or the next one to wait); not signalled at construction.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace dq4410 {

class CAutoEvent {
public:
    CAutoEvent() = default;
    CAutoEvent(const CAutoEvent&) = delete;
    CAutoEvent& operator=(const CAutoEvent&) = delete;

    void Set() {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_bSignalled = true;
        }
        m_cv.notify_one();
    }

    void Reset() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_bSignalled = false;
    }

    // Waits up to ms milliseconds; a negative ms waits without limit, 0 only
    // polls. True when the event was signalled (and is now reset).
    bool Wait(int64_t ms) {
        std::unique_lock<std::mutex> g(m_mutex);
        if (ms < 0) {
            m_cv.wait(g, [this] { return m_bSignalled; });
        } else if (!m_cv.wait_for(g, std::chrono::milliseconds(ms),
                                  [this] { return m_bSignalled; })) {
            return false;
        }
        m_bSignalled = false;
        return true;
    }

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
        m_bSignalled = false;
        return WaitResult::Signalled;
    }

    // Makes every waiter look at its interruption again; signals nothing.
    void Wake() {
        { std::lock_guard<std::mutex> g(m_mutex); }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bSignalled = false;
};

// A time-out in seconds as the wait calls take it: negative waits without
// limit (-1), otherwise seconds x 1000 truncated to milliseconds. NaN polls.
inline int64_t TimeoutToMilliseconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    if (seconds < 0) return -1;
    const double ms = seconds * 1000.0;
    // Beyond about 30 years is as good as forever and keeps chrono in range.
    if (ms >= 1e12) return static_cast<int64_t>(1e12);
    return static_cast<int64_t>(ms);
}

}  // namespace dq4410
