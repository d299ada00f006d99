// The USB backend: real cards through libusb-1.0.
//
// A card is a USB device whose vendor:product pair is on the card ID list
// (usb_ids.h). Its pipes 0..3 are the first four endpoints of interface 0 in
// descriptor order: 0 and 1 bulk OUT, 2 and 3 bulk IN. Every transfer is one
// asynchronous libusb transfer waited for on the caller's thread; one event
// thread per process runs libusb's completions, so transfers on different
// pipes never wait for each other and a blocked one can be cancelled.
//
// A run of writes (writePackets) goes to the card the same way: every packet
// of it submitted at once on its OUT pipe, in order, the answers collected
// after, so the card never waits for the host between two packets.
//
// Sample streams keep several reads queued on an IN pipe (Stream below), in
// one of two ways: the card service takes each completed read through a
// callback and the read goes back to the card at once (startStream); the
// library's own sample reads (streamRead) take the completed reads in order,
// and each goes back to the card once its data is taken, so the host holds
// at most the queued reads and a reader that falls behind leaves the rest in
// the card's FIFO, as with a single read.
//
// The handle is an eventfd opened for the card: a real descriptor, so it can
// never equal a socket backend handle, is never 0 or -1, and goes away with
// the process.
#include "platform/platform.h"

#include <libusb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/descriptor.h"
#include "platform/driver_request.h"
#include "platform/handle_table.h"
#include "platform/usb_ids.h"

namespace dq4410::platform {

namespace {

// One line on standard error per distinct message: a program that retries an
// open in a loop does not flood the terminal.
void reportOnce(const std::string& text) {
    static std::mutex lock;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> hold(lock);
    if (said.insert(text).second) std::fprintf(stderr, "DQ4410: %s\n", text.c_str());
}

// The errno that stands for a libusb error code: the card gone, memory, a
// device another program holds, no permission; anything else the card or
// the bus refused (EIO).
int errnoOf(int libusbError) {
    switch (libusbError) {
    case LIBUSB_ERROR_NO_DEVICE:
        return ENODEV;
    case LIBUSB_ERROR_NO_MEM:
        return ENOMEM;
    case LIBUSB_ERROR_BUSY:
        return EBUSY;
    case LIBUSB_ERROR_ACCESS:
        return EACCES;
    default:
        return EIO;
    }
}

// The process's libusb context and its event thread. Built at library load
// (init), started at the first use, so a program that never looks for USB
// cards never starts libusb; stopped and joined when the library goes.
class UsbContext {
public:
    ~UsbContext() {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_ctx) return;
        m_stop.store(true);
        libusb_interrupt_event_handler(m_ctx);
        if (m_events.joinable()) m_events.join();
        libusb_exit(m_ctx);
    }

    libusb_context* get() {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_ctx || m_failed) return m_ctx;
        libusb_context* ctx = nullptr;
        int rc = libusb_init(&ctx);
        if (rc != 0) {
            m_failed = true;
            reportOnce(std::string("cannot use USB: ") + libusb_strerror(rc));
            return nullptr;
        }
        m_ctx = ctx;
        m_events = std::thread([this, ctx] {
            while (!m_stop.load()) {
                timeval tv{0, 200000};
                libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
            }
        });
        return m_ctx;
    }

private:
    std::mutex m_lock;
    libusb_context* m_ctx = nullptr;
    bool m_failed = false;
    std::atomic<bool> m_stop{false};
    std::thread m_events;
};

UsbContext& usbContext() {
    static UsbContext context;
    return context;
}

// Where a card sits: its bus and port path. Stable across replugging into the
// same port, unlike the device address.
struct Location {
    uint8_t bus = 0;
    std::vector<uint8_t> ports;
    bool operator<(const Location& o) const { return std::tie(bus, ports) < std::tie(o.bus, o.ports); }
    bool operator==(const Location& o) const { return bus == o.bus && ports == o.ports; }
    std::string path() const {
        // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, wrongly)
        // about operator+ of a C string and a temporary string.
        std::string p = kUsbPathPrefix;
        p += std::to_string(bus);
        p += '-';
        for (size_t i = 0; i < ports.size(); ++i) {
            if (i) p += '.';
            p += std::to_string(ports[i]);
        }
        return p;
    }
};

bool locate(libusb_device* d, Location* where) {
    uint8_t ports[8];
    int n = libusb_get_port_numbers(d, ports, sizeof ports);
    if (n <= 0) return false;  // a root hub, never a card
    where->bus = libusb_get_bus_number(d);
    where->ports.assign(ports, ports + n);
    return true;
}

bool listed(libusb_device* d, const std::vector<UsbId>& ids, UsbId* id) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(d, &desc) != 0) return false;
    *id = UsbId{desc.idVendor, desc.idProduct};
    return std::find(ids.begin(), ids.end(), *id) != ids.end();
}

std::string describe(const UsbId& id, const Location& where) {
    char text[64];
    std::snprintf(text, sizeof text, "USB card %04x:%04x at ", id.vendor, id.product);
    return text + where.path().substr(std::strlen(kUsbPathPrefix));
}

