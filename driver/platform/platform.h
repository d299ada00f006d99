// The platform layer: what the library needs from the operating system, in
// place of the Windows services it was designed around. The card side sits
// behind backends (tables of operations): USB cards through libusb, and the
// card nodes of the device directories through sockets (simulated cards, and
// USB cards that the card service serves).
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dq4410.h"
#include "wire/device_dir.h"

namespace dq4410::platform {

// ---- device interfaces --------------------------------------------------
// The device directory: $DQ4410_DEVICE_DIR, else the per-user default that
// the simulator uses too. Created private to the user (0700) when needed.
std::string deviceDirectory();
// Where the lock files of named objects live: $DQ4410_LOCK_DIR; else the
// folder ".locks" inside the device directory, named by its real path, so
// processes that name one device directory differently share their claims.
std::string lockDirectory();

// Paths of the present card interfaces, in index order: USB cards first (by
// bus, then port path), then the simulated cards of the device directory,
// then the cards of other machines that `dq4410 remote` links bring (by the
// link's name, then node number; wire::remoteLinksDirectory).
// $DQ4410_BACKEND = usb | sim | all (default; unset or empty too) keeps to
// one kind; any other value counts no card and says so once on stderr.
// Empty when there is no card.
std::vector<std::string> enumerateDevices();

// Paths of the USB cards on this host's bus ("usb:1-2.3"), in bus and port
// order, whether a card service serves them or not: the cards a card service
// takes to serve. Empty while the card ID list is empty, and in a library
// built without the USB backend.
std::vector<std::string> enumerateBusCards();

// What names a card whatever its index (which changes as other cards come
// and go, and with DQ4410_BACKEND): a USB card's path (bus and port path,
// "usb:1-2.3"), a card node (a simulated card's, or one the card service
// serves) by the real path of its directory ("sim:/run/user/1000/dq4410/card0").
// Claims are named by it.
std::string cardIdentity(const std::string& path);

// How a card interface found by enumerateDevices is reached.
struct DeviceFacts {
    std::string backend;  // "usb" (a USB card, here or through the card service) or "sim"
    std::string usbPath;  // a USB card's bus and port path ("usb:1-2.3"); empty for a simulated card
    std::string node;     // the socket node opened: a simulated card's or the card service's; else empty
    bool served = false;  // a USB card reached through the card service (dq4410d)
    std::string host;     // the link of a card on another machine (`dq4410 remote`); else empty
};
DeviceFacts deviceFacts(const std::string& path);

// The way samples travel to a card: a socket to the simulated card, a socket
// to the card service and USB behind it, or USB from this process.
enum class Transport { Socket, Served, Usb };
Transport transportOf(const DeviceFacts& facts);
Transport transportOf(HANDLE h);

// Who holds a named object (createNamedObject): "PID NAME" of the process
// whose lock is on its file, empty when nobody holds it or that cannot be
// told. Creates and takes nothing.
std::string namedObjectHolder(const std::string& name);
// What the card service behind a served node says of the card's holders:
// "ai PID NAME" and "aoN PID NAME" lines; empty when it says nothing.
std::string servedHolders(const std::string& node);

// Opens a card interface; DQ4410_INVALID_HANDLE on failure, *error receives
// the system error (errno) or 0.
HANDLE openDevice(const std::string& path, int* error);
void closeDevice(HANDLE h);
// Samples that the path to an open card holds besides the card's own FIFO:
// a card service's host buffer for a card reached through its node, else 0.
// A node with no word of the service beside it (one forwarded from another
// machine) is asked, once per handle (hostBufferOnSocketCard).
uint32_t hostBufferSamples(HANDLE h);

// ---- driver requests ----------------------------------------------------
// How long one request may take. The card takes command and output packets
// and hands out status packets at once, so a request on the command, output
// or status pipe (and set interface, reset) that has not completed within
// kRequestTimeoutMs has met a stalled card: it gives up and fails like any
// failed transfer. Sample-pipe reads wait without limit by default: the AI
// engines bound them with their own time-outs and cancelTransfers.
inline constexpr int32_t kNoTimeout = -1;
inline constexpr int32_t kRequestTimeoutMs = 2000;
// The limit a request gets when its caller names none: kNoTimeout for a bulk
// read on the sample pipe, kRequestTimeoutMs for everything else.
int32_t defaultTimeoutMs(uint32_t code, const void* in, uint32_t inLength);

// One blocking driver request (DQ4410_IOCTL_*). Bulk read / write take a
// 4-byte pipe index as input and the data buffer as output buffer; set
// interface takes a 2-byte setting; reset takes nothing. Returns true on
// success; *returned receives the byte count moved (0 on failure).
// Transfers on different pipes of one handle never wait for each other;
// transfers on one pipe are serialised. A vanished card fails at once.
// The first form uses defaultTimeoutMs; the second gives up after timeoutMs
// milliseconds (kNoTimeout: no limit), failing with errno ETIMEDOUT.
bool deviceIoControl(HANDLE h, uint32_t code, const void* in, uint32_t inLength, void* out,
                     uint32_t outLength, uint32_t* returned);
bool deviceIoControl(HANDLE h, uint32_t code, const void* in, uint32_t inLength, void* out,
                     uint32_t outLength, uint32_t* returned, int32_t timeoutMs);

// Makes a transfer blocked on this pipe of this handle fail now (and any
// that starts before the cancel is taken up). Later transfers work again.
// The transfer in flight when the cancel arrives takes it up, whether it then
// fails or had already completed; with none in flight the cancel stays
// pending and the next transfer on that pipe fails at once.
void cancelTransfers(HANDLE h, unsigned pipe);
// Drops a cancel that is still pending on this pipe (say, before a new run
// starts reading a pipe whose last reader was cancelled while idle).
void forgetCancel(HANDLE h, unsigned pipe);

// ---- streamed sample reads ------------------------------------------------
// A bulk read on an IN pipe (no time-out) that keeps the card busy: with
// ahead true, the request for the pipe's next read, of the same length, goes
// to the card before this read's answer is waited for, so the card never
// waits for the host between two transfers. The read that follows one with
// ahead true must be a streamRead of the same length: it takes the answer
// already asked for (and may ask ahead again). endStream drops a request
// asked ahead and whatever its answer brings; call it before anything else
// reads the pipe (the run ended). A cancel drops it too. A backend that
// cannot ask ahead reads as deviceIoControl does. The USB backend asks
// further ahead: from the first read with ahead true until endStream (or a
// cancel, or a failed read), kUsbStreamReads reads of that length stay queued
// on the card, each queued again once its data is taken, and every streamRead
// takes the stream's data in order, whatever its length and ahead.
// aheadLength, when neither 0 nor length, makes this read the one before a
// stream of reads of aheadLength (a run's settling read before its first
// transfer): with ahead true, the stream's first reads (as many as
// setStreamAhead keeps beyond one, and the one read next) go to the card in
// the same send as this read, so that over a slow link the stream's data
// does not wait a round trip for them. The read that follows must then be a
// streamRead of aheadLength. A backend that cannot, or need not (the USB
// backend), makes this one read as deviceIoControl does.
// Returns as deviceIoControl.
bool streamRead(HANDLE h, unsigned pipe, void* buffer, uint32_t length, uint32_t* returned, bool ahead,
                uint32_t aheadLength = 0);
void endStream(HANDLE h, unsigned pipe);
// The reads of a stream's length that the backend may hold completed in the
// host beyond the one being read: samples that have left the card's FIFO
// while the reader was away. The USB backend keeps kUsbStreamReads reads
// queued on the card; 0 for a backend that counts none.
inline constexpr unsigned kUsbStreamReads = 4;
unsigned streamQueuedReads(HANDLE h);
// The round trip of the link to the card, in seconds, as the pipe's
// connection measured it (the socket backend: the hello that opens it, made
// now when the pipe has none, so that the run's first transfer does not pay
// for it); 0 where none is measured (the USB backend, a card on this host's
// bus).
double streamRoundTrip(HANDLE h, unsigned pipe);
// With ahead true, a backend that can keeps `reads` reads of the stream's
// length asked beyond the one being read (default 1), so that a link with a
// long round trip carries the stream: every following read of the pipe must
// be a streamRead of that length until as many have been read without ahead
// (or endStream). Ignored by the USB backend, which queues kUsbStreamReads.
void setStreamAhead(HANDLE h, unsigned pipe, unsigned reads);

// ---- a stream handed to a callback (the card service) ----------------------
// Keeps `depth` reads of `chunk` bytes queued on an IN pipe, so the card's
// FIFO is drained while the host is busy elsewhere. Every completed read is
// handed to onData in the card's order, on the backend's event thread
// (onData must be quick and must not call back into the stream), and queued
// again. onEnd runs once if the stream ends by itself: ENODEV when the card
// left (the handle is then gone), EIO when a read failed; it must not call
// stopStream. While streaming, the pipe takes no other transfer. False
// (errno set) when the pipe is busy, or h is no open handle of a backend that
// streams so (EBADF; the USB backend does, the socket backend does not).
using StreamData = std::function<void(const uint8_t* data, uint32_t length)>;
using StreamEnd = std::function<void(int error)>;
bool startStream(HANDLE h, unsigned pipe, uint32_t chunk, unsigned depth, StreamData onData,
                 StreamEnd onEnd);
// Cancels the queued reads and returns once none is left; data that came
// before the cancel took effect may still reach onData until then.
void stopStream(HANDLE h, unsigned pipe);

// ---- a run of writes on one pipe --------------------------------------------
// Sends `count` packets on an OUT pipe in order, each its own bulk write as
// deviceIoControl makes it, with no other transfer of this handle on the pipe
// between them. A backend that can (the socket backend) sends every request
// before it waits for their answers, so the card never waits for the host in
// between. ok[i] receives whether packet i was taken. A packet the card
// refused does not keep the later ones back; a stalled pipe (no answer for
// kRequestTimeoutMs) or a cancel fails the rest of the run.
// Returns how many packets were taken (errno set when fewer).
struct OutPacket {
    const void* data;
    uint32_t length;
};
unsigned writePackets(HANDLE h, unsigned pipe, const OutPacket* packets, unsigned count, bool* ok);

// ---- runs of writes sent ahead of their answers ---------------------------------
// Over a link with a long round trip (a card on another machine) a sender
// that waits for each run's answers before sending the next pays one round
// trip per run. sendPackets sends a run as writePackets does (in order, no
// other transfer of the pipe between its packets) and returns without
// waiting; collectPackets takes its answers later. The answers of a pipe's
// runs come back in the order the runs went, and every other transfer on
// the pipe takes those before its own (for as long as the card keeps
// answering them): a run's answers are its own, whoever reads them off the
// connection. A card that gives no answer for
// kRequestTimeoutMs, a cancel, a broken connection or the handle's close
// settles every run still on its way: a packet whose answer never came
// counts as not taken. A run nobody collects any more is held (bounded by
// what its sender sent) until its answers come or its connection goes.
class SentPackets {
public:
    SentPackets(unsigned pipe, unsigned count) : m_pipe(pipe), m_ok(count, 0) {}
    SentPackets(const SentPackets&) = delete;
    SentPackets& operator=(const SentPackets&) = delete;

