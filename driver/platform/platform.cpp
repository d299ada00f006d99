// The platform services that do not depend on the backend: named objects,
// caller events, pages, ticks; and the dispatch to the current backend.
// 64-bit inode and offset calls in the 32-bit build too: readdir and stat
// fail with EOVERFLOW on file systems with large inode numbers otherwise.
#define _FILE_OFFSET_BITS 64

#include "platform/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <set>

#include "platform/descriptor.h"
#include "platform/driver_request.h"
#include "userinc/handle.h"
#include "userinc/named_lock.h"
#include "wire/device_dir.h"
#include "wire/framing.h"

namespace dq4410::platform {

namespace {

bool isNone(HANDLE h) { return !isValidHandle(h); }

}  // namespace

std::string deviceDirectory() { return wire::deviceDirectory(); }
std::string lockDirectory() { return wire::lockDirectory(); }

namespace {

// Which backend serves an open handle. Handles are descriptors of either
// backend, so they never collide; an unknown one goes to the socket backend,
// which fails it like any closed handle.
struct Routes {
    std::mutex lock;
    // openDevice files a handle here and closeDevice takes it out. The pointer is to a backend's
    // own table, so a reference from backendFor stays good after the lock is let go.
    std::map<HANDLE, const Backend*> byHandle;
    // A handle in this set also has an entry in byHandle, and that entry is the socket backend.
    // The set alone tells a served card from any other socket card.
    std::set<HANDLE> served;  // cards reached through a card service
};
Routes& routes() {
    static Routes r;
    return r;
}
// The lock covers the lookup and not the transfer that follows, so a long read on one card does
// not hold up calls on another.
const Backend& backendFor(HANDLE h) {
    Routes& r = routes();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.byHandle.find(h);
    return it == r.byHandle.end() ? socketBackend() : *it->second;
}

}  // namespace

void initialise() {
    // The first call builds the function's static table. Statics are destroyed in reverse order of
    // construction, so the table outlives whatever is built after this point.
    routes();
    socketBackend().init();
    usbBackend().init();
}

Transport transportOf(const DeviceFacts& facts) {
    // This test has to come first: a served card's facts also say backend "usb". The path
    // "usb:1-2.3" gives Usb, a node with a served USB path beside it gives Served, and any other
    // node gives Socket.
    if (facts.served) return Transport::Served;
    return facts.backend == "usb" ? Transport::Usb : Transport::Socket;
}

// Answers from what openDevice filed, without looking at the path again. A handle that is not
// filed counts as Socket, in line with backendFor.
Transport transportOf(HANDLE h) {
    Routes& r = routes();
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.served.count(h)) return Transport::Served;
    auto it = r.byHandle.find(h);
    return it != r.byHandle.end() && it->second == &usbBackend() ? Transport::Usb : Transport::Socket;
}

HANDLE openDevice(const std::string& path, int* error) {
    int dummy = 0;
    // Routed by what the path is (deviceFacts, as the card's description
    // says it): a USB card on this host's bus to the USB backend, a card
    // node (simulated, or served by a card service) to the socket backend.
    const Transport transport = transportOf(deviceFacts(path));
    // Served and Socket both open through the socket backend. They differ only in the mark that is
    // kept in the served set below.
    const Backend& backend = transport == Transport::Usb ? usbBackend() : socketBackend();
    const bool served = transport == Transport::Served;
    HANDLE h = backend.open(path, error ? error : &dummy);
    if (!isNone(h)) {
        Routes& r = routes();
        std::lock_guard<std::mutex> hold(r.lock);
        r.byHandle[h] = &backend;
        if (served) {
            r.served.insert(h);
        } else {
            // Descriptor numbers are used again after a close, so a mark left from an earlier
            // handle of the same number must not stick to this card.
            r.served.erase(h);
        }
    }
    return h;
}

CardClaim claimOnCard(HANDLE h, unsigned claim) {
    // The backends are compared by address. A handle that no open has filed passes this test as a
    // socket handle, and the socket backend answers for it.
    if (isNone(h) || &backendFor(h) != &socketBackend()) return CardClaim::NotKept;
    return claimOnSocketCard(h, claim);
}

