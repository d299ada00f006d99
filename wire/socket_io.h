// Whole-buffer I/O on the stream sockets that carry the framing (framing.h),
// with optional deadlines. Used by the library's socket backend and by the
// simulator's side of the same connections.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace dq4410::wire {

inline int64_t nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
// A deadline on the CLOCK_MONOTONIC scale of nowNs, timeoutMs from now;
// kNoDeadline for a negative time-out.
inline constexpr int64_t kNoDeadline = -1;
inline int64_t deadlineAfterMs(int64_t timeoutMs) {
    return timeoutMs < 0 ? kNoDeadline : nowNs() + timeoutMs * 1000000;
}

// Waits until fd is ready for `events` (POLLIN / POLLOUT) or the deadline
// passes (false, errno ETIMEDOUT). Without a deadline it returns at once and
// the blocking call that follows does the waiting. An error or hang-up also
// counts as ready: the call that follows reports it.
inline bool waitReady(int fd, short events, int64_t deadlineNs) {
    if (deadlineNs == kNoDeadline) return true;
    for (;;) {
        const int64_t left = deadlineNs - nowNs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, events, 0};
        const int64_t ms = (left + 999999) / 1000000;
        const int r = ::poll(&p, 1, ms > 86400000 ? 86400000 : int(ms));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}
inline int ioFlags(int64_t deadlineNs) { return deadlineNs == kNoDeadline ? 0 : MSG_DONTWAIT; }
inline bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Whole-buffer socket I/O. Never raises SIGPIPE; false on error or end of
// stream, or (errno ETIMEDOUT) when the deadline passes first.
inline bool sendAll(int fd, const void* data, size_t n, int64_t deadlineNs = kNoDeadline) {
    auto p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        if (!waitReady(fd, POLLOUT, deadlineNs)) return false;
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | ioFlags(deadlineNs));
        if (k < 0 && (errno == EINTR || wouldBlock())) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}
// A head and its data in one message, so the peer wakes once per request.
inline bool sendAll(int fd, const void* head, size_t headLength, const void* data,
                    size_t dataLength, int64_t deadlineNs = kNoDeadline) {
    iovec parts[2] = {{const_cast<void*>(head), headLength},
                      {const_cast<void*>(data), data ? dataLength : 0}};
    iovec* iov = parts;
    int count = parts[1].iov_len ? 2 : 1;
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(count);
        if (!waitReady(fd, POLLOUT, deadlineNs)) return false;
        ssize_t k = ::sendmsg(fd, &msg, MSG_NOSIGNAL | ioFlags(deadlineNs));
        if (k < 0 && (errno == EINTR || wouldBlock())) continue;
        if (k <= 0) return false;
        // Skip what went out; a partial send resumes inside the right part.
        size_t done = size_t(k);
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return true;
}
inline bool recvAll(int fd, void* data, size_t n, int64_t deadlineNs = kNoDeadline) {
    auto p = static_cast<uint8_t*>(data);
    while (n > 0) {
        if (!waitReady(fd, POLLIN, deadlineNs)) return false;
        ssize_t k = ::recv(fd, p, n, ioFlags(deadlineNs));
        if (k < 0 && (errno == EINTR || wouldBlock())) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// Receives the head of an answer from a peer that usually answers within
// microseconds. Putting a thread to sleep in the kernel and waking it costs
// more than such an answer takes, so the wait first polls the connection for
// up to kPollWindowNs. It polls only while answers keep coming within the
// window: a connection whose peer takes its time (a sample read waiting for
// data, a host between runs) goes back to sleeping at once and costs no CPU.
// One per connection, used by one thread at a time.
class AnswerWait {
public:
    static constexpr int64_t kPollWindowNs = 50000;

    bool recvAll(int fd, void* data, size_t n, int64_t deadlineNs = kNoDeadline) {
        const int64_t start = nowNs();
        bool ok = false;
        bool polled = false;
        if (m_poll) {
            for (;;) {
                ssize_t k = ::recv(fd, data, n, MSG_DONTWAIT);
                if (k > 0) {
                    ok = size_t(k) == n || wire::recvAll(fd, static_cast<uint8_t*>(data) + k,
                                                         n - size_t(k), deadlineNs);
                    polled = true;
                    break;
                }
                if (k == 0) return false;
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
                if (nowNs() - start >= kPollWindowNs) break;
            }
        }
        if (!polled) ok = wire::recvAll(fd, data, n, deadlineNs);
        m_poll = nowNs() - start < kPollWindowNs;
        return ok;
    }
    // Whether the next wait starts by polling.
    bool polling() const { return m_poll; }

private:
    bool m_poll = true;
};

}  // namespace dq4410::wire