    unsigned pipe() const { return m_pipe; }
    unsigned count() const { return unsigned(m_ok.size()); }
    // True once every packet is answered or failed; the figures below are
    // final from then on.
    bool settled() const { return m_settled.load(std::memory_order_acquire); }
    bool taken(unsigned i) const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return i < m_ok.size() && m_ok[i] != 0;
    }
    unsigned takenCount() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_taken;
    }
    int error() const {  // why some were not taken (errno), 0 when all were
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_error;
    }
    int64_t answeredNs() const {  // CLOCK_MONOTONIC ns of the last answer (or the failure)
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_answeredNs;
    }

    // The backend's side. The next packet's answer (err: why it was refused).
    void answer(bool ok, int err, int64_t nowNs) {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (m_settled.load() || m_answered >= m_ok.size()) return;
        m_ok[m_answered++] = ok ? 1 : 0;
        if (ok) ++m_taken;
        else m_error = err;
        m_answeredNs = nowNs;
        if (m_answered == m_ok.size()) m_settled.store(true, std::memory_order_release);
    }
    // The packets not answered yet will never be: settles the run.
    void fail(int err, int64_t nowNs) {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (m_settled.load()) return;
        if (m_answered < m_ok.size()) m_error = err;
        m_answered = unsigned(m_ok.size());
        m_answeredNs = nowNs;
        m_settled.store(true, std::memory_order_release);
    }

