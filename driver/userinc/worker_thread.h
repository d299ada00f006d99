// CWorkerThread: a thread that raises a flag as its body returns, so that its
// owner can wait for its end with a limit before joining it, or leave one that
// does not end in time to finish alone. Header-only: the library's engines
// and Morvik's acquisition threads hold their threads the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace dq4410 {

class CWorkerThread {
public:
    // Starts body on a new thread at once. Throws std::system_error when no
    // thread can be made (nothing runs then).
    template <class F>
    explicit CWorkerThread(F&& body) : m_end(std::make_shared<EndFlag>()) {
        m_thread = std::thread([end = m_end, body = std::forward<F>(body)]() mutable {
            body();
            end->Raise();
        });
    }
    // Joins a thread that was neither joined nor detached.
    ~CWorkerThread() {
        if (m_thread.joinable()) m_thread.join();
    }
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    // True once the body has returned; waits up to ms milliseconds for that
    // (negative: without limit).
    bool WaitEnded(int64_t ms) { return m_end->Wait(ms); }
    bool Ended() { return m_end->Wait(0); }

    // Waits for the end; only its owner calls it, once.
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Lets the thread finish alone: it holds the flag itself, and whatever
    // else it touches it must own or share.
    void Detach() {
        if (m_thread.joinable()) m_thread.detach();
    }

private:
    // Shared with the thread, which may outlive its holder after Detach.
    struct EndFlag {
        std::mutex mutex;
        std::condition_variable cv;
        bool ended = false;  // guarded by mutex; raised once, by the thread

        void Raise() {
            {
                std::lock_guard<std::mutex> g(mutex);
                ended = true;
            }
            cv.notify_all();
        }
        bool Wait(int64_t ms) {
            std::unique_lock<std::mutex> g(mutex);
            if (ms < 0) {
                cv.wait(g, [this] { return ended; });
                return true;
            }
            return cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return ended; });
        }
    };

    std::shared_ptr<EndFlag> m_end;
    std::thread m_thread;  // the owner's: joined or detached only by it
};

}  // namespace dq4410
