#include "panels/card_worker.h"

#include <QMetaObject>

namespace morvik {

CCardWorker::CCardWorker() : m_thread([this] { Run(); }) {}

CCardWorker::~CCardWorker() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
        m_bDeliver = false;
    }
    m_cv.notify_all();
    m_thread.join();
}

void CCardWorker::Post(QObject* receiver, std::function<void()> call, std::function<void()> answer) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(Job{receiver, std::move(call), std::move(answer)});
    }
    m_cv.notify_all();
}

bool CCardWorker::Idle() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs.empty() && !m_bBusy;
}

void CCardWorker::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_bStop || !m_jobs.empty(); });
        if (m_jobs.empty()) return;  // stopping and nothing left to do
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_bBusy = true;
        lock.unlock();
        job.call();
        lock.lock();
        // The receiver outlives the worker (the worker is its member), so
        // posting to it is safe while answers are still wanted; a posted
        // answer that finds it destroyed is discarded by Qt.
        if (m_bDeliver && job.answer && job.receiver != nullptr)
            QMetaObject::invokeMethod(job.receiver, std::move(job.answer), Qt::QueuedConnection);
        m_bBusy = false;
    }
}

}  // namespace morvik