private:
    const unsigned m_pipe;
    mutable std::mutex m_mutex;
    std::vector<uint8_t> m_ok;
    unsigned m_answered = 0, m_taken = 0;
    int m_error = 0;
    int64_t m_answeredNs = 0;
    std::atomic<bool> m_settled{false};
};
using SentRun = std::shared_ptr<SentPackets>;
// Null (errno ENOTSUP) where the backend cannot send ahead (use
// writePackets), or EBADF/EINVAL; a run that could not be sent comes back
// settled, its packets not taken.
SentRun sendPackets(HANDLE h, unsigned pipe, const OutPacket* packets, unsigned count);
// Waits up to waitMs (0: takes what has come; kNoTimeout: until settled)
// for the run's answers. True once it is settled.
bool collectPackets(HANDLE h, const SentRun& run, int32_t waitMs);

// True once the connection to the card behind h is dead for good: the card
// was unplugged, whatever served it died, or the handle was closed (null, -1
// and unknown handles count as gone). No transfer on h can succeed again;
// only a new open can reach the card. A failed transfer on a connection that
// is still alive (the card refused it, it was cancelled, it timed out) leaves
// this false: such a failure may pass. Cheap, never blocks on the card.
bool deviceGone(HANDLE h);

// ---- backends -----------------------------------------------------------
// The operations a card backend supplies. The socket backend talks to card
// nodes (the simulator's, the card service's), the USB backend to real cards
// in this process through libusb (bulk
// endpoints in pipe order). Handles of a backend are never null and never -1,
// and are descriptors, so the two backends' handles never collide.
//
// ioControl's time-out: timeoutMs is the most the request may take in all,
// waiting for the pipe's earlier transfers included (runs of writes sent
// ahead are waited for while the card keeps answering them, the time-out
// counted from then; see sendPackets); kNoTimeout waits until
// the request completes, fails or is cancelled. A request that runs out of
// time returns false with errno ETIMEDOUT, is abandoned on the card's side
// (a write that timed out may or may not have reached the card; no answer
// of it is ever delivered to a later request) and leaves the pipe usable:
// the next transfer on it starts afresh. The platform layer always passes a
// time-out (defaultTimeoutMs when the caller names none), so a backend never
// needs one of its own for bulk transfers. Set interface and reset may keep
// the bound of the backend's own library instead (libusb's control
// time-outs); the socket backend, whose session connection carries them,
// counts one that runs out of time as a card gone for good.
struct Backend {
    const char* name;
    void (*init)();  // at library load, before any other operation
    std::vector<std::string> (*enumerate)();
    HANDLE (*open)(const std::string& path, int* error);
    void (*close)(HANDLE h);
    bool (*ioControl)(HANDLE h, uint32_t code, const void* in, uint32_t inLength, void* out,
                      uint32_t outLength, uint32_t* returned, int32_t timeoutMs);
    void (*cancel)(HANDLE h, unsigned pipe);
    void (*forgetCancel)(HANDLE h, unsigned pipe);
    // deviceGone above, for a handle of this backend: true once no transfer
    // on it can succeed again (device removed, connection closed by the other
    // side, handle closed or unknown). Must not block on the device.
    bool (*gone)(HANDLE h);
    // streamRead and endStream above; null when the backend cannot ask ahead
    // (streamRead then goes through ioControl).
    bool (*streamRead)(HANDLE h, unsigned pipe, void* buffer, uint32_t length, uint32_t* returned,
                       bool ahead, uint32_t aheadLength) = nullptr;
    void (*endStream)(HANDLE h, unsigned pipe) = nullptr;
    // streamQueuedReads below, for a handle of this backend.
    unsigned streamDepth = 0;
    // writePackets above, with the time-out of each answer; null when the backend
    // writes one packet after the other (writePackets then goes through
    // ioControl).
    unsigned (*writePackets)(HANDLE h, unsigned pipe, const OutPacket* packets, unsigned count, bool* ok,
                             int32_t timeoutMs) = nullptr;
    // streamRoundTrip and setStreamAhead above; null where the backend
    // measures no round trip and asks one read ahead at most.
    double (*roundTrip)(HANDLE h, unsigned pipe) = nullptr;
    void (*setAhead)(HANDLE h, unsigned pipe, unsigned reads) = nullptr;
    // sendPackets and collectPackets above; null where the backend cannot
    // send ahead.
    SentRun (*sendPackets)(HANDLE h, unsigned pipe, const OutPacket* packets, unsigned count,
                           int32_t timeoutMs) = nullptr;
    bool (*collectPackets)(HANDLE h, const SentRun& run, int32_t waitMs) = nullptr;
    // startStream and stopStream above; null where the backend keeps no
    // reads queued for a callback (startStream then fails with EBADF).
    bool (*startStream)(HANDLE h, unsigned pipe, uint32_t chunk, unsigned depth, StreamData onData,
                        StreamEnd onEnd) = nullptr;
    void (*stopStream)(HANDLE h, unsigned pipe) = nullptr;
};
// Each is built from platform/<name>_backend.cpp; a build without the USB
// backend (see DQ4410_BACKENDS in driver/CMakeLists.txt) takes its null
// stand-in from platform/usb_null_backend.cpp, which finds no card.
const Backend& socketBackend();
const Backend& usbBackend();