// The pipes of one interface setting: its first four endpoints, which must be
// bulk OUT, bulk OUT, bulk IN, bulk IN. Empty reason when they fit.
std::string pipeLayout(const libusb_interface_descriptor& alt, uint8_t endpoints[kPipeCount]) {
    if (alt.bNumEndpoints < kPipeCount) {
        return "interface 0 has " + std::to_string(alt.bNumEndpoints) +
               " endpoints, the card needs 4 (bulk OUT, OUT, IN, IN)";
    }
    for (unsigned i = 0; i < kPipeCount; ++i) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[i];
        const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
        const bool bulk = (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK;
        if (!bulk || in != (i >= 2)) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "endpoint %u of interface 0 (0x%02x) is not bulk %s, so it cannot be pipe %u",
                          i + 1, ep.bEndpointAddress, i >= 2 ? "IN" : "OUT", i);
            return text;
        }
        endpoints[i] = ep.bEndpointAddress;
    }
    return {};
}

struct Stream;
struct WriteRun;

struct Pipe {
    std::atomic<uint8_t> endpoint{0};
    TimedMutex serial;  // one transfer (or run of writes) at a time on this pipe
    std::mutex lock;    // the fields below, against cancel and the event thread
    std::condition_variable done;
    libusb_transfer* current = nullptr;  // submitted and not yet completed
    WriteRun* run = nullptr;             // a run of writes under way, owned by its writer
    bool inFlight = false;
    bool cancelPending = false;
    Stream* stream = nullptr;  // reads queued by startStream or streamRead, owned by it

    // Makes whatever single transfer or run of writes is under way end now.
    // With the lock held.
    void cancelUnderWay();
};

// The transfers of one run of writes, submitted together on one pipe. The
// counts and flags are guarded by the pipe's lock.
struct WriteRun {
    Pipe* pipe = nullptr;
    std::vector<libusb_transfer*> transfers;
    std::vector<unsigned char> finished;  // per transfer: its completion has come
    unsigned submitted = 0;
    unsigned answered = 0;
    std::chrono::steady_clock::time_point lastAnswer;

    // Cancels the transfers still on their way, the last first: the card
    // takes the packets in order, so what it took before the cancels landed
    // is always the run's first packets, never one with a gap before it.
    void cancelUnfinished() {
        for (unsigned i = submitted; i-- > 0;) {
            if (!finished[i]) libusb_cancel_transfer(transfers[i]);
        }
    }
};

void Pipe::cancelUnderWay() {
    if (current) libusb_cancel_transfer(current);
    if (run) run->cancelUnfinished();
}

// Reads kept queued on one pipe. Its fields other than the transfers are
// guarded by the pipe's lock.
struct Stream {
    struct Device* dev;
    Pipe* pipe;
    // Push (startStream): each completed read goes to onData and back to
    // the card. Pull (streamRead): it waits in `ready` until a reader has
    // taken its data, then goes back to the card.
    bool pull = false;
    StreamData onData;
    StreamEnd onEnd;
    std::vector<libusb_transfer*> transfers;
    std::vector<std::vector<uint8_t>> buffers;
    unsigned active = 0;  // submitted and not finished for good
    bool stopping = false;
    bool ended = false;
    std::condition_variable idle;
    // Pull only: completed reads in the card's order, the bytes of the first
    // one already taken, why the stream ended (0 while it runs), and the
    // readers waiting in it.
    std::deque<libusb_transfer*> ready;
    uint32_t taken = 0;
    int error = 0;
    unsigned readers = 0;

    // With the pipe's lock held.
    void cancelAll() {
        for (libusb_transfer* t : transfers) libusb_cancel_transfer(t);
        idle.notify_all();
    }
    // Ends the stream for `why`, with the pipe's lock held: the reads still
    // queued are cancelled and a waiting reader hears of it.
    void end(int why) {
        if (!ended && !error) error = why;
        ended = true;
        cancelAll();
    }
};

struct Device {
    libusb_device_handle* handle = nullptr;
    // The device opened and its port. The device is only compared, never
    // used: the open handle keeps it alive and unique until close.
    libusb_device* device = nullptr;
    Location where;
    int token = -1;
    std::atomic<bool> dead{false};  // unplugged or reset away: for good
    std::atomic<bool> closed{false};
    std::mutex control;  // set interface and reset
    Pipe pipes[kPipeCount];

    // Fails every transfer now and later: a card that left never comes back
    // under the same handle.
    void kill() {
        if (dead.exchange(true)) return;
        for (Pipe& p : pipes) {
            std::lock_guard<std::mutex> hold(p.lock);
            p.cancelUnderWay();
            if (p.stream) p.stream->cancelAll();
        }
    }
};

// Why the handle takes no transfer now, or 0: closed, or its card gone
// (both for good).
int deviceRefusal(const Device& dev) {
    if (dev.closed.load()) return EBADF;
    if (dev.dead.load()) return ENODEV;
    return 0;
}

// Whether this pipe may be used now: 0, or why not (deviceRefusal, or a
// cancel not yet taken up: ECANCELED). With the pipe's lock held. Asked
// again just before a submit: a cancel or unplug that came meanwhile still
// counts.
int pipeRefusal(const Device& dev, const Pipe& pipe) {
    if (int why = deviceRefusal(dev)) return why;
    return pipe.cancelPending ? ECANCELED : 0;
}

// pipeRefusal for a transfer that gives up at once: a pending cancel it
// meets is taken up by it.
int takePipeRefusal(const Device& dev, Pipe& pipe) {
    const int why = pipeRefusal(dev, pipe);
    if (why == ECANCELED) pipe.cancelPending = false;
    return why;
}

HandleTable<Device>& table() {
    static HandleTable<Device> t;
    return t;
}

std::shared_ptr<Device> lookup(HANDLE h) { return table().find(h); }

struct Completion {
    Pipe* pipe;
    bool finished = false;
};

