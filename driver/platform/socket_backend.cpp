// The socket backend: each card is a socket node in a device directory,
// served by the simulator (dq4410-simd) or, for a USB card, by the card
// service (dq4410d). Opening a card opens a session connection
// whose descriptor is the handle; each pipe gets a connection of its own,
// opened at its first transfer, so transfers on different pipes never wait
// for one another. Cancelling shuts the pipe's connection down. A request
// that runs out of time drops its connection (the card then abandons it) and
// the next transfer connects afresh; on the session connection (set
// interface, reset) a time-out ends the session, as a vanished card does.
// 64-bit inode and offset calls in the 32-bit build too: readdir and stat
// fail with EOVERFLOW on file systems with large inode numbers otherwise.
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/descriptor.h"
#include "platform/driver_request.h"
#include "platform/handle_table.h"
#include "platform/platform.h"
#include "wire/device_dir.h"
#include "wire/framing.h"
#include "wire/socket_io.h"

namespace dq4410::platform {

namespace {

static_assert(wire::kPipes == kPipeCount, "the framing carries every pipe of a card");

// A card that does not answer the hello in this time counts as absent.
constexpr int64_t kHelloTimeoutMs = 10000;

// The errno of a failed transfer, from the card's answer. A card service
// answers kBusy when another program holds the pipe (the sample pipe belongs
// to the holder of the card's analog input) and kOverrun when samples were
// lost in its host buffer before this read.
int statusError(uint32_t status) {
    switch (status) {
    case wire::kGone:
        return ENODEV;
    case wire::kBusy:
        return EBUSY;
    case wire::kOverrun:
        return EOVERFLOW;
    default:
        return EIO;
    }
}

// Connects to a card node and says hello, by the deadline when one is given.
// Returns the descriptor, or -1 with errno set; *session receives the
// session the card answered.
int connectNode(const std::string& path, const wire::Hello& hello, uint32_t* session,
                int64_t deadlineNs = wire::kNoDeadline, wire::SessionToken* token = nullptr) {
    const int fd = liftDescriptor(wire::connectNode(path));
    if (fd < 0) return -1;
    const int64_t helloDeadline = wire::deadlineAfterMs(kHelloTimeoutMs);
    if (deadlineNs == wire::kNoDeadline || helloDeadline < deadlineNs) deadlineNs = helloDeadline;
    wire::HelloReply reply{};
    if (!wire::greet(fd, hello, &reply, deadlineNs)) {
        const int saved = errno;
        ::close(fd);
        errno = saved == ETIMEDOUT ? ETIMEDOUT : ENODEV;
        return -1;
    }
    if (reply.status != wire::kOk) {
        ::close(fd);
        errno = reply.status == wire::kBusy ? EBUSY : ENODEV;
        return -1;
    }
    if (session) *session = reply.session;
    if (token) *token = reply.token;
    return fd;
}

// One request and its reply on a connection, by the deadline. False when the
// connection broke or the deadline passed (errno ETIMEDOUT): either way it
// must then be dropped. *reply receives the card's answer otherwise. With
// sent true the request went out earlier (asked ahead) and is not sent
// again; with askNext the same request (of askLength bytes, when that is
// not 0) goes out askNext times more, for the next transfers, in the same
// send, before this one's answer is waited for.
constexpr unsigned kMostAhead = 64;  // reads asked beyond the one being read
bool exchange(int fd, wire::AnswerWait& wait, const wire::Request& req, const void* data, void* readBuffer,
              uint32_t readCapacity, wire::Reply* reply, int64_t deadlineNs, bool sent = false,
              unsigned askNext = 0, uint32_t askLength = 0) {
    uint8_t head[(1 + kMostAhead) * wire::Request::kSize];
    size_t heads = 0;
    if (!sent) wire::encode(req, head), heads += wire::Request::kSize;
    wire::Request next = req;
    if (askLength != 0) next.length = askLength;
    for (unsigned i = 0; i < askNext && i < kMostAhead; ++i)
        wire::encode(next, head + heads), heads += wire::Request::kSize;
    if (heads && !wire::sendAll(fd, head, heads, data, req.length, deadlineNs)) return false;
    // The answer's head and as much of its data as is there, in one receive:
    // the card sends nothing else on this connection until asked again.
    uint8_t rh[wire::Reply::kSize];
    size_t early = 0;
    if (!wait.recvHead(fd, rh, sizeof rh, readBuffer, readCapacity, &early, deadlineNs)) return false;
    *reply = wire::decodeReply(rh);
    if (reply->dataLength > readCapacity || early > reply->dataLength) {  // the card broke the framing
        errno = EPROTO;
        return false;
    }
    const size_t rest = reply->dataLength - early;
    if (rest && !wire::recvAll(fd, static_cast<uint8_t*>(readBuffer) + early, rest, deadlineNs))
        return false;
    return true;
}

struct PipeChannel {
    TimedMutex serial;      // one transfer at a time on this pipe
    wire::AnswerWait wait;  // used under serial
    std::mutex fdLock;      // guards the fields below against cancel and close
    int fd = -1;
    bool inFlight = false;
    bool cancelPending = false;
    bool broken = false;  // shut down by a cancel or by close: drop it after use
    // The length of the reads asked ahead on fd whose answers no transfer
    // has taken yet (askedAhead, 0 when none) and how many they are. Go with
    // the connection; changed only by the holder of serial.
    uint32_t askedAhead = 0;
    unsigned asked = 0;
    // Reads a streamRead with ahead keeps asked beyond itself
    // (setStreamAhead); under serial.
    unsigned aheadReads = 1;
    // The round trip of the last connection's hello, in seconds (0: none
    // made yet); under fdLock.
    double roundTrip = 0.0;
    // Runs of writes sent ahead (sendPackets) whose answers are still to
    // come, oldest first; how many answers they still wait for; the bytes
    // of an answer partly received; and since when the oldest answer is
    // awaited (the send that began the list, or the last answer). They go
    // with the connection (fd is open while any is awaited); under serial.
    std::deque<SentRun> awaiting;
    size_t awaitedAnswers = 0;
    uint8_t partialReply[wire::Reply::kSize] = {};
    size_t partialGot = 0;
    int64_t awaitingSinceNs = 0;
};

struct Device {
    std::string path;
    uint32_t session = 0;
    // What opens the session's pipes besides its id: known only to the card's
    // server and this process.
    wire::SessionToken token{};
    TimedMutex mainLock;        // requests on the session connection
    wire::AnswerWait mainWait;  // used under mainLock
    int mainFd = -1;
    std::atomic<bool> closed{false};
    std::atomic<bool> lost{false};  // the card said it left, or the session broke
    // What its server answered to wire::kHostBufferRequest (-1: not asked yet).
    std::atomic<int64_t> hostBuffer{-1};
    PipeChannel pipes[wire::kPipes];