// ---- claims kept by the card's server ----------------------------------------
// A card served by the card service has its claims kept there, for every
// program and user: the analog input (claim 0) and AO channel c (claim 1 + c)
// belong to one handle at a time, until it is closed. Granted: this handle
// holds it (now or already); Refused: another program does; NotKept: the
// card's server keeps no claims (the simulator, a USB card in this process,
// or a card gone), and the named objects alone decide.
enum class CardClaim { Granted, Refused, NotKept };
CardClaim claimOnCard(HANDLE h, unsigned claim);
CardClaim claimOnSocketCard(HANDLE h, unsigned claim);  // the socket backend's
// The bytes of samples the server of a socket card holds between it and its
// programs, as it answers (wire::kHostBufferRequest; 0 from one that holds
// none or does not know the request, or a card gone). Asked once per handle.
uint32_t hostBufferOnSocketCard(HANDLE h);
// The paths the USB backend enumerates start with this: deviceFacts tells a
// USB card on the bus by it, and openDevice routes such a card to the USB
// backend (to its stand-in too, which fails it as an absent card).
using wire::isUsbPath;
using wire::kUsbPathPrefix;


// Called once as the library loads, before any export can run: whatever the
// platform keeps is then built before, and destroyed after, the library
// object whose unload closes every card.
void initialise();