void LIBUSB_CALL transferDone(libusb_transfer* t) {
    auto* c = static_cast<Completion*>(t->user_data);
    std::lock_guard<std::mutex> hold(c->pipe->lock);
    c->finished = true;
    c->pipe->done.notify_all();
}

// One transfer on a pipe whose serial lock the caller holds; usbTimeoutMs as
// libusb counts it (0: no limit).
bool transferHolding(Device& dev, unsigned index, void* buffer, uint32_t length, uint32_t* returned,
                     unsigned usbTimeoutMs);

bool pipeTransfer(Device& dev, unsigned index, void* buffer, uint32_t length, uint32_t* returned,
                  int32_t timeoutMs) {
    Pipe& pipe = dev.pipes[index];
    // The time-out covers the wait behind the pipe's earlier transfers too.
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<TimedMutex> serial(pipe.serial, std::defer_lock);
    if (!lockWithin(serial, timeoutMs)) return failWith(ETIMEDOUT);
    // libusb: 0 means no limit, so a spent time-out still gets 1 ms.
    unsigned usbTimeoutMs = 0;
    if (timeoutMs >= 0) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        usbTimeoutMs = unsigned(std::max<int64_t>(1, int64_t(timeoutMs) - spent));
    }
    return transferHolding(dev, index, buffer, length, returned, usbTimeoutMs);
}

bool transferHolding(Device& dev, unsigned index, void* buffer, uint32_t length, uint32_t* returned,
                     unsigned usbTimeoutMs) {
    Pipe& pipe = dev.pipes[index];
    {
        std::lock_guard<std::mutex> hold(pipe.lock);
        if (int why = takePipeRefusal(dev, pipe)) return failWith(why);
        pipe.inFlight = true;  // from here a cancel belongs to this transfer
    }
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t) {
        std::lock_guard<std::mutex> hold(pipe.lock);
        pipe.inFlight = false;
        return failWith(ENOMEM);
    }
    Completion completion{&pipe};
    libusb_fill_bulk_transfer(t, dev.handle, pipe.endpoint.load(), static_cast<unsigned char*>(buffer),
                              int(length), transferDone, &completion, usbTimeoutMs);
    int refused;  // why it was not submitted, 0 when it was
    {
        std::lock_guard<std::mutex> hold(pipe.lock);
        refused = pipeRefusal(dev, pipe);
        if (!refused) {
            const int rc = libusb_submit_transfer(t);
            refused = rc == 0 ? 0 : errnoOf(rc);
            if (rc == 0) pipe.current = t;
        }
    }
    int status = LIBUSB_TRANSFER_ERROR;
    bool cancelled;
    {
        std::unique_lock<std::mutex> hold(pipe.lock);
        if (!refused) {
            pipe.done.wait(hold, [&] { return completion.finished; });
            pipe.current = nullptr;
            status = t->status;
        }
        cancelled = pipe.cancelPending;
        pipe.cancelPending = false;  // taken up by this transfer
        pipe.inFlight = false;
    }
    const int actual = t->actual_length;
    libusb_free_transfer(t);
    if (refused == ENODEV || status == LIBUSB_TRANSFER_NO_DEVICE) dev.kill();
    if (dev.dead.load()) return failWith(ENODEV);
    if (refused) return failWith(cancelled ? ECANCELED : refused);
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        *returned = uint32_t(actual);
        return true;
    case LIBUSB_TRANSFER_CANCELLED:
        return failWith(cancelled ? ECANCELED : EIO);
    case LIBUSB_TRANSFER_TIMED_OUT:
        return failWith(ETIMEDOUT);
    case LIBUSB_TRANSFER_STALL:
        // The card halted the endpoint: clear it so the pipe's next transfer
        // reaches the card again.
        libusb_clear_halt(dev.handle, pipe.endpoint.load());
        return failWith(EIO);
    default:
        return failWith(EIO);
    }
}

// ---- runs of writes ------------------------------------------------------------

struct RunSlot {
    WriteRun* run;
    unsigned index;
};

void LIBUSB_CALL runTransferDone(libusb_transfer* t) {
    auto* slot = static_cast<RunSlot*>(t->user_data);
    WriteRun& run = *slot->run;
    std::lock_guard<std::mutex> hold(run.pipe->lock);
    run.finished[slot->index] = 1;
    ++run.answered;
    run.lastAnswer = std::chrono::steady_clock::now();
    // The writer wakes once, when the whole run is answered; until then it
    // only looks at the time of the last answer.
    if (run.answered == run.submitted) run.pipe->done.notify_all();
}

// What the answers of a run of writes came to.
struct RunTally {
    unsigned taken = 0;
    int unanswered = 0;   // why packets of the run were not answered, 0 none
    int firstStall = -1;  // the first packet the card refused with a stall
    bool takenAfterStall = false, stalledAfterStall = false, gone = false;
};

// Makes a transfer for each packet of the run (none when one cannot be
// made: ENOMEM).
int prepareRun(Device& dev, Pipe& pipe, WriteRun& run, std::vector<RunSlot>& slots,
               const OutPacket* packets, unsigned count) {
    run.pipe = &pipe;
    run.finished.assign(count, 0);
    slots.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        if (!t) {
            for (libusb_transfer* made : run.transfers) libusb_free_transfer(made);
            run.transfers.clear();
            return ENOMEM;
        }
        slots[i] = {&run, i};
        // An OUT transfer only reads its buffer.
        libusb_fill_bulk_transfer(t, dev.handle, pipe.endpoint.load(),
                                  static_cast<unsigned char*>(const_cast<void*>(packets[i].data)),
                                  int(packets[i].length), runTransferDone, &slots[i], 0);
        run.transfers.push_back(t);
    }
    return 0;
}