uint32_t hostBufferSamples(HANDLE h) {
    bool socket;
    {
        Routes& r = routes();
        std::lock_guard<std::mutex> hold(r.lock);
        // Both this figure and the socket card's answer below are in bytes, and a sample takes
        // two, hence the halving.
        if (r.served.count(h)) return wire::kServiceBufferBytes / 2;
        auto it = r.byHandle.find(h);
        // The table is read directly because backendFor would take the same non-recursive lock
        // again. Unlike there, a handle that is not filed does not count as a socket card here and
        // gives 0.
        socket = it != r.byHandle.end() && it->second == &socketBackend();
    }
    // Outside the lock: the card answers over its link.
    return socket ? hostBufferOnSocketCard(h) / 2 : 0;
}

void closeDevice(HANDLE h) {
    if (isNone(h)) return;
    const Backend& backend = backendFor(h);
    {
        Routes& r = routes();
        std::lock_guard<std::mutex> hold(r.lock);
        // The route goes before the descriptor is closed. In the other order, another thread's
        // open could be given the freed number and file its route, and this erase would then
        // remove the new card's entry.
        r.byHandle.erase(h);
        r.served.erase(h);
    }
    backend.close(h);
}

int32_t defaultTimeoutMs(uint32_t code, const void* in, uint32_t inLength) {
    DriverRequest req;
    // The code is tested first, so other requests are not decoded here. A bulk read with a short,
    // null or out-of-range pipe input fails decodeRequest and gets the bounded time-out, not the
    // endless one.
    if (code == DQ4410_IOCTL_BULK_READ && decodeRequest(code, in, inLength, &req) &&
        req.pipe == DQ4410_PIPE_SAMPLES) {
        return kNoTimeout;
    }
    return kRequestTimeoutMs;
}

bool deviceIoControl(HANDLE h, uint32_t code, const void* in, uint32_t inLength, void* out,
                     uint32_t outLength, uint32_t* returned) {
    return deviceIoControl(h, code, in, inLength, out, outLength, returned,
                           defaultTimeoutMs(code, in, inLength));
}

bool deviceIoControl(HANDLE h, uint32_t code, const void* in, uint32_t inLength, void* out,
                     uint32_t outLength, uint32_t* returned, int32_t timeoutMs) {
    uint32_t dummy = 0;
    if (!returned) returned = &dummy;
    *returned = 0;
    if (isNone(h)) {
        errno = EBADF;
        return false;
    }
    // Backends see a single value for "no limit": a caller's -5, for example, is passed on as -1.
    if (timeoutMs < 0) timeoutMs = kNoTimeout;
    return backendFor(h).ioControl(h, code, in, inLength, out, outLength, returned, timeoutMs);
}

bool streamRead(HANDLE h, unsigned pipe, void* buffer, uint32_t length, uint32_t* returned, bool ahead,
                uint32_t aheadLength) {
    uint32_t dummy = 0;
    if (!returned) returned = &dummy;
    *returned = 0;
    if (isNone(h)) {
        errno = EBADF;
        return false;
    }
    const Backend& backend = backendFor(h);
    if (!backend.streamRead) {
        // The pipe index goes out as the 4 little-endian bytes that decodeRequest takes apart:
        // pipe 2 becomes 02 00 00 00. The ahead arguments are dropped on this path, and the read
        // has no time-out, so it ends by completing, failing or being cancelled.
        const uint8_t in[4] = {uint8_t(pipe), uint8_t(pipe >> 8), uint8_t(pipe >> 16), uint8_t(pipe >> 24)};
        return backend.ioControl(h, DQ4410_IOCTL_BULK_READ, in, sizeof in, buffer, length, returned,
                                 kNoTimeout);
    }
    return backend.streamRead(h, pipe, buffer, length, returned, ahead, aheadLength);
}