// Says once per process, on standard error, that a directory the library
// would use is refused and why (why: "the device directory X is refused: it
// is a symbolic link"), with the way out.
void reportRefusedDirectory(const std::string& why);

// ---- named objects ------------------------------------------------------
// A cross-process named object: exists while some process holds it open.
// Returns the handle (never null or -1 on success) and sets *alreadyExisted
// when another holder had it; DQ4410_INVALID_HANDLE when it cannot be made,
// among others when the lock directory, or the device directory it lies in,
// is not a private directory of the user (owned by the user, writable by
// nobody else, not a symbolic link; the default device directory itself
// must not be a link either). Such a directory is refused, never re-moded.
HANDLE createNamedObject(const std::string& name, bool* alreadyExisted);
void closeNamedObject(HANDLE h);
// Lets go of the name while the handle stays open (closeNamedObject still
// closes it): another holder may take the name from now on.
void releaseNamedObject(HANDLE h);

// ---- caller-owned events (eventfd descriptors carried in HANDLE) ---------
// Signals a caller's event; null and -1 are ignored. Never closes it.
void signalCallerEvent(HANDLE h);
// True when h is an open eventfd descriptor of this process.
bool isEventDescriptor(HANDLE h);

// A caller's event as the library keeps it from registration to use: the
// library's own duplicate of the caller's eventfd. The caller may close its
// descriptor at any time (and the system may hand the number out again for a
// file); the library still signals the event it was given and never writes
// into anything else. The duplicate is the library's: it is closed when the
// registration is replaced or cleared and when the holder goes; the caller's
// descriptor is never closed. One thread may signal while another registers.
class CallerEvent {
public:
    CallerEvent() = default;
    CallerEvent(const CallerEvent&) = delete;
    CallerEvent& operator=(const CallerEvent&) = delete;
    ~CallerEvent() { clear(); }