// Makes the run the pipe's transfer under way; 0, or why the pipe takes none.
int beginRun(Device& dev, Pipe& pipe, WriteRun& run) {
    std::lock_guard<std::mutex> hold(pipe.lock);
    if (int why = takePipeRefusal(dev, pipe)) return why;
    pipe.inFlight = true;  // from here a cancel belongs to this run
    pipe.run = &run;
    run.lastAnswer = std::chrono::steady_clock::now();
    return 0;
}

// Submits the run's transfers in order, one at a time under the lock, so
// that the answers of the first ones are taken in while the last ones go
// out. 0 when all went, else why the first one left (run.submitted) did not.
int submitRun(Device& dev, Pipe& pipe, WriteRun& run) {
    for (libusb_transfer* t : run.transfers) {
        std::lock_guard<std::mutex> hold(pipe.lock);
        if (int why = pipeRefusal(dev, pipe)) return why;
        if (int rc = libusb_submit_transfer(t)) return errnoOf(rc);
        ++run.submitted;
    }
    return 0;
}

// Waits until every submitted transfer is answered. One whose answers stop
// for timeoutMs (each answer gives the rest the time afresh) has met a
// stalled pipe: what is still on its way is given up. Ends the run on the
// pipe and takes up a cancel that came for it. Sets whether it timed out
// and whether it was cancelled.
void awaitRun(Pipe& pipe, WriteRun& run, int32_t timeoutMs, bool* timedOut, bool* cancelled) {
    std::unique_lock<std::mutex> hold(pipe.lock);
    *timedOut = false;
    while (run.answered < run.submitted) {
        if (timeoutMs < 0 || *timedOut) {
            pipe.done.wait(hold);
            continue;
        }
        const auto by = run.lastAnswer + std::chrono::milliseconds(timeoutMs);
        pipe.done.wait_until(hold, by);
        if (run.answered < run.submitted &&
            std::chrono::steady_clock::now() >= run.lastAnswer + std::chrono::milliseconds(timeoutMs)) {
            *timedOut = true;
            run.cancelUnfinished();
        }
    }
    pipe.run = nullptr;
    *cancelled = pipe.cancelPending;
    pipe.cancelPending = false;  // taken up by this run
    pipe.inFlight = false;
}

// Counts the answers: ok[i] for each packet taken, the stalls, a card gone,
// and why the unanswered ones were not answered.
RunTally tallyRun(const WriteRun& run, bool* ok, bool timedOut, bool cancelled) {
    RunTally tally;
    for (unsigned i = 0; i < run.submitted; ++i) {
        switch (run.transfers[i]->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            ok[i] = true;
            ++tally.taken;
            if (tally.firstStall >= 0) tally.takenAfterStall = true;
            break;
        case LIBUSB_TRANSFER_STALL:
            if (tally.firstStall < 0) {
                tally.firstStall = int(i);
            } else {
                tally.stalledAfterStall = true;
            }
            break;
        case LIBUSB_TRANSFER_NO_DEVICE:
            tally.gone = true;
            break;
        case LIBUSB_TRANSFER_CANCELLED:
        case LIBUSB_TRANSFER_TIMED_OUT:
            if (!tally.unanswered) tally.unanswered = cancelled ? ECANCELED : timedOut ? ETIMEDOUT : EIO;
            break;
        default:  // failed on the bus: refused like a stall, without the halt
            break;
        }
    }
    return tally;
}

// After a stall: clears the halted endpoint so the pipe's next transfer
// reaches the card again. A halted endpoint refuses every packet behind the
// one the card refused: those never reached the card, and are sent again one
// by one, as single writes after a refused one would have been. (When one
// behind it was taken, each refusal was the card's own.)
void recoverFromStall(Device& dev, unsigned index, const WriteRun& run, const OutPacket* packets, bool* ok,
                      int32_t timeoutMs, RunTally& tally) {
    libusb_clear_halt(dev.handle, dev.pipes[index].endpoint.load());
    if (!tally.stalledAfterStall || tally.takenAfterStall || tally.unanswered) return;
    for (unsigned i = unsigned(tally.firstStall) + 1; i < run.submitted; ++i) {
        // One that failed otherwise may have reached the card: it had its try.
        if (run.transfers[i]->status != LIBUSB_TRANSFER_STALL) continue;
        uint32_t moved = 0;
        ok[i] = transferHolding(dev, index, const_cast<void*>(packets[i].data), packets[i].length, &moved,
                                timeoutMs < 0 ? 0 : unsigned(std::max(timeoutMs, 1)));
        if (ok[i]) {
            ++tally.taken;
            continue;
        }
        // Only a refused packet lets the run go on.
        if (errno != EIO) {
            tally.unanswered = errno;
            return;
        }
    }
}

