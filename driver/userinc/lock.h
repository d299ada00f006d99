// CLock: one critical section. Created with new and held through shared_ptr.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace dq4410 {

class CLock {
public:
    CLock() = default;
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;
    virtual ~CLock() = default;

    void Lock() { m_cs.lock(); }
    void Unlock() { m_cs.unlock(); }
    // Lock, unless it is still held by another at `deadline` (checked every
    // millisecond): false then, and nothing is held.
    bool LockBefore(std::chrono::steady_clock::time_point deadline) {
        while (!m_cs.try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    static constexpr struct Adopt {
    } kAdopt{};

    // Locks on construction, unlocks on destruction.
    class Holder {
    public:
        explicit Holder(CLock& lock) : m_lock(lock) { m_lock.Lock(); }
        explicit Holder(const std::shared_ptr<CLock>& lock) : Holder(*lock) {}
        // Takes over a lock the caller already holds.
        Holder(const std::shared_ptr<CLock>& lock, decltype(kAdopt)) : m_lock(*lock) {}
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