    // Registers h in place of the previous event. Null and -1 mean none.
    // False, with the registration unchanged, when h is not an open eventfd
    // or cannot be duplicated.
    bool assign(HANDLE h);
    void clear();
    // Signals the registered event; nothing when there is none.
    void signal();
    bool isSet();

private:
    std::mutex m_mutex;
    int m_fd = -1;  // the library's duplicate, -1 when none
};

// ---- a lock whose wait can be bounded ------------------------------------
// Meets the standard's timed-lockable requirements (so std::unique_lock and
// std::lock_guard take it). Built on a plain mutex and a condition variable:
// std::timed_mutex waits in a call that ThreadSanitizer does not follow,
// which then reports every unlock of it as wrong.
// It is taken in the order it was asked for: a thread that sends run after
// run on a pipe (an AO write) would otherwise take it back at each unlock,
// and a digital write waiting beside it would time out.
class TimedMutex {
public:
    TimedMutex() = default;
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    void lock() {
        std::unique_lock<std::mutex> hold(m_mutex);
        const uint64_t ticket = m_next++;
        m_cv.wait(hold, [&] { return mayTake(ticket); });
        m_held = true;
    }
    bool try_lock() {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (m_held || m_serving != m_next) return false;  // held, or others wait first
        ++m_next;
        m_held = true;
        return true;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
        std::unique_lock<std::mutex> hold(m_mutex);
        const uint64_t ticket = m_next++;
        if (!m_cv.wait_for(hold, wait, [&] { return mayTake(ticket); })) {
            // Not its turn yet (its turn with the lock free would have
            // satisfied the wait): the turn is passed over when it comes.
            m_abandoned.insert(ticket);
            return false;
        }
        m_held = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_held = false;
            ++m_serving;
            while (m_abandoned.erase(m_serving) != 0) ++m_serving;
        }
        m_cv.notify_all();  // the next turn's waiter, whichever it is
    }

private:
    bool mayTake(uint64_t ticket) const { return !m_held && m_serving == ticket; }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_held = false;
    uint64_t m_next = 0;             // the turn the next caller gets
    uint64_t m_serving = 0;          // the turn that may take the lock
    std::set<uint64_t> m_abandoned;  // turns whose waiters gave up
};

// Takes a pipe's or connection's lock within a request's time-out (negative:
// no limit); the wait behind earlier requests counts against it.
inline bool lockWithin(std::unique_lock<TimedMutex>& lock, int32_t timeoutMs) {
    if (timeoutMs >= 0) return lock.try_lock_for(std::chrono::milliseconds(timeoutMs));
    lock.lock();
    return true;
}

// ---- memory and time ----------------------------------------------------
void* allocPages(std::size_t bytes);  // zeroed pages, or null
void freePages(void* p, std::size_t bytes);
uint32_t tickCount();  // milliseconds, monotonic, wraps at 2^32

}  // namespace dq4410::platform