// A run of writes (platform::writePackets) on an OUT pipe: every packet is
// submitted before any answer is waited for. The card takes them in order;
// a packet it refuses (a stall) fails alone, a run whose answers stop for
// timeoutMs (each answer gives the rest the time afresh), a cancel or a card
// gone fail what is still on its way, as single writes do.
unsigned writeRun(Device& dev, unsigned index, const OutPacket* packets, unsigned count, bool* ok,
                  int32_t timeoutMs) {
    Pipe& pipe = dev.pipes[index];
    std::unique_lock<TimedMutex> serial(pipe.serial, std::defer_lock);
    if (!lockWithin(serial, timeoutMs)) return noneWritten(ETIMEDOUT);
    WriteRun run;
    std::vector<RunSlot> slots;
    if (int why = prepareRun(dev, pipe, run, slots, packets, count)) return noneWritten(why);
    if (int why = beginRun(dev, pipe, run)) {
        for (libusb_transfer* t : run.transfers) libusb_free_transfer(t);
        return noneWritten(why);
    }
    const int submitError = submitRun(dev, pipe, run);
    bool timedOut, cancelled;
    awaitRun(pipe, run, timeoutMs, &timedOut, &cancelled);
    RunTally tally = tallyRun(run, ok, timedOut, cancelled);
    if (tally.gone) dev.kill();
    if (submitError && !tally.unanswered) tally.unanswered = submitError;
    if (dev.dead.load()) tally.unanswered = ENODEV;
    if (tally.firstStall >= 0 && !dev.dead.load())
        recoverFromStall(dev, index, run, packets, ok, timeoutMs, tally);
    for (libusb_transfer* t : run.transfers) libusb_free_transfer(t);
    if (tally.taken == count) return tally.taken;
    errno = tally.unanswered ? tally.unanswered : EIO;
    return tally.taken;
}

// ---- streams ---------------------------------------------------------------

void LIBUSB_CALL streamDone(libusb_transfer* t) {
    auto* s = static_cast<Stream*>(t->user_data);
    Pipe& pipe = *s->pipe;
    int error = 0;
    bool stopping;
    {
        std::lock_guard<std::mutex> hold(pipe.lock);
        stopping = s->stopping || s->ended;
    }
    if (t->status == LIBUSB_TRANSFER_COMPLETED && !stopping && !s->dev->dead.load() && s->pull) {
        // The reader takes it, and queues it again; a stream that was
        // dropped meanwhile (a cancel) hands out nothing more.
        std::lock_guard<std::mutex> hold(pipe.lock);
        --s->active;
        if (!s->stopping && !s->ended) s->ready.push_back(t);
        s->idle.notify_all();
        return;
    }
    if (t->status == LIBUSB_TRANSFER_COMPLETED && !stopping && !s->dev->dead.load()) {
        // The event thread completes one pipe's reads in the order they were
        // queued, so the data goes out in the card's order.
        if (t->actual_length > 0) s->onData(t->buffer, uint32_t(t->actual_length));
        std::lock_guard<std::mutex> hold(pipe.lock);
        if (!s->stopping && !s->ended) {
            const int rc = libusb_submit_transfer(t);
            if (rc == 0) return;
            error = errnoOf(rc);
        }
    } else if (t->status == LIBUSB_TRANSFER_NO_DEVICE || s->dev->dead.load()) {
        error = ENODEV;
    } else if (t->status != LIBUSB_TRANSFER_CANCELLED || !stopping) {
        error = EIO;
    }
    if (error == ENODEV) s->dev->kill();
    bool tellEnd = false;
    {
        std::lock_guard<std::mutex> hold(pipe.lock);
        --s->active;
        // One read gone ends the stream: the rest would leave a gap.
        if (error && !s->stopping && !s->ended) {
            tellEnd = true;
            s->end(error);
        }
        s->idle.notify_all();
    }
    if (tellEnd && s->onEnd) s->onEnd(error);
}

void stopStream(Device& dev, unsigned index) {
    Pipe& pipe = dev.pipes[index];
    Stream* s;
    {
        std::unique_lock<std::mutex> hold(pipe.lock);
        s = pipe.stream;
        if (!s) return;
        s->stopping = true;
        s->cancelAll();
        s->idle.wait(hold, [s] { return s->active == 0 && s->readers == 0; });
        pipe.stream = nullptr;
    }
    for (libusb_transfer* t : s->transfers) libusb_free_transfer(t);
    delete s;
    pipe.serial.unlock();  // taken by openStream
}

// Queues `depth` reads of `chunk` bytes on the pipe, whose serial lock the
// caller holds; the stream keeps it until stopStream. False (errno set, the
// lock released) when they cannot all be queued.
bool openStream(Device& dev, unsigned index, uint32_t chunk, unsigned depth, bool pull, StreamData onData,
                StreamEnd onEnd) {
    Pipe& pipe = dev.pipes[index];
    auto* s = new Stream{};
    s->dev = &dev;
    s->pipe = &pipe;
    s->pull = pull;
    s->onData = std::move(onData);
    s->onEnd = std::move(onEnd);
    s->buffers.assign(depth, std::vector<uint8_t>(chunk));
    for (unsigned i = 0; i < depth; ++i) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        if (!t) break;
        libusb_fill_bulk_transfer(t, dev.handle, pipe.endpoint.load(), s->buffers[i].data(), int(chunk),
                                  streamDone, s, 0);
        s->transfers.push_back(t);
    }
    int error = s->transfers.size() == depth ? 0 : ENOMEM;
    {
        std::lock_guard<std::mutex> hold(pipe.lock);
        if (!error) error = deviceRefusal(dev);  // closing, or gone
        pipe.stream = s;
        for (libusb_transfer* t : s->transfers) {
            if (error) break;
            const int rc = libusb_submit_transfer(t);
            if (rc == 0) ++s->active;
            error = rc == 0 ? 0 : errnoOf(rc);
        }
    }
    if (error) {
        stopStream(dev, index);
        if (error == ENODEV) dev.kill();
        return failWith(error);
    }
    return true;
}