unsigned writePackets(HANDLE h, unsigned pipe, const OutPacket* packets, unsigned count, bool* ok) {
    // Cleared up front so that packets which are never tried, after an early return or a break
    // below, read as not taken.
    std::fill(ok, ok + count, false);
    if (isNone(h)) {
        errno = EBADF;
        return 0;
    }
    const Backend& backend = backendFor(h);
    if (backend.writePackets) return backend.writePackets(h, pipe, packets, count, ok, kRequestTimeoutMs);
    const uint8_t in[4] = {uint8_t(pipe), uint8_t(pipe >> 8), uint8_t(pipe >> 16), uint8_t(pipe >> 24)};
    unsigned taken = 0;
    int error = 0;
    for (unsigned i = 0; i < count; ++i) {
        uint32_t moved = 0;
        ok[i] = backend.ioControl(h, DQ4410_IOCTL_BULK_WRITE, in, sizeof in,
                                  const_cast<void*>(packets[i].data), packets[i].length, &moved,
                                  kRequestTimeoutMs);
        if (ok[i]) {
            ++taken;
            continue;
        }
        // Kept aside because later calls in the loop may change errno. If the second of three
        // packets fails with EIO, the third is still sent: ok is true, false, true, the result is
        // 2 and errno is EIO. Had it failed with ETIMEDOUT, the third would not be sent and the
        // result would be 1.
        error = errno;
        // Only a packet the card refused lets the run go on: after a stall,
        // a cancel or a card gone the rest would only wait or fail in turn.
        if (error != EIO) break;
    }
    if (taken != count) errno = error;
    return taken;
}

SentRun sendPackets(HANDLE h, unsigned pipe, const OutPacket* packets, unsigned count) {
    if (isNone(h)) {
        errno = EBADF;
        return nullptr;
    }
    const Backend& backend = backendFor(h);
    if (!backend.sendPackets) {
        errno = ENOTSUP;
        return nullptr;
    }
    return backend.sendPackets(h, pipe, packets, count, kRequestTimeoutMs);
}

bool collectPackets(HANDLE h, const SentRun& run, int32_t waitMs) {
    // A null run counts as finished, so the null that sendPackets returns on failure can be passed
    // here without a check.
    if (!run || run->settled()) return true;
    const Backend* backend = isNone(h) ? nullptr : &backendFor(h);
    if (!backend || !backend->collectPackets) {
        // Settling the run lets a caller that loops until true come to an end. Packets already
        // answered keep their result, and the rest count as not taken.
        run->fail(EBADF, 0);
        return true;
    }
    return backend->collectPackets(h, run, waitMs < 0 ? kNoTimeout : waitMs);
}

unsigned streamQueuedReads(HANDLE h) { return isNone(h) ? 0 : backendFor(h).streamDepth; }

double streamRoundTrip(HANDLE h, unsigned pipe) {
    if (isNone(h)) return 0.0;
    const Backend& backend = backendFor(h);
    return backend.roundTrip ? backend.roundTrip(h, pipe) : 0.0;
}

void setStreamAhead(HANDLE h, unsigned pipe, unsigned reads) {
    if (isNone(h)) return;
    const Backend& backend = backendFor(h);
    if (backend.setAhead) backend.setAhead(h, pipe, reads);
}

bool startStream(HANDLE h, unsigned pipe, uint32_t chunk, unsigned depth, StreamData onData,
                 StreamEnd onEnd) {
    if (isNone(h)) return failWith(EBADF);
    const Backend& backend = backendFor(h);
    if (!backend.startStream) return failWith(EBADF);
    return backend.startStream(h, pipe, chunk, depth, std::move(onData), std::move(onEnd));
}

void stopStream(HANDLE h, unsigned pipe) {
    if (isNone(h)) return;
    const Backend& backend = backendFor(h);
    if (backend.stopStream) backend.stopStream(h, pipe);
}

void endStream(HANDLE h, unsigned pipe) {
    if (isNone(h)) return;
    const Backend& backend = backendFor(h);
    if (backend.endStream) backend.endStream(h, pipe);
}

void cancelTransfers(HANDLE h, unsigned pipe) {
    if (!isNone(h)) backendFor(h).cancel(h, pipe);
}

void forgetCancel(HANDLE h, unsigned pipe) {
    if (!isNone(h)) backendFor(h).forgetCancel(h, pipe);
}

// A null or -1 handle is gone by definition and is not passed to a backend.
bool deviceGone(HANDLE h) { return isNone(h) || backendFor(h).gone(h); }