    ~Device() {
        for (PipeChannel& p : pipes) {
            if (p.fd >= 0) ::close(p.fd);
        }
        if (mainFd >= 0) ::close(mainFd);
    }
};

// The open handles. First built from the library's load (init below), so
// it is destroyed only after the unload has closed every card.
HandleTable<Device>& table() {
    static HandleTable<Device> t;
    return t;
}

std::shared_ptr<Device> lookup(HANDLE h) { return table().find(h); }

// Settles every run still waiting for answers on the pipe's connection:
// the answers not come will never be taken. Under serial.
void failAwaiting(PipeChannel& pipe, int err) {
    const int64_t now = wire::nowNs();
    for (const SentRun& run : pipe.awaiting) run->fail(err, now);
    pipe.awaiting.clear();
    pipe.awaitedAnswers = 0;
    pipe.partialGot = 0;
}

// Drops the pipe's connection; called with pipe.fdLock held (and the pipe's
// serial lock, or from the transfer that owns the connection).
void dropConnection(PipeChannel& pipe) {
    failAwaiting(pipe, EIO);
    if (pipe.fd >= 0) ::close(pipe.fd);
    pipe.fd = -1;
    pipe.broken = false;
    pipe.askedAhead = 0;
    pipe.asked = 0;
}

// The start of a transfer on a pipe whose serial lock the caller holds: a
// cancel pending is taken up (false, errno ECANCELED), a read asked ahead
// that this transfer is not is dropped with its connection, and the pipe's
// connection is made when there is none. *fd is the connection then, or -1
// with *err why it could not be made. From a true answer on, a cancel
// belongs to this transfer: end it with finishTransfer.
bool beginTransfer(Device& dev, PipeChannel& pipe, unsigned pipeIndex, bool keepAskedAhead,
                   int64_t deadline, int* fd, int* err) {
    {
        std::lock_guard<std::mutex> lock(pipe.fdLock);
        if (dev.closed.load()) return failWith(EBADF);
        if (pipe.cancelPending) {
            pipe.cancelPending = false;
            return failWith(ECANCELED);
        }
        // A transfer that is not the one asked ahead drops that request and
        // its answer with the connection.
        const bool other = pipe.askedAhead != 0 && !keepAskedAhead;
        if ((pipe.broken || other) && pipe.fd >= 0) dropConnection(pipe);
        pipe.broken = false;
        *fd = pipe.fd;
        pipe.inFlight = true;  // from here a cancel belongs to this transfer
    }
    *err = 0;
    if (*fd < 0) {
        wire::Hello hello{wire::kMagic, wire::kVersion, wire::kOpenPipe, dev.session, pipeIndex, dev.token};
        const auto since = std::chrono::steady_clock::now();
        *fd = connectNode(dev.path, hello, nullptr, deadline);
        if (*fd < 0) *err = errno == ETIMEDOUT || errno == EBUSY ? errno : ENODEV;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        std::lock_guard<std::mutex> lock(pipe.fdLock);
        if (*fd >= 0) {
            pipe.fd = *fd;
            pipe.roundTrip = took;
            // A cancel or close that came while connecting still counts.
            if (pipe.broken || pipe.cancelPending || dev.closed.load()) ::shutdown(*fd, SHUT_RDWR);
        }
    }
    return true;
}

// The end of a transfer begun with beginTransfer: takes up a cancel that
// came meanwhile and drops the connection when it broke (connectionOk false)
// or was shut by a cancel. True when the transfer was cancelled.
bool finishTransfer(PipeChannel& pipe, bool connectionOk) {
    std::lock_guard<std::mutex> lock(pipe.fdLock);
    const bool cancelled = pipe.cancelPending || pipe.broken;
    pipe.inFlight = false;
    pipe.cancelPending = false;  // taken up by this transfer
    if (!connectionOk || pipe.broken) dropConnection(pipe);
    return cancelled;
}

// Hands the answer bytes that came to the runs on their way, in order.
// False (errno EPROTO) when the card broke the framing.
bool feedAnswers(Device& dev, PipeChannel& pipe, const uint8_t* bytes, size_t n) {
    const int64_t now = wire::nowNs();
    while (n > 0 && !pipe.awaiting.empty()) {
        const size_t k = std::min(n, wire::Reply::kSize - pipe.partialGot);
        std::memcpy(pipe.partialReply + pipe.partialGot, bytes, k);
        pipe.partialGot += k;
        bytes += k;
        n -= k;
        if (pipe.partialGot < wire::Reply::kSize) break;
        pipe.partialGot = 0;
        const wire::Reply reply = wire::decodeReply(pipe.partialReply);
        if (reply.dataLength != 0) {  // a write's answer carries no data
            errno = EPROTO;
            return false;
        }
        if (reply.status == wire::kGone) dev.lost.store(true);
        const SentRun& run = pipe.awaiting.front();
        run->answer(reply.status == wire::kOk, statusError(reply.status), now);
        --pipe.awaitedAnswers;
        pipe.awaitingSinceNs = now;
        if (run->settled()) pipe.awaiting.pop_front();
    }
    return true;
}

// Takes the answers of the runs on their way that have come and, until
// untilNs, those that come meanwhile, until `target` (when given) is settled
// or no answer is awaited. Under serial, on the pipe's connection fd. False
// when the connection broke, the card broke the framing, or no answer came
// for kRequestTimeoutMs (errno ETIMEDOUT): the caller then drops the
// connection, which settles the runs left.
bool takeAnswers(Device& dev, PipeChannel& pipe, int fd, int64_t untilNs, const SentPackets* target) {
    uint8_t buf[64 * wire::Reply::kSize];
    while (!pipe.awaiting.empty() && !(target && target->settled())) {
        const size_t want = std::min(pipe.awaitedAnswers * wire::Reply::kSize - pipe.partialGot,
                                     sizeof buf);
        const ssize_t k = ::recv(fd, buf, want, MSG_DONTWAIT);
        if (k > 0) {
            if (!feedAnswers(dev, pipe, buf, size_t(k))) return false;
            continue;
        }
        if (k == 0) return failWith(EIO);  // hung up
        if (errno == EINTR) continue;
        if (!wire::wouldBlock()) return false;
        const int64_t now = wire::nowNs();
        const int64_t stallAt = pipe.awaitingSinceNs + int64_t(kRequestTimeoutMs) * 1000000;
        if (now >= stallAt) return failWith(ETIMEDOUT);
        if (untilNs != wire::kNoDeadline && now >= untilNs) return true;
        const int64_t wakeAt = untilNs == wire::kNoDeadline ? stallAt : std::min(untilNs, stallAt);
        if (!wire::waitReady(fd, POLLIN, wakeAt) && errno != ETIMEDOUT) return false;
    }
    return true;
}

// Before a transfer of its own on a pipe with runs on their way: their
// answers come first on the connection. They are waited for as long as the
// card keeps answering (each answer within kRequestTimeoutMs of the one
// before: what is on its way is bounded by its senders), and the transfer's
// own time-out then starts afresh (*deadline). False when the card stopped
// answering (ETIMEDOUT) or the connection failed.
bool drainAnswers(Device& dev, PipeChannel& pipe, int fd, int32_t timeoutMs, int64_t* deadline) {
    if (pipe.awaiting.empty()) return true;
    if (!takeAnswers(dev, pipe, fd, wire::kNoDeadline, nullptr)) return false;
    *deadline = wire::deadlineAfterMs(timeoutMs);
    return true;
}

bool pipeTransfer(Device& dev, unsigned pipeIndex, uint32_t code, void* buffer, uint32_t length,
                  uint32_t* returned, int32_t timeoutMs, unsigned ahead = 0, uint32_t aheadLength = 0) {
    PipeChannel& pipe = dev.pipes[pipeIndex];
    int64_t deadline = wire::deadlineAfterMs(timeoutMs);
    std::unique_lock<TimedMutex> serial(pipe.serial, std::defer_lock);
    if (!lockWithin(serial, timeoutMs)) return failWith(ETIMEDOUT);
    int fd = -1, err = 0;
    const bool theOneAskedAhead = code == DQ4410_IOCTL_BULK_READ && pipe.askedAhead == length;
    if (!beginTransfer(dev, pipe, pipeIndex, theOneAskedAhead, deadline, &fd, &err)) return false;
    bool connectionOk = true;
    wire::Reply reply{};
    if (fd < 0) {
        connectionOk = false;
    } else if (!drainAnswers(dev, pipe, fd, timeoutMs, &deadline)) {
        connectionOk = false;
        err = errno == ETIMEDOUT ? ETIMEDOUT : EIO;
    } else {
        wire::Request req{code, pipeIndex, length, 0};
        bool isWrite = code == DQ4410_IOCTL_BULK_WRITE;
        const bool sent = pipe.asked != 0;  // this very read, as checked above
        // Asked beyond this one already, and to ask now to keep `ahead` so.
        const unsigned beyond = sent ? pipe.asked - 1 : 0;
        unsigned more = ahead > beyond ? std::min(ahead, kMostAhead) - std::min(beyond, ahead) : 0;
        // The read before a stream of another length (none is asked: it is
        // not `sent`): the stream's next read goes too, and `ahead` beyond it.
        const uint32_t next = aheadLength != 0 && !sent ? aheadLength : length;
        if (next != length && ahead != 0) more = std::min(ahead + 1, kMostAhead);
        connectionOk = exchange(fd, pipe.wait, req, isWrite ? buffer : nullptr, isWrite ? nullptr : buffer,
                                isWrite ? 0 : length, &reply, deadline, sent, more, next);
        pipe.asked = beyond + more;
        pipe.askedAhead = pipe.asked != 0 ? next : 0;
        if (!connectionOk) err = errno == ETIMEDOUT ? ETIMEDOUT : EIO;
    }
    const bool cancelled = finishTransfer(pipe, connectionOk);
    if (!connectionOk) return failWith(cancelled ? ECANCELED : err);
    if (reply.status != wire::kOk) {
        if (reply.status == wire::kGone) dev.lost.store(true);
        return failWith(statusError(reply.status));
    }
    *returned = reply.transferred;
    return true;
}

// The requests of a run of writes with their packets, as one buffer.
std::vector<uint8_t> encodeWrites(unsigned pipeIndex, const OutPacket* packets, unsigned count) {
    size_t bytes = 0;
    for (unsigned i = 0; i < count; ++i) bytes += wire::Request::kSize + packets[i].length;
    std::vector<uint8_t> out(bytes);
    uint8_t* at = out.data();
    for (unsigned i = 0; i < count; ++i) {
        wire::encode(wire::Request{DQ4410_IOCTL_BULK_WRITE, pipeIndex, packets[i].length, 0}, at);
        at += wire::Request::kSize;
        if (packets[i].length) std::memcpy(at, packets[i].data, packets[i].length);
        at += packets[i].length;
    }
    return out;
}

// A run of writes (platform::writePackets): every request goes out in one
// send, then the answers come back in their order.
unsigned writeRun(Device& dev, unsigned pipeIndex, const OutPacket* packets, unsigned count, bool* ok,
                  int32_t timeoutMs) {
    PipeChannel& pipe = dev.pipes[pipeIndex];
    int64_t deadline = wire::deadlineAfterMs(timeoutMs);
    std::unique_lock<TimedMutex> serial(pipe.serial, std::defer_lock);
    if (!lockWithin(serial, timeoutMs)) return noneWritten(ETIMEDOUT);
    int fd = -1, err = 0;
    if (!beginTransfer(dev, pipe, pipeIndex, false, deadline, &fd, &err)) return 0;
    bool connectionOk = fd >= 0;
    if (connectionOk && !drainAnswers(dev, pipe, fd, timeoutMs, &deadline)) {
        connectionOk = false;
        err = errno == ETIMEDOUT ? ETIMEDOUT : EIO;
    }
    size_t answered = 0;  // whole answers received
    unsigned taken = 0;
    int refused = 0;
    if (connectionOk) {
        const std::vector<uint8_t> out = encodeWrites(pipeIndex, packets, count);
        connectionOk = wire::sendAll(fd, out.data(), out.size(), deadline);
        // The answers carry no data: count of them, each Reply::kSize bytes.
        std::vector<uint8_t> in(size_t{count} * wire::Reply::kSize);
        size_t got = 0;
        if (connectionOk && count) {
            connectionOk = pipe.wait.recvHead(fd, in.data(), wire::Reply::kSize,
                                              in.data() + wire::Reply::kSize,
                                              in.size() - wire::Reply::kSize, &got, deadline);
            if (connectionOk) got += wire::Reply::kSize;
        }
        // A card that keeps answering is no stalled card: each answer gives
        // the rest of the run the time-out afresh.
        while (connectionOk && got < in.size()) {
            const int64_t answerBy = wire::deadlineAfterMs(timeoutMs);
            if (!wire::waitReady(fd, POLLIN, answerBy)) {
                connectionOk = false;
                break;
            }
            const ssize_t k = ::recv(fd, in.data() + got, in.size() - got, wire::ioFlags(answerBy));
            if (k < 0 && (errno == EINTR || wire::wouldBlock())) continue;
            if (k <= 0) {
                connectionOk = false;
                break;
            }
            got += size_t(k);
        }
        if (!connectionOk) err = errno == ETIMEDOUT ? ETIMEDOUT : EIO;
        answered = got / wire::Reply::kSize;
        for (size_t i = 0; i < answered; ++i) {
            const wire::Reply reply = wire::decodeReply(&in[i * wire::Reply::kSize]);
            if (reply.dataLength != 0) {  // the card broke the framing
                connectionOk = false;
                err = EPROTO;
                answered = i;
                break;
            }
            ok[i] = reply.status == wire::kOk;
            if (ok[i]) {
                ++taken;
            } else {
                if (reply.status == wire::kGone) dev.lost.store(true);
                refused = statusError(reply.status);
            }
        }
    }
    const bool cancelled = finishTransfer(pipe, connectionOk);
    if (taken == count) return taken;
    errno = answered < count ? (cancelled ? ECANCELED : err) : refused;
    return taken;
}

// A run of writes sent ahead of its answers (platform::sendPackets): its
// requests go out in one send, and the run joins those whose answers are
// awaited on the connection.
SentRun sendRun(Device& dev, unsigned pipeIndex, const OutPacket* packets, unsigned count,
                int32_t timeoutMs) {
    auto run = std::make_shared<SentPackets>(pipeIndex, count);
    if (count == 0) {
        run->fail(0, wire::nowNs());
        return run;
    }
    PipeChannel& pipe = dev.pipes[pipeIndex];
    const int64_t deadline = wire::deadlineAfterMs(timeoutMs);
    std::unique_lock<TimedMutex> serial(pipe.serial, std::defer_lock);
    if (!lockWithin(serial, timeoutMs)) {
        run->fail(ETIMEDOUT, wire::nowNs());
        return run;
    }
    int fd = -1, err = 0;
    if (!beginTransfer(dev, pipe, pipeIndex, false, deadline, &fd, &err)) {
        run->fail(errno, wire::nowNs());
        return run;
    }
    // The answers already come are taken first, so that a sender who
    // collects rarely never lets them fill the connection.
    bool connectionOk = fd >= 0 && takeAnswers(dev, pipe, fd, wire::nowNs(), nullptr);
    if (fd >= 0 && !connectionOk) err = errno == ETIMEDOUT ? ETIMEDOUT : EIO;
    if (connectionOk) {
        const std::vector<uint8_t> out = encodeWrites(pipeIndex, packets, count);
        connectionOk = wire::sendAll(fd, out.data(), out.size(), deadline);
        if (connectionOk) {
            if (pipe.awaiting.empty()) pipe.awaitingSinceNs = wire::nowNs();
            pipe.awaiting.push_back(run);
            pipe.awaitedAnswers += count;
        } else {
            err = errno == ETIMEDOUT ? ETIMEDOUT : EIO;
        }
    }
    // A broken or cancelled connection is dropped here, which settles the
    // runs on their way, this one too.
    const bool cancelled = finishTransfer(pipe, connectionOk);
    if (!run->settled() && !connectionOk) run->fail(cancelled ? ECANCELED : err, wire::nowNs());
    return run;
}

// Waits for a run's answers (platform::collectPackets). The answers are
// taken under the pipe's serial lock, but the wait for them is made
// without it (on a duplicate of the connection, which stays open the
// while), so that other senders on the pipe are not held up meanwhile.
bool collectRun(HANDLE h, const SentRun& run, int32_t waitMs) {
    auto dev = lookup(h);
    if (!dev || run->pipe() >= wire::kPipes) {
        run->fail(EBADF, wire::nowNs());
        return true;
    }
    PipeChannel& pipe = dev->pipes[run->pipe()];
    const int64_t until = wire::deadlineAfterMs(waitMs);
    for (;;) {
        if (run->settled()) return true;
        int watch = -1;
        int64_t wakeAt = until;
        {
            std::unique_lock<TimedMutex> serial(pipe.serial, std::defer_lock);
            const int64_t leftMs = until == wire::kNoDeadline
                                       ? kNoTimeout
                                       : std::max<int64_t>(0, (until - wire::nowNs()) / 1000000);
            if (!lockWithin(serial, int32_t(std::min<int64_t>(leftMs, INT32_MAX)))) return run->settled();
            if (run->settled()) return true;
            int fd = -1;
            {
                std::lock_guard<std::mutex> lock(pipe.fdLock);
                if (dev->closed.load() || pipe.cancelPending || pipe.broken || pipe.fd < 0) {
                    const int why = dev->closed.load() ? EBADF : ECANCELED;
                    pipe.cancelPending = false;  // taken up by the runs it ends
                    failAwaiting(pipe, why);
                    dropConnection(pipe);
                } else {
                    fd = pipe.fd;
                    pipe.inFlight = true;
                }
            }
            if (fd < 0) {
                run->fail(EBADF, wire::nowNs());  // not on the connection: nothing will answer it
                return true;
            }
            const bool ok = takeAnswers(*dev, pipe, fd, wire::nowNs(), run.get());
            const int err = ok ? 0 : errno;
            {
                std::lock_guard<std::mutex> lock(pipe.fdLock);
                pipe.inFlight = false;
                if (!ok || pipe.broken || pipe.cancelPending) {
                    const int why = pipe.cancelPending || pipe.broken ? ECANCELED : err;
                    pipe.cancelPending = false;
                    failAwaiting(pipe, why);
                    dropConnection(pipe);
                    fd = -1;
                }
            }
            if (run->settled()) return true;
            const int64_t now = wire::nowNs();
            if (until != wire::kNoDeadline && now >= until) return false;
            const int64_t stallAt = pipe.awaitingSinceNs + int64_t(kRequestTimeoutMs) * 1000000;
            wakeAt = until == wire::kNoDeadline ? stallAt : std::min(until, stallAt);
            if (fd >= 0) watch = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        }
        if (watch >= 0) {
            wire::waitReady(watch, POLLIN, wakeAt);
            ::close(watch);
        } else {
            ::usleep(1000);  // no descriptor left to wait on: look again soon
        }
    }
}

// One request on the session connection. *status, when given, receives the
// card's answer (the request then fails only when the connection did), and
// *transferred what the answer counts.
bool mainRequest(Device& dev, uint32_t code, uint32_t arg, int32_t timeoutMs, uint32_t* status = nullptr,
                 uint32_t* transferred = nullptr) {
    const int64_t deadline = wire::deadlineAfterMs(timeoutMs);
    std::unique_lock<TimedMutex> lock(dev.mainLock, std::defer_lock);
    if (!lockWithin(lock, timeoutMs)) return failWith(ETIMEDOUT);
    if (dev.mainFd < 0 || dev.closed.load()) return failWith(EBADF);
    wire::Request req{code, 0, 0, arg};
    wire::Reply reply{};
    if (!exchange(dev.mainFd, dev.mainWait, req, nullptr, nullptr, 0, &reply, deadline)) {
        // The session is gone for good: a card that left (or stopped
        // answering) never comes back under the same handle.
        const int err = errno == ETIMEDOUT ? ETIMEDOUT : ENODEV;
        ::shutdown(dev.mainFd, SHUT_RDWR);
        dev.lost.store(true);
        return failWith(err);
    }
    if (reply.status == wire::kGone) dev.lost.store(true);
    if (transferred) *transferred = reply.transferred;
    if (status) {
        *status = reply.status;
        return true;
    }
    if (reply.status != wire::kOk) return failWith(statusError(reply.status));
    return true;
}

// ---- the backend's operations -----------------------------------------------

// The card nodes of an opened directory (dirFd, taken over), in node order.
void listNodes(int dirFd, const std::string& dir, std::vector<std::string>* out) {
    // Nodes left behind by a server that was killed are no cards: the live
    // server of a directory holds its lock.
    DIR* d = wire::simulatorServes(dir) ? ::fdopendir(dirFd) : nullptr;
    if (!d) {
        ::close(dirFd);
        return;
    }
    std::vector<std::pair<unsigned, std::string>> found;
    while (dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        unsigned number = 0;
        if (!wire::parseCardNodeName(name, &number)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) continue;
        found.emplace_back(number, dir + "/" + name);
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());
    for (auto& f : found) out->push_back(std::move(f.second));
}

// The system card service's directory (wire::serviceDirectory) is trusted
// when it is a real directory of root or of the service's own user that
// nobody else may write to; its nodes are the group's, not this user's.
int openServiceDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    bool trusted = ::fstat(fd, &st) == 0 && (st.st_mode & 022) == 0;
    if (trusted && st.st_uid != 0 && st.st_uid != ::geteuid()) {
        passwd pw{};
        passwd* found = nullptr;
        char buf[1024];
        trusted = ::getpwnam_r(wire::kServiceUser, &pw, buf, sizeof buf, &found) == 0 && found &&
                  found->pw_uid == st.st_uid;
    }
    if (!trusted) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The cards that `dq4410 remote` brought from other machines: each link's
// directory under the user's base, in the order of the links' names. Base
// and links are held to the rules of a private directory, as the device
// directory is (another user could otherwise plant cards there).
void listRemoteLinks(const std::string& deviceDir, std::vector<std::string>* out) {
    const std::string base = wire::remoteLinksDirectory();
    if (base.empty()) return;
    const int baseFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (baseFd < 0) return;
    struct stat st {};
    DIR* d = ::fstat(baseFd, &st) == 0 && wire::isPrivateDirectory(st) ? ::fdopendir(baseFd) : nullptr;
    if (!d) {
        ::close(baseFd);
        return;
    }
    std::vector<std::string> links;
    while (dirent* e = ::readdir(d)) {
        if (wire::isRemoteLinkName(e->d_name)) links.emplace_back(e->d_name);
    }
    std::sort(links.begin(), links.end());
    for (const std::string& link : links) {
        const int fd = ::openat(::dirfd(d), link.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::fstat(fd, &st) != 0 || !wire::isPrivateDirectory(st)) {
            ::close(fd);
            continue;
        }
        // A link that is the device directory as well is listed there.
        if (base + "/" + link == deviceDir) {
            ::close(fd);
            continue;
        }
        listNodes(fd, base + "/" + link, out);
    }
    ::closedir(d);
}

std::vector<std::string> enumerate() {
    std::vector<std::string> out;
    // Only a directory that is the user's own, that nobody else may write to
    // (and, for the default, not a link) is listed: anything else may have
    // been made by another user, to make this user's programs talk to his
    // cards. No directory at all just means no card there.
    std::string dir, why;
    const int dirFd = wire::openDeviceDirectory(false, &dir, &why);
    if (dirFd < 0) {
        reportRefusedDirectory(why);
    } else {
        listNodes(dirFd, dir, &out);
    }
    // The cards of the system card service, shared by the members of its group.
    const std::string service = wire::serviceDirectory();
    if (!service.empty() && service != dir) {
        const int serviceFd = openServiceDirectory(service);
        if (serviceFd >= 0) listNodes(serviceFd, service, &out);
    }
    listRemoteLinks(dir, &out);
    return out;
}

HANDLE open(const std::string& path, int* error) {
    *error = 0;
    auto dev = std::make_shared<Device>();
    dev->path = path;
    wire::Hello hello{wire::kMagic, wire::kVersion, wire::kOpenDevice, 0, 0};
    int fd = connectNode(path, hello, &dev->session, wire::kNoDeadline, &dev->token);
    if (fd < 0) {
        *error = errno;
        return DQ4410_INVALID_HANDLE;
    }
    dev->mainFd = fd;
    return table().add(fd, std::move(dev));
}

void close(HANDLE h) {
    std::shared_ptr<Device> dev = table().removeForClose(h);
    if (!dev) return;
    // Wake every transfer still running on another thread; each drops its
    // connection, the last reference closes what is left.
    for (PipeChannel& pipe : dev->pipes) {
        std::lock_guard<std::mutex> lock(pipe.fdLock);
        if (pipe.fd >= 0) ::shutdown(pipe.fd, SHUT_RDWR);
        pipe.broken = true;
    }
    ::shutdown(dev->mainFd, SHUT_RDWR);
    std::lock_guard<TimedMutex> lock(dev->mainLock);
    ::close(dev->mainFd);
    dev->mainFd = -1;
}

bool ioControl(HANDLE h, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
               uint32_t* returned, int32_t timeoutMs) {
    auto dev = lookup(h);
    if (!dev) return failWith(EBADF);
    DriverRequest req;
    if (!decodeRequest(code, in, inLength, &req)) return false;
    switch (code) {
    case DQ4410_IOCTL_BULK_READ:
    case DQ4410_IOCTL_BULK_WRITE:
        if (outLength > wire::kMaxTransfer) return failWith(EINVAL);
        if (!out && outLength) return failWith(EFAULT);
        return pipeTransfer(*dev, req.pipe, code, out, outLength, returned, timeoutMs);
    case DQ4410_IOCTL_SET_INTERFACE:
        return mainRequest(*dev, code, req.setting, timeoutMs);
    default:  // reset
        return mainRequest(*dev, code, 0, timeoutMs);
    }
}

void cancel(HANDLE h, unsigned pipeIndex) {
    auto dev = lookup(h);
    if (!dev || pipeIndex >= wire::kPipes) return;
    PipeChannel& pipe = dev->pipes[pipeIndex];
    std::lock_guard<std::mutex> lock(pipe.fdLock);
    pipe.cancelPending = true;
    if (pipe.fd >= 0) {
        ::shutdown(pipe.fd, SHUT_RDWR);
        pipe.broken = true;
    }
}

void forget(HANDLE h, unsigned pipeIndex) {
    auto dev = lookup(h);
    if (!dev || pipeIndex >= wire::kPipes) return;
    PipeChannel& pipe = dev->pipes[pipeIndex];
    std::lock_guard<std::mutex> lock(pipe.fdLock);
    if (!pipe.inFlight) pipe.cancelPending = false;
}

// The card's server never writes on the session connection unasked, and it
// ends every connection of a card that leaves (unplug, server stopped or
// killed): an end of stream or an error there is a card gone for good. A
// pipe connection says less, since the library's own cancel shuts those.
bool gone(HANDLE h) {
    auto dev = lookup(h);
    if (!dev || dev->closed.load()) return true;
    if (dev->lost.load()) return true;
    std::unique_lock<TimedMutex> lock(dev->mainLock, std::try_to_lock);
    if (!lock) return false;  // a request is on it; its answer will tell
    if (dev->mainFd < 0) return true;
    if (wire::readableOrHungUp(dev->mainFd)) {
        dev->lost.store(true);
        return true;
    }
    return false;
}

unsigned writePackets(HANDLE h, unsigned pipeIndex, const OutPacket* packets, unsigned count, bool* ok,
                      int32_t timeoutMs) {
    auto dev = lookup(h);
    if (!dev) return noneWritten(EBADF);
    if (pipeIndex != DQ4410_PIPE_CMD && pipeIndex != DQ4410_PIPE_OUT) return noneWritten(EINVAL);
    for (unsigned i = 0; i < count; ++i) {
        if (packets[i].length > wire::kMaxTransfer) return noneWritten(EINVAL);
        if (!packets[i].data && packets[i].length) return noneWritten(EFAULT);
    }
    return writeRun(*dev, pipeIndex, packets, count, ok, timeoutMs);
}

SentRun sendPackets(HANDLE h, unsigned pipeIndex, const OutPacket* packets, unsigned count,
                    int32_t timeoutMs) {
    auto dev = lookup(h);
    if (!dev) return errno = EBADF, nullptr;
    if (pipeIndex != DQ4410_PIPE_CMD && pipeIndex != DQ4410_PIPE_OUT) return errno = EINVAL, nullptr;
    for (unsigned i = 0; i < count; ++i) {
        if (packets[i].length > wire::kMaxTransfer) return errno = EINVAL, nullptr;
        if (!packets[i].data && packets[i].length) return errno = EFAULT, nullptr;
    }
    return sendRun(*dev, pipeIndex, packets, count, timeoutMs);
}

bool streamRead(HANDLE h, unsigned pipeIndex, void* buffer, uint32_t length, uint32_t* returned, bool ahead,
                uint32_t aheadLength) {
    auto dev = lookup(h);
    if (!dev) return failWith(EBADF);
    if (pipeIndex != DQ4410_PIPE_SAMPLES && pipeIndex != DQ4410_PIPE_STATUS) return failWith(EINVAL);
    if (length > wire::kMaxTransfer) return failWith(EINVAL);
    if (!buffer && length) return failWith(EFAULT);
    if (aheadLength > wire::kMaxTransfer) return failWith(EINVAL);
    return pipeTransfer(*dev, pipeIndex, DQ4410_IOCTL_BULK_READ, buffer, length, returned, kNoTimeout,
                        ahead ? dev->pipes[pipeIndex].aheadReads : 0u, aheadLength);
}

// Connects the pipe now when it has no connection (its first transfer then
// pays nothing for it); the round trip its hello took.
double roundTrip(HANDLE h, unsigned pipeIndex) {
    auto dev = lookup(h);
    if (!dev || pipeIndex >= wire::kPipes) return 0.0;
    PipeChannel& pipe = dev->pipes[pipeIndex];
    std::unique_lock<TimedMutex> serial(pipe.serial, std::defer_lock);
    if (!lockWithin(serial, kRequestTimeoutMs)) return 0.0;
    int fd = -1, err = 0;
    if (!beginTransfer(*dev, pipe, pipeIndex, true, wire::deadlineAfterMs(kRequestTimeoutMs), &fd, &err))
        return 0.0;
    finishTransfer(pipe, fd >= 0);
    std::lock_guard<std::mutex> lock(pipe.fdLock);
    return pipe.roundTrip;
}

void setAhead(HANDLE h, unsigned pipeIndex, unsigned reads) {
    auto dev = lookup(h);
    if (!dev || pipeIndex >= wire::kPipes) return;
    PipeChannel& pipe = dev->pipes[pipeIndex];
    std::lock_guard<TimedMutex> serial(pipe.serial);
    pipe.aheadReads = std::clamp(reads, 1u, kMostAhead);
}

// The card answers the request asked ahead whenever it has the samples; the
// answer is nobody's now, so the connection goes with it (the card abandons
// a read whose connection is closed).
void endStream(HANDLE h, unsigned pipeIndex) {
    auto dev = lookup(h);
    if (!dev || pipeIndex >= wire::kPipes) return;
    PipeChannel& pipe = dev->pipes[pipeIndex];
    std::lock_guard<TimedMutex> serial(pipe.serial);
    std::lock_guard<std::mutex> lock(pipe.fdLock);
    if (pipe.askedAhead != 0) dropConnection(pipe);
}

void init() { table(); }

const Backend kSocketBackend{"socket",     init,      enumerate, open,        close,     ioControl,
                             cancel,       forget,    gone,      streamRead,  endStream, 0,
                             writePackets, roundTrip, setAhead,  sendPackets, collectRun};

}  // namespace

const Backend& socketBackend() { return kSocketBackend; }

CardClaim claimOnSocketCard(HANDLE h, unsigned claim) {
    auto dev = lookup(h);
    if (!dev) return CardClaim::NotKept;
    uint32_t status = wire::kFailed;
    if (!mainRequest(*dev, wire::kClaimRequest, claim, kRequestTimeoutMs, &status))
        return CardClaim::NotKept;  // the card is gone: the calls that follow say so
    if (status == wire::kOk) return CardClaim::Granted;
    if (status == wire::kBusy) return CardClaim::Refused;
    return CardClaim::NotKept;
}

uint32_t hostBufferOnSocketCard(HANDLE h) {
    auto dev = lookup(h);
    if (!dev) return 0;
    const int64_t known = dev->hostBuffer.load();
    if (known >= 0) return uint32_t(known);
    uint32_t status = wire::kFailed, bytes = 0;
    if (!mainRequest(*dev, wire::kHostBufferRequest, 0, kRequestTimeoutMs, &status, &bytes))
        return 0;  // the card is gone: the calls that follow say so
    const uint32_t held = status == wire::kOk ? bytes : 0;
    dev->hostBuffer.store(held);
    return held;
}

}  // namespace dq4410::platform