// ---- the backend's operations -------------------------------------------

struct Found {
    Location where;
    UsbId id;
    libusb_device* device;  // referenced by the list it came from
};

// The listed cards present now, in bus and port order.
std::vector<Found> findCards(libusb_context* ctx, libusb_device** list, ssize_t n) {
    std::vector<Found> cards;
    const std::vector<UsbId> ids = cardUsbIds();
    for (ssize_t i = 0; i < n; ++i) {
        Found f{};
        f.device = list[i];
        if (listed(list[i], ids, &f.id) && locate(list[i], &f.where)) cards.push_back(f);
    }
    std::sort(cards.begin(), cards.end(), [](const Found& a, const Found& b) { return a.where < b.where; });
    return cards;
}

// An open card that left while none of its transfers was under way (an
// idle card unplugged and plugged back between two looks at the bus) fails
// no transfer to say so: its handle would look alive and fail only at its
// next use. It has left for good when libusb no longer lists its device, or
// when another device now sits in its port (a port holds one device at a
// time; a card plugged back is a new device at a new address).
void killReplacedCards(const std::vector<Found>& cards, libusb_device** list, ssize_t n) {
    for (const std::shared_ptr<Device>& dev : table().all()) {
        if (dev->dead.load() || dev->closed.load()) continue;
        libusb_device* mine = dev->device;
        const bool listed = std::find(list, list + n, mine) != list + n;
        const bool supplanted = std::any_of(cards.begin(), cards.end(), [&](const Found& f) {
            return f.device != mine && f.where == dev->where;
        });
        if (!listed || supplanted) dev->kill();
    }
}

std::vector<std::string> enumerate() {
    std::vector<std::string> out;
    if (cardUsbIds().empty()) return out;  // no ID configured: libusb stays untouched
    libusb_context* ctx = usbContext().get();
    if (!ctx) return out;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) return out;
    const std::vector<Found> cards = findCards(ctx, list, n);
    killReplacedCards(cards, list, n);
    for (const Found& f : cards) {
        // The same card listed twice in one port (libusb has not yet seen
        // the one that left go) is one card.
        if (out.empty() || out.back() != f.where.path()) out.push_back(f.where.path());
    }
    libusb_free_device_list(list, 1);
    return out;
}

// Opens a found card; fills the pipes. -1 with *error and one line on standard
// error when the card cannot be used.
int openFound(const Found& f, Device* dev, int* error) {
    const std::string who = describe(f.id, f.where);
    libusb_config_descriptor* config = nullptr;
    int rc = libusb_get_active_config_descriptor(f.device, &config);
    if (rc == 0 && (config->bNumInterfaces < 1 || config->interface[0].num_altsetting < 1)) {
        libusb_free_config_descriptor(config);
        config = nullptr;
        rc = LIBUSB_ERROR_NOT_FOUND;
    }
    if (rc != 0) {
        reportOnce(who + " is not usable: it has no interface 0 (" + libusb_strerror(rc) + ")");
        *error = ENODEV;
        return -1;
    }
    uint8_t endpoints[kPipeCount] = {};
    const std::string misfit = pipeLayout(config->interface[0].altsetting[0], endpoints);
    libusb_free_config_descriptor(config);
    if (!misfit.empty()) {
        reportOnce(who + " is not opened: " + misfit);
        *error = ENODEV;
        return -1;
    }
    libusb_device_handle* handle = nullptr;
    rc = libusb_open(f.device, &handle);
    if (rc == LIBUSB_ERROR_ACCESS) {
        reportOnce(who + " found, but this user may not open it (permission denied); "
                         "install the udev rule 60-dq4410.rules (README: Using a real card)");
        *error = EACCES;
        return -1;
    }
    if (rc != 0) {
        reportOnce(who + " cannot be opened: " + libusb_strerror(rc));
        *error = errnoOf(rc);
        return -1;
    }
    // A kernel driver bound to the interface (say, a generic one) gives way.
    if (libusb_kernel_driver_active(handle, 0) == 1) libusb_detach_kernel_driver(handle, 0);
    rc = libusb_claim_interface(handle, 0);
    if (rc != 0) {
        reportOnce(who + " cannot be claimed: " + libusb_strerror(rc) +
                   (rc == LIBUSB_ERROR_BUSY ? " (another program holds it)" : ""));
        libusb_close(handle);
        *error = errnoOf(rc);
        return -1;
    }
    const int token = liftDescriptor(::eventfd(0, EFD_CLOEXEC));
    if (token < 0) {
        *error = errno;
        libusb_release_interface(handle, 0);
        libusb_close(handle);
        return -1;
    }
    dev->handle = handle;
    dev->device = f.device;
    dev->where = f.where;
    dev->token = token;
    for (unsigned i = 0; i < kPipeCount; ++i) dev->pipes[i].endpoint.store(endpoints[i]);
    return token;
}

HANDLE open(const std::string& path, int* error) {
    *error = ENODEV;
    libusb_context* ctx = usbContext().get();
    if (!ctx) return DQ4410_INVALID_HANDLE;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) return DQ4410_INVALID_HANDLE;
    auto dev = std::make_shared<Device>();
    int token = -1;
    // A card that left may still be listed beside the same card back in its
    // port until libusb has seen it go: the one that opens is the card.
    for (const Found& f : findCards(ctx, list, n)) {
        if (f.where.path() == path) {
            token = openFound(f, dev.get(), error);
            if (token >= 0 || *error != ENODEV) break;
        }
    }
    libusb_free_device_list(list, 1);
    if (token < 0) return DQ4410_INVALID_HANDLE;
    *error = 0;
    return table().add(token, std::move(dev));
}