void reportRefusedDirectory(const std::string& why) {
    // Callers pass the reason on whether or not there is one; an empty text means there is no
    // refusal to report.
    if (why.empty()) return;
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> hold(lock);
    // Keyed by the whole text, so a second directory, or a second reason for the same one, still
    // gets its own message.
    if (!reported.insert(why).second) return;
    std::fprintf(stderr,
                 "DQ4410: %s (another user may have made it); use a directory of your own: set "
                 "XDG_RUNTIME_DIR, or DQ4410_DEVICE_DIR (README: When things go wrong)\n",
                 why.c_str());
}

HANDLE createNamedObject(const std::string& name, bool* alreadyExisted) {
    bool existed = false;
    std::string why;
    const int fd = liftDescriptor(named_lock::acquire(name, &existed, &why));
    if (fd < 0) reportRefusedDirectory(why);
    if (alreadyExisted) *alreadyExisted = existed;
    return fd < 0 ? DQ4410_INVALID_HANDLE : toHandle(fd);
}

void closeNamedObject(HANDLE h) {
    if (!isNone(h)) ::close(toFd(h));
}

void releaseNamedObject(HANDLE h) {
    // flock belongs to the open file description, so LOCK_UN frees the name at once even if
    // duplicates of the descriptor exist. A close would free it only with the last of them.
    if (!isNone(h)) ::flock(toFd(h), LOCK_UN);
}

void signalCallerEvent(HANDLE h) {
    if (!isNone(h)) signalEventfd(toFd(h));
}

bool isEventDescriptor(HANDLE h) {
    if (isNone(h)) return false;
    const int64_t value = reinterpret_cast<intptr_t>(h);
    // Checked before the cast to int, which would cut a 64-bit value down to some other
    // descriptor's number: 0x100000005 would pass as 5.
    if (value < 0 || value > INT_MAX) return false;
    const int fd = int(value);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // An eventfd is an anonymous inode: no file type of its own. Its link in
    // /proc names the kind; without /proc the anonymous inode has to do.
    if ((st.st_mode & S_IFMT) != 0) return false;
    char link[64];
    // readlink writes no terminating zero. The zeroed array, with its last byte kept out of the
    // call, supplies one for strcmp.
    char target[64] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t k = ::readlink(link, target, sizeof target - 1);
    // Without /proc, any anonymous inode is accepted. With /proc mounted, a missing link means the
    // descriptor has gone, and the answer is false.
    if (k < 0) return errno == ENOENT && ::access("/proc/self", F_OK) != 0;
    return std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

bool CallerEvent::assign(HANDLE h) {
    int fd = -1;
    if (!isNone(h)) {
        if (!isEventDescriptor(h)) return false;
        // The duplicate shares the caller's eventfd counter, so a write to it wakes the caller's
        // waiters. It gets a number of 3 or more, clear of the standard streams, and is not passed
        // on through exec. It is made before the swap, so a failure leaves the old registration in
        // place.
        fd = ::fcntl(toFd(h), F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return false;
    }
    int old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old = m_fd;
        m_fd = fd;
    }
    // signal holds the mutex for its whole write, so after the swap no thread can still be using
    // the old number.
    if (old >= 0) ::close(old);
    return true;
}

void CallerEvent::clear() {
    int old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old = m_fd;
        // Reset so that a second clear, or the destructor after one, does not close a number that
        // may by then belong to another file.
        m_fd = -1;
    }
    if (old >= 0) ::close(old);
}

void CallerEvent::signal() {
    // Under the lock: a registration that replaces this one closes the
    // duplicate only after the write, so the number is never reused under it.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) signalEventfd(m_fd);
}

// Tells whether an event is registered, not whether it has been signalled.
bool CallerEvent::isSet() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fd >= 0;
}

void* allocPages(std::size_t bytes) {
    // mmap refuses a length of zero, and it reports failure as MAP_FAILED, which is not null; both
    // cases reach the caller as null.
    if (bytes == 0) return nullptr;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void freePages(void* p, std::size_t bytes) {
    // bytes must be the size given to allocPages, since munmap works on a range: a smaller size
    // would leave the remaining pages mapped.
    if (p && bytes) ::munmap(p, bytes);
}

uint32_t tickCount() {
    using namespace std::chrono;
    // Compare ticks by unsigned 32-bit subtraction, which holds across the wrap: from 0xFFFFFFFB
    // to 5 gives 10 ms. Spans of about 49.7 days or more cannot be told from shorter ones.
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace dq4410::platform
