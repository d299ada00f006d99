// The framing between the library's socket backend and the simulated card.
// Shared by both sides. Every field is a fixed-width little-endian integer, so
// a 32-bit library and a 64-bit simulator read the same bytes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace dq4410::wire {

inline constexpr uint32_t kMagic = 0x34345144;  // "DQ44"
inline constexpr uint32_t kVersion = 1;
inline constexpr unsigned kPipes = 4;
// Largest data part of one request; bigger requests are refused.
inline constexpr uint32_t kMaxTransfer = 16u * 1024 * 1024;

// First message on every connection to a card node.
//   kind kOpenDevice: opens a session (the driver handle); the reply carries
//                     the session id. Closing this connection ends the session.
//   kind kOpenPipe:   a connection that carries the transfers of one pipe of
//                     an existing session.
enum HelloKind : uint32_t { kOpenDevice = 1, kOpenPipe = 2 };
struct Hello {  // 20 bytes
    uint32_t magic, version, kind, session, pipe;
    static constexpr size_t kSize = 20;
};
struct HelloReply {  // 8 bytes
    uint32_t status, session;
    static constexpr size_t kSize = 8;
};

// A driver request. code is the request code (bulk read / write, set
// interface, reset); length is the read size or the size of the data that
// follows a write; arg is the interface setting.
struct Request {  // 16 bytes, followed by `length` data bytes for a write
    uint32_t code, pipe, length, arg;
    static constexpr size_t kSize = 16;
};
struct Reply {  // 12 bytes, followed by `dataLength` bytes for a read
    uint32_t status, transferred, dataLength;
    static constexpr size_t kSize = 12;
};

enum Status : uint32_t {
    kOk = 0,
    kFailed = 1,      // the card refused or failed the transfer
    kBadRequest = 2,  // malformed request, unknown pipe or code
    kGone = 3,        // card unplugged or session ended
};

inline void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void encode(const Hello& h, uint8_t* p) {
    put32(p, h.magic), put32(p + 4, h.version), put32(p + 8, h.kind);
    put32(p + 12, h.session), put32(p + 16, h.pipe);
}
inline Hello decodeHello(const uint8_t* p) {
    return {get32(p), get32(p + 4), get32(p + 8), get32(p + 12), get32(p + 16)};
}
inline void encode(const HelloReply& h, uint8_t* p) { put32(p, h.status), put32(p + 4, h.session); }
inline HelloReply decodeHelloReply(const uint8_t* p) { return {get32(p), get32(p + 4)}; }
inline void encode(const Request& r, uint8_t* p) {
    put32(p, r.code), put32(p + 4, r.pipe), put32(p + 8, r.length), put32(p + 12, r.arg);
}
inline Request decodeRequest(const uint8_t* p) {
    return {get32(p), get32(p + 4), get32(p + 8), get32(p + 12)};
}
inline void encode(const Reply& r, uint8_t* p) {
    put32(p, r.status), put32(p + 4, r.transferred), put32(p + 8, r.dataLength);
}
inline Reply decodeReply(const uint8_t* p) { return {get32(p), get32(p + 4), get32(p + 8)}; }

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

// Whether an existing directory is fit to keep this user's private things
// (card nodes, lock files) in: a real directory, not a symbolic link, owned
// by the user, that nobody else may write to. Anything else may have been
// made or redirected by another local user.
inline bool isPrivateDirectory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Opens the directory `name` relative to parentFd (AT_FDCWD: an ordinary
// path), creating it private to the user (0700) when it is missing. An
// existing directory is used as it is, never changed: one that is not
// private (isPrivateDirectory, or a symbolic link) is refused with errno
// EACCES. Returns the directory's descriptor (close-on-exec), or -1.
inline int openPrivateDirectory(int parentFd, const char* name) {
    if (!name || !*name) {
        errno = ENOENT;
        return -1;
    }
    if (::mkdirat(parentFd, name, 0700) != 0 && errno != EEXIST) return -1;
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) errno = EACCES;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !isPrivateDirectory(st)) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// Creates dir private to the user, or accepts it when it already is a
// private directory of the user (see openPrivateDirectory). False otherwise.
inline bool makePrivateDirectory(const std::string& dir) {
    const int fd = openPrivateDirectory(AT_FDCWD, dir.c_str());
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The per-user base for the default directories: $XDG_RUNTIME_DIR when set,
// else /tmp with the user id in the names.
inline std::string perUserPath(const char* name) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg == '/') return std::string(xdg) + "/" + name;
    return "/tmp/" + std::string(name) + "-" + std::to_string(::getuid());
}

// The directory that holds the card nodes: $DQ4410_DEVICE_DIR, else the
// per-user default. Read anew at each call.
inline std::string deviceDirectory() {
    const char* env = std::getenv("DQ4410_DEVICE_DIR");
    if (env && *env) return env;
    return perUserPath("dq4410");
}
// The directory of the lock files behind named objects: $DQ4410_LOCK_DIR;
// else kLockFolder inside the device directory, named by its real path
// (names like "DQ4410_AI_0" speak of that directory's cards, so every
// process that reaches the same directory, by whatever name, shares them).
// A device directory that does not exist yet keeps the name it was given.
inline constexpr const char* kLockFolder = ".locks";
inline std::string lockDirectory() {
    const char* env = std::getenv("DQ4410_LOCK_DIR");
    if (env && *env) return env;
    std::string dev = deviceDirectory();
    if (char* real = ::realpath(dev.c_str(), nullptr)) {
        dev = real;
        std::free(real);
    } else {
        while (dev.size() > 1 && dev.back() == '/') dev.pop_back();
    }
    return dev == "/" ? dev + kLockFolder : dev + "/" + kLockFolder;
}

// Card nodes are named card<number>; the control node of the simulator is
// "control".
inline constexpr const char* kCardPrefix = "card";
inline constexpr const char* kControlNode = "control";

// The simulator serving a device directory holds a write lock on this file
// (an open-file-description lock, so it goes with the process's death):
// it keeps a second simulator off the directory, and nodes of a directory
// whose lock nobody holds are leftovers of a simulator that was killed.
inline constexpr const char* kSimulatorLock = ".simd.lock";
inline bool holdSimulatorLock(int fd) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}
inline bool simulatorServes(const std::string& dir) {
    const std::string path = dir + "/" + kSimulatorLock;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock l {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

}  // namespace dq4410::wire
