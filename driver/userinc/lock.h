// CLock: one critical section. Created with new and held through shared_ptr.
#pragma once

#include <memory>
#include <mutex>

namespace dq4410 {

class CLock {
public:
    CLock() = default;
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;
    virtual ~CLock() = default;

    void Lock() { m_cs.lock(); }
    void Unlock() { m_cs.unlock(); }

    // Locks on construction, unlocks on destruction.
    class Holder {
    public:
        explicit Holder(CLock& lock) : m_lock(lock) { m_lock.Lock(); }
        explicit Holder(const std::shared_ptr<CLock>& lock) : Holder(*lock) {}
        ~Holder() { m_lock.Unlock(); }
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

    private:
        CLock& m_lock;
    };

private:
    std::mutex m_cs;
};

}  // namespace dq4410
