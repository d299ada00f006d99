// Holds a thread inside a call that a test program defines itself (write(),
// close(), ...: forwarding to the C library's), right after the real call,
// until the test has done what it must while that thread waits there.
//
//   CallGate g_gate;
//   extern "C" int close(int fd) {
//       static const auto real = nextDefinition<int (*)(int)>("close");
//       const bool hold = /* armed, and fd is the one */;
//       const int result = real(fd);
//       if (hold) g_gate.holdCaller();
//       return result;
//   }
//   ... g_gate.reset(); arm; start the call on another thread;
//   ASSERT_TRUE(g_gate.waitForCaller()); /* the window */; g_gate.release();
#pragma once

#include <dlfcn.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dq4410::test {

// The next definition of a function this program defines itself: the C
// library's.
template <class Function>
Function nextDefinition(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

class CallGate {
public:
    // Before the test arms it: no caller held yet, none released.
    void reset() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held = m_released = false;
    }
    // On the caller's thread, after the real call: tells the test, and waits
    // until it releases the gate (twenty seconds at the most, so that a test
    // that never releases still ends). errno stays the real call's.
    void holdCaller() {
        const int saved = errno;
        std::unique_lock<std::mutex> lock(m_lock);
        m_held = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_released; });
        errno = saved;
    }
    // Whether a caller stands at the gate within `timeout`.
    bool waitForCaller(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [this] { return m_held; });
    }
    // Lets the caller go on.
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;      // a caller made the real call and waits
    bool m_released = false;  // the test is done with the window
};

}  // namespace dq4410::test