// Lets go of a card taken out of the table. Transfers still running on
// other threads end now; the card goes once the last of them has let go of
// its pipe.
void release(Device& dev) {
    for (Pipe& p : dev.pipes) {
        std::lock_guard<std::mutex> hold(p.lock);
        p.cancelUnderWay();
    }
    for (unsigned i = 0; i < kPipeCount; ++i) stopStream(dev, i);
    for (Pipe& p : dev.pipes) std::lock_guard<TimedMutex> wait(p.serial);
    std::lock_guard<std::mutex> control(dev.control);
    if (!dev.dead.load()) libusb_release_interface(dev.handle, 0);
    libusb_close(dev.handle);
    ::close(dev.token);
}

void close(HANDLE h) {
    if (std::shared_ptr<Device> dev = table().removeForClose(h)) release(*dev);
}

bool setInterface(Device& dev, uint16_t setting) {
    std::lock_guard<std::mutex> hold(dev.control);
    if (int why = deviceRefusal(dev)) return failWith(why);
    int rc = libusb_set_interface_alt_setting(dev.handle, 0, setting);
    if (rc == LIBUSB_ERROR_NO_DEVICE) dev.kill();
    if (rc != 0) return failWith(errnoOf(rc));
    // The pipe list is that of the selected setting, when it has the card's
    // four endpoints; otherwise the pipes stay as they were.
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(dev.handle), &config) == 0) {
        const libusb_interface& iface = config->interface[0];
        for (int a = 0; a < iface.num_altsetting; ++a) {
            uint8_t endpoints[kPipeCount];
            if (iface.altsetting[a].bAlternateSetting == setting &&
                pipeLayout(iface.altsetting[a], endpoints).empty()) {
                for (unsigned i = 0; i < kPipeCount; ++i) dev.pipes[i].endpoint.store(endpoints[i]);
            }
        }
        libusb_free_config_descriptor(config);
    }
    return true;
}

bool reset(Device& dev) {
    std::lock_guard<std::mutex> hold(dev.control);
    if (int why = deviceRefusal(dev)) return failWith(why);
    int rc = libusb_reset_device(dev.handle);
    // NOT_FOUND: the card came back as a different device; this handle is
    // done with, as after an unplug.
    if (rc == LIBUSB_ERROR_NO_DEVICE || rc == LIBUSB_ERROR_NOT_FOUND) dev.kill();
    return rc == 0 ? true : failWith(dev.dead.load() ? ENODEV : EIO);
}

// Set interface and reset run through libusb's own control time-outs;
// timeoutMs bounds the bulk transfers.
bool ioControl(HANDLE h, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
               uint32_t* returned, int32_t timeoutMs) {
    auto dev = lookup(h);
    DriverRequest req;
    if (!dev) return failWith(EBADF);
    if (!decodeRequest(code, in, inLength, &req)) return false;
    if (code == DQ4410_IOCTL_SET_INTERFACE) return setInterface(*dev, req.setting);
    if (code == DQ4410_IOCTL_RESET) return reset(*dev);
    // A bulk read or write: pipes 0 and 1 only send, 2 and 3 only receive.
    if ((code == DQ4410_IOCTL_BULK_READ) != (req.pipe >= 2)) return failWith(EINVAL);
    if (outLength > uint32_t(INT32_MAX)) return failWith(EINVAL);
    if (!out && outLength) return failWith(EFAULT);
    return pipeTransfer(*dev, req.pipe, out, outLength, returned, timeoutMs);
}

void cancel(HANDLE h, unsigned index) {
    auto dev = lookup(h);
    if (!dev || index >= kPipeCount) return;
    Pipe& pipe = dev->pipes[index];
    std::lock_guard<std::mutex> hold(pipe.lock);
    pipe.cancelPending = true;
    pipe.cancelUnderWay();
    // A cancel drops the library's own stream with what it holds; a reader
    // waiting in it takes the cancel up.
    if (pipe.stream && pipe.stream->pull) {
        pipe.stream->ready.clear();
        pipe.stream->taken = 0;
        pipe.stream->end(ECANCELED);
    }
}

void forget(HANDLE h, unsigned index) {
    auto dev = lookup(h);
    if (!dev || index >= kPipeCount) return;
    Pipe& pipe = dev->pipes[index];
    std::lock_guard<std::mutex> hold(pipe.lock);
    if (!pipe.inFlight) pipe.cancelPending = false;
}

// Dead for good: unplugged, reset away, or closed (unknown handles too).
bool gone(HANDLE h) {
    auto dev = lookup(h);
    return !dev || dev->dead.load() || dev->closed.load();
}

