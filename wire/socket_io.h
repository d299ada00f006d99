// Whole-buffer I/O on the stream sockets that carry the framing (framing.h),
// with optional deadlines. Used by the library's socket backend and by the
// simulator's side of the same connections.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "wire/framing.h"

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
// Waits without limit until fd has something to read, an error or a
// hang-up (the call that follows reports those). False only when poll fails.
inline bool waitReadable(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, -1);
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
inline bool sendAll(int fd, const void* head, size_t headLength, const void* data, size_t dataLength,
                    int64_t deadlineNs = kNoDeadline) {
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

// One receive of what is still missing of a head of headLength bytes (got
// of them are in) and, in the same call, of what follows it into body, up to
// bodyCapacity bytes. Returns what recvmsg returns.
inline ssize_t recvHeadAndBody(int fd, void* head, size_t headLength, size_t got, void* body,
                               size_t bodyCapacity, int flags) {
    iovec parts[2] = {{static_cast<uint8_t*>(head) + got, headLength - got},
                      {body, body ? bodyCapacity : 0}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = parts[1].iov_len ? 2 : 1;
    return ::recvmsg(fd, &msg, flags);
}

// Receives a head of exactly headLength bytes and, in the same calls, up to
// bodyCapacity bytes that follow it into body; *bodyGot receives how many
// did. For a peer that sends nothing more until it is asked again (the card
// answering a request): what follows the head is then the answer's own data,
// and one call takes the head and the data that is there.
inline bool recvHead(int fd, void* head, size_t headLength, void* body, size_t bodyCapacity,
                     size_t* bodyGot, int64_t deadlineNs = kNoDeadline) {
    size_t got = 0;
    while (got < headLength) {
        if (!waitReady(fd, POLLIN, deadlineNs)) return false;
        const ssize_t k = recvHeadAndBody(fd, head, headLength, got, body, bodyCapacity,
                                          ioFlags(deadlineNs));
        if (k < 0 && (errno == EINTR || wouldBlock())) continue;
        if (k <= 0) return false;
        got += size_t(k);
    }
    *bodyGot = got - headLength;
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
        size_t none = 0;
        return recvHead(fd, data, n, nullptr, 0, &none, deadlineNs);
    }

    // wire::recvHead, polling first in the same way.
    bool recvHead(int fd, void* head, size_t headLength, void* body, size_t bodyCapacity, size_t* bodyGot,
                  int64_t deadlineNs = kNoDeadline) {
        const int64_t start = nowNs();
        bool ok = false;
        bool polled = false;
        if (m_poll) {
            for (;;) {
                const ssize_t k = recvHeadAndBody(fd, head, headLength, 0, body, bodyCapacity,
                                                  MSG_DONTWAIT);
                if (k > 0) {
                    if (size_t(k) >= headLength) {
                        *bodyGot = size_t(k) - headLength;
                        ok = true;
                    } else {
                        ok = wire::recvHead(fd, static_cast<uint8_t*>(head) + k, headLength - size_t(k),
                                            body, bodyCapacity, bodyGot, deadlineNs);
                    }
                    polled = true;
                    break;
                }
                if (k == 0) return false;
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
                if (nowNs() - start >= kPollWindowNs) break;
            }
        }
        if (!polled) {
            // Asleep in poll rather than in the receive: the receive's sleep
            // also ends each time the peer takes in what this side sent
            // (room to write again), which on a connection that has a
            // request sent ahead is once per answer, for nothing.
            ok = (deadlineNs != kNoDeadline || waitReadable(fd)) &&
                 wire::recvHead(fd, head, headLength, body, bodyCapacity, bodyGot, deadlineNs);
        }
        m_poll = nowNs() - start < kPollWindowNs;
        return ok;
    }
    // Whether the next wait starts by polling.
    bool polling() const { return m_poll; }

private:
    bool m_poll = true;
};

// The address of a socket node; false (errno ENAMETOOLONG) when the path
// does not fit.
inline bool nodeAddress(const std::string& path, sockaddr_un* addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Connects to the socket node at path. The descriptor (close-on-exec), or
// -1 with errno set.
inline int connectNode(const std::string& path) {
    sockaddr_un addr;
    if (!nodeAddress(path, &addr)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The hello that opens a card connection, and the card's answer to it, by
// the deadline. False when the connection failed first (or ETIMEDOUT);
// *reply is the card's answer otherwise, whatever its status.
inline bool greet(int fd, const Hello& hello, HelloReply* reply, int64_t deadlineNs = kNoDeadline) {
    uint8_t out[Hello::kSize];
    uint8_t in[HelloReply::kSize] = {};
    encode(hello, out);
    if (!sendAll(fd, out, sizeof out, deadlineNs) || !recvAll(fd, in, HelloReply::kRefusalSize, deadlineNs))
        return false;
    // A refusal may end after status and session (a server of another
    // version); an answer that lets the connection in carries the token.
    if (get32(in) == kOk && !recvAll(fd, in + HelloReply::kRefusalSize,
                                     HelloReply::kSize - HelloReply::kRefusalSize, deadlineNs))
        return false;
    *reply = decodeHelloReply(in);
    return true;
}

// Whether the peer has hung up, shut the connection down, or sent something
// on a connection where it must stay silent. Never waits.
inline bool readableOrHungUp(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Whether the peer has hung up or shut the connection down (what it sent
// and is not read yet does not count). Never waits.
inline bool hungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace dq4410::wire
