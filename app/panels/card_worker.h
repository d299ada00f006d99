// The thread on which a panel talks to the card. A card that does not answer
// (a stalled pipe, a card that went away) then holds up this thread only,
// never the window thread: the panel hands each call over and gets the
// answer back as a queued call on the window thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <QObject>

namespace morvik {

class CCardWorker {
public:
    CCardWorker();
    // Runs what is still queued (each call is bounded by the library's own
    // time-outs), then joins the thread. Answers are no longer delivered.
    ~CCardWorker();
    CCardWorker(const CCardWorker&) = delete;
    CCardWorker& operator=(const CCardWorker&) = delete;

    // Queues `call` for the worker thread; calls run one after the other in
    // the order given. When `call` returns, `answer` (if any) is posted to
    // `receiver`'s thread; it is dropped if the receiver is gone by then.
    void Post(QObject* receiver, std::function<void()> call, std::function<void()> answer = {});
    // Nothing queued and nothing running.
    bool Idle() const;

private:
    struct Job {
        QObject* receiver;
        std::function<void()> call;
        std::function<void()> answer;
    };
    void Run();

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Job> m_jobs;
    bool m_bStop = false;
    bool m_bBusy = false;
    bool m_bDeliver = true;
    std::thread m_thread;
};

// The value for a call waiting on the worker. A value offered while the call
// is still queued replaces the one it will use, so a card that is slow to
// answer gets one call with the newest value instead of a backlog of them.
// Offered on the window thread, taken on the worker; both under the mutex.
template <class T>
class CPendingValue {
public:
    // Keeps `value`; true when no call is queued for it yet: the caller then
    // posts one, which takes the value when it runs.
    bool Offer(const T& value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_value = value;
        if (m_bQueued) return false;
        m_bQueued = true;
        return true;
    }
    // The newest value, for the queued call; the next Offer queues again.
    T Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bQueued = false;
        return m_value;
    }

private:
    std::mutex m_mutex;
    T m_value{};
    bool m_bQueued = false;
};

}  // namespace morvik