// Takes `length` bytes of a pull stream's completed reads, in order, waiting
// for them as they come; each read whose data is all taken goes back to the
// card. With the pipe's lock held (hold), as a reader of the stream.
bool takeFromStream(Device& dev, Pipe& pipe, Stream& s, std::unique_lock<std::mutex>& hold, uint8_t* out,
                    uint32_t length, uint32_t* returned) {
    uint32_t got = 0;
    int error = 0;
    while (got < length) {
        // A card gone fails at once: what is still held does not make it whole.
        error = takePipeRefusal(dev, pipe);
        if (error) break;
        if (!s.ready.empty()) {
            libusb_transfer* t = s.ready.front();
            const uint32_t n = std::min(uint32_t(t->actual_length) - s.taken, length - got);
            std::memcpy(out + got, t->buffer + s.taken, n);
            got += n;
            s.taken += n;
            if (s.taken == uint32_t(t->actual_length)) {
                s.ready.pop_front();
                s.taken = 0;
                if (!s.ended && !s.stopping) {
                    const int rc = libusb_submit_transfer(t);
                    if (rc == 0) {
                        ++s.active;
                    } else {
                        // The read that did not go back would leave a gap.
                        s.end(errnoOf(rc));
                    }
                }
            }
            continue;
        }
        if (s.ended || s.stopping) {
            error = s.stopping ? ECANCELED : s.error ? s.error : EIO;
            break;
        }
        s.idle.wait(hold);
    }
    // What came before a failure is delivered; the failure is the next read's.
    if (got == length || (got > 0 && error != ECANCELED && error != ENODEV)) {
        *returned = got;
        return true;
    }
    return failWith(error);
}

bool streamRead(HANDLE h, unsigned index, void* buffer, uint32_t length, uint32_t* returned, bool ahead,
                uint32_t aheadLength) {
    auto dev = lookup(h);
    if (!dev) return failWith(EBADF);
    if (index < 2 || index >= kPipeCount || length > uint32_t(INT32_MAX)) return failWith(EINVAL);
    if (!buffer && length) return failWith(EFAULT);
    Pipe& pipe = dev->pipes[index];
    std::unique_lock<std::mutex> hold(pipe.lock);
    Stream* s = pipe.stream;
    if (s && !s->pull) return failWith(EBUSY);  // the pipe is streamed to a callback
    if (s && s->ended && s->ready.empty()) {
        // Ended (a failed read, a cancel) and handed out: a later read starts afresh.
        hold.unlock();
        stopStream(*dev, index);
        hold.lock();
        s = pipe.stream;
    }
    if (!s) {
        hold.unlock();
        // A read before a stream of another length: the card is on this
        // host's bus, the stream's reads need not go with it.
        const bool before = aheadLength != 0 && aheadLength != length;
        if (!ahead || before) return pipeTransfer(*dev, index, buffer, length, returned, kNoTimeout);
        if (length == 0) {
            *returned = 0;
            return true;
        }
        // The pipe's earlier transfers end first; a cancel pending meanwhile
        // is this read's, as for any transfer.
        pipe.serial.lock();
        {
            std::lock_guard<std::mutex> check(pipe.lock);
            if (int why = takePipeRefusal(*dev, pipe)) {
                pipe.serial.unlock();
                return failWith(why);
            }
        }
        if (!openStream(*dev, index, length, kUsbStreamReads, true, nullptr, nullptr)) return false;
        hold.lock();
        s = pipe.stream;
        if (!s) return failWith(EBADF);  // closed meanwhile
    }
    ++s->readers;
    pipe.inFlight = true;  // from here a cancel belongs to this read
    const bool ok = takeFromStream(*dev, pipe, *s, hold, static_cast<uint8_t*>(buffer), length, returned);
    const int error = errno;
    pipe.inFlight = false;
    --s->readers;
    s->idle.notify_all();
    errno = error;
    return ok;
}

// What is still queued or held belongs to the run that ended.
void endStream(HANDLE h, unsigned index) {
    auto dev = lookup(h);
    if (!dev || index >= kPipeCount) return;
    Pipe& pipe = dev->pipes[index];
    {
        std::lock_guard<std::mutex> hold(pipe.lock);
        if (!pipe.stream || !pipe.stream->pull) return;
    }
    stopStream(*dev, index);
}

unsigned writePackets(HANDLE h, unsigned index, const OutPacket* packets, unsigned count, bool* ok,
                      int32_t timeoutMs) {
    auto dev = lookup(h);
    if (!dev) return noneWritten(EBADF);
    // Pipes 0 and 1 only send.
    if (index >= 2) return noneWritten(EINVAL);
    for (unsigned i = 0; i < count; ++i) {
        if (packets[i].length > uint32_t(INT32_MAX)) return noneWritten(EINVAL);
        if (!packets[i].data && packets[i].length) return noneWritten(EFAULT);
    }
    if (count == 0) return 0;
    return writeRun(*dev, index, packets, count, ok, timeoutMs);
}

bool startCallbackStream(HANDLE h, unsigned index, uint32_t chunk, unsigned depth, StreamData onData,
                         StreamEnd onEnd) {
    auto dev = lookup(h);
    if (!dev) return failWith(EBADF);
    if (index < 2 || index >= kPipeCount || chunk == 0 || chunk > uint32_t(INT32_MAX) || depth == 0)
        return failWith(EINVAL);
    if (!dev->pipes[index].serial.try_lock()) return failWith(EBUSY);
    return openStream(*dev, index, chunk, depth, false, std::move(onData), std::move(onEnd));
}

void stopCallbackStream(HANDLE h, unsigned index) {
    auto dev = lookup(h);
    if (dev && index < kPipeCount) stopStream(*dev, index);
}

void init() {
    usbContext();
    table();
}

// The table, with the stream to a callback (the card service's) besides the
// operations every backend has.
constexpr Backend kUsbBackend = [] {
    Backend b{"usb",  init, enumerate,  open,      close,           ioControl,   cancel,
              forget, gone, streamRead, endStream, kUsbStreamReads, writePackets};
    b.startStream = startCallbackStream;
    b.stopStream = stopCallbackStream;
    return b;
}();

}  // namespace

const Backend& usbBackend() { return kUsbBackend; }

}  // namespace dq4410::platform
