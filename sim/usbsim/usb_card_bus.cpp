/*
 * Answers the usbfs requests that umockdev passes on from programs and turns them into traffic
 * with simulated cards. A submitted URB is queued for its pipe's worker thread, which runs it
 * through the client's link, puts it on the completed list and makes the device node writable, so
 * that a polling client wakes and reaps it. A watcher thread attaches and detaches cards as their
 * sockets appear and vanish. Locks are taken in the order bus, node, link, and workers are joined
 * with none of them held, since a worker needs the node's lock to finish.
 */
#include "usbsim/usb_card_bus.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "wire/device_dir.h"
#include "wire/protocol.h"
#include "usbsim/sim_link.h"

namespace dq4410::usbsim {

// The position in this list is the pipe number used towards the simulator, so 0x01 is pipe 0 and
// 0x88 is pipe 3. Bit 7 of an address marks an IN endpoint.
std::vector<UsbEndpoint> cardEndpoints() { return {{0x01}, {0x02}, {0x86}, {0x88}}; }

const char* umockdevPreload() { return "libumockdev-preload.so.0"; }

// Returns true when the preload library is already in place. Otherwise it replaces the process
// with the same program under umockdev-wrapper, so it comes back with false only when that failed,
// and main starts again from the top in the new process.
bool runUnderUmockdev(char** argv) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "libumockdev-preload")) return true;
    // AddressSanitizer wants its runtime first in the library list; the
    // preload library comes before it, which is harmless here.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    // One byte is kept back because readlink writes no terminator.
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    // The wrapper gets the resolved path of this executable rather than argv[0], which need not be
    // a path. The remaining arguments follow unchanged up to argv's closing null.
    std::vector<char*> args;
    args.push_back(const_cast<char*>("umockdev-wrapper"));
    args.push_back(self);
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::perror("umockdev-wrapper");
    return false;
}

namespace {

using wire::kPipes;  // the card's pipes, in the order of its endpoints
constexpr size_t kPage = 4096;

// One URB a client submitted: the client's usbdevfs_urb and its buffer as
// umockdev resolved them (only touched on umockdev's handler thread), and the
// transfer's data and outcome (touched by the pipe's worker).
struct Urb {
    // Both references are owned here and released by the destructor, so a request that gives up
    // early in submit leaks neither. The buffer stays null for a zero-length transfer.
    UMockdevIoctlData* urb = nullptr;
    UMockdevIoctlData* buffer = nullptr;
    // The URB's address in the client's memory, by which a discard request names it.
    unsigned long clientAddr = 0;
    unsigned pipe = 0;
    bool in = false;
    uint32_t length = 0;
    std::vector<uint8_t> data;
    // A negative errno value as usbfs reports it, or 0 for success.
    int status = 0;
    uint32_t actual = 0;
    bool discarded = false;
    ~Urb() {
        if (buffer) umockdev_ioctl_data_unref(buffer);
        if (urb) umockdev_ioctl_data_unref(urb);
    }
};
using UrbPtr = std::shared_ptr<Urb>;

struct Node;

// The thread starts with the first URB submitted on the pipe and takes the queue in order, one
// transfer at a time. While a transfer runs its URB is in current and no longer in the queue, so a
// discard has to look in both places.
struct PipeWorker {
    std::thread thread;
    std::condition_variable wake;
    std::deque<UrbPtr> queue;
    UrbPtr current;
    // An OUT endpoint on which the card refused a packet stays halted, as a
    // real one does: every URB on it fails without reaching the card until
    // the host clears the halt. (IN endpoints are not modelled so.)
    bool halted = false;
};

// One open file of a device node (one libusb handle): its own session on the
// simulated card, as each open of a card is.
struct Client {
    // Its address is the key in the node's client map. clientOf takes a reference so that the key
    // stays valid until dropClient gives it back.
    UMockdevIoctlClient* ioctl = nullptr;
    std::unique_ptr<SimLink> link;
    bool linkOpen = false;
    bool claimed = false;
    // Tells the workers to leave. A release sets it back to false once they are joined, so that a
    // later claim can start new ones.
    bool stopping = false;
    PipeWorker pipes[kPipes];
    // Finished URBs in the order they ended, waiting for the client to reap them.
    std::deque<UrbPtr> completed;

    // Every URB still queued completes with `status` (under the node's lock).
    void failQueued(int status) {
        // The URBs being transferred are not touched; their workers complete them. The caller must
        // update the node's readiness afterwards.
        for (PipeWorker& p : pipes) {
            for (UrbPtr& u : p.queue) {
                u->status = status;
                completed.push_back(u);
            }
            p.queue.clear();
        }
    }
};

// One appearance of a card on the bus: a device node at one address. A card
// plugged again gets a new node.
struct Node {
    std::string devnode;  // /dev/bus/usb/001/NNN
    std::string syspath;
    std::vector<UsbEndpoint> endpoints;
    std::string simNode;                           // the simulated card's socket
    // Shared with the card, so the count carries on when the card comes back under another node.
    std::shared_ptr<std::atomic<unsigned>> opens;  // the card's, over all its nodes
    // Goes from false to true once and stays so. It is atomic because requests and workers read it
    // without the node's lock.
    std::atomic<bool> gone{false};
    std::mutex lock;  // everything below, and the clients' queues
    int fifo = -1;
    // True while the FIFO has room, which a polling client sees as a writable node.
    bool ready = false;
    std::map<UMockdevIoctlClient*, std::shared_ptr<Client>> clients;

    ~Node() {
        if (fifo >= 0) ::close(fifo);
    }

    // Writability of the node: room in the FIFO while a URB waits to be reaped.
    void updateReadiness() {
        bool waiting = false;
        for (auto& [key, c] : clients) waiting = waiting || !c->completed.empty();
        char page[kPage] = {};
        // The FIFO's level is the signal: taking one page out makes the node writable, and putting
        // it back makes it full again. If the read or write falls short, ready keeps its old value
        // and the next call tries again.
        if (waiting && !ready) {
            ready = ::read(fifo, page, kPage) == ssize_t(kPage);
        } else if (!waiting && ready) {
            ready = ::write(fifo, page, kPage) != ssize_t(kPage);
        }
    }

    // Maps an endpoint address to its pipe number and direction. With the card's own endpoints
    // 0x86 gives pipe 2 with *in true, and 0x02 gives pipe 1 with *in false. An unknown address
    // gives -1 and leaves *in as it was.
    int pipeOf(uint8_t endpoint, bool* in) const {
        for (size_t i = 0; i < endpoints.size() && i < kPipes; ++i) {
            if (endpoints[i].address == endpoint) {
                *in = endpoint & 0x80;
                return int(i);
            }
        }
        return -1;
    }

    // Listing the URB and updating readiness belong together: without the second step a polling
    // client would not wake for it.
    void finish(Client& c, const UrbPtr& u) {  // under lock
        c.completed.push_back(u);
        updateReadiness();
    }
};

// The entry outlives its nodes. While removed is false the watcher may fill an empty node again
// when the simulator's socket returns.
struct Card {
    UsbCardSpec desc;
    std::shared_ptr<Node> node;  // null while unplugged
    bool removed = false;        // unplugged for good
    std::shared_ptr<std::atomic<unsigned>> opens = std::make_shared<std::atomic<unsigned>>(0);
};

// Two lower-case digits for each byte, high half first: 0x86 becomes "86" and 0xFF becomes "ff".
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Builds the device descriptor followed by one configuration with one vendor-specific interface
// and its endpoints. USB stores 16-bit values low byte first, so vendor 0x1209 goes in as 09 12.
std::vector<uint8_t> descriptors(const UsbCardSpec& desc) {
    const auto lo = [](unsigned v) { return uint8_t(v); };
    const auto hi = [](unsigned v) { return uint8_t(v >> 8); };
    std::vector<uint8_t> d = {18,
                              1,
                              0x00,
                              0x02,
                              0,
                              0,
                              0,
                              64,
                              lo(desc.vendor),
                              hi(desc.vendor),
                              lo(desc.product),
                              hi(desc.product),
                              0x00,
                              0x01,
                              0,
                              0,
                              0,
                              1};
    // The configuration's total length covers its own 9 bytes, the interface's 9 and 7 for each
    // endpoint: four endpoints give 46. Hosts read the whole set by this number, so it must change
    // with any descriptor added below.
    const unsigned total = 9 + 9 + 7 * unsigned(desc.endpoints.size());
    const std::vector<uint8_t> config = {9, 2, lo(total), hi(total), 1, 1, 0, 0x80, 50};
    const std::vector<uint8_t> iface = {9, 4, 0, 0, uint8_t(desc.endpoints.size()), 0xFF, 0, 0, 0};
    d.insert(d.end(), config.begin(), config.end());
    d.insert(d.end(), iface.begin(), iface.end());
    for (const UsbEndpoint& ep : desc.endpoints) {
        // The bytes 0x00, 0x02 are the maximum packet size, 512, which is what high-speed bulk
        // endpoints use.
        const std::vector<uint8_t> e = {7, 5, ep.address, ep.attributes, 0x00, 0x02, 0};
        d.insert(d.end(), e.begin(), e.end());
    }
    return d;
}

std::string simNodeOf(const UsbCardSpec& desc) {
    return desc.simDir + "/" + wire::kCardPrefix + std::to_string(desc.simCard);
}

// The socket's presence in the directory stands for the card being plugged in. lstat does not
// follow links, so a symbolic link to a socket does not count.
bool simCardPresent(const std::string& simNode) {
    struct stat st {};
    return ::lstat(simNode.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

struct UsbCardBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::string root;

    // Taken before a node's lock when both are needed, as in detach. Code that holds a node's lock
    // must not take this one.
    mutable std::mutex lock;  // cards, nodes, the test bed
    std::map<CardId, Card> cards;
    // Entries stay after a card is detached, so that clients with the old node still open can reap
    // their failed URBs and be dropped properly.
    std::map<std::string, std::shared_ptr<Node>> nodes;  // by device node
    CardId nextCard = 0;
    // Counts up with each attachment and is not reused: a card first seen as 002 may come back as
    // 003, and a stale handle cannot reach the new node.
    unsigned nextAddress = 2;

    std::atomic<bool> stop{false};
    std::thread watcher;

    // ---- the bus ------------------------------------------------------------

    // Puts the card on the bus at a new address. Under lock.
    void attach(Card& card) {
        auto node = std::make_shared<Node>();
        const unsigned address = nextAddress++;
        char devnode[64];
        std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03u", address);
        node->devnode = devnode;
        node->syspath = "/sys/devices/usb1/1-" + card.desc.ports;
        node->endpoints = card.desc.endpoints;
        node->simNode = simNodeOf(card.desc);
        node->opens = card.opens;
        // The ioctl handler is set up before the device is added, and the "add" event comes last,
        // so a program that reacts to the event finds a node that is complete.
        umockdev_testbed_attach_ioctl(testbed, devnode, handler, nullptr);
        char text[2048];
        std::snprintf(
            text, sizeof text,
            "P: /devices/usb1/1-%s\nN: bus/usb/001/%03u\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
            "E: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=%03u\nE: DEVNAME=%s\n"
            "A: busnum=1\\n\nA: devnum=%u\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
            "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nH: descriptors=%s\n",
            card.desc.ports.c_str(), address, address, devnode, address, card.desc.vendor,
            card.desc.product, hex(descriptors(card.desc)).c_str());
        // The text is umockdev's device description; the doubled backslashes leave a literal \n in
        // it, which umockdev turns into the newline that ends a sysfs attribute.
        umockdev_testbed_add_from_string(testbed, text, nullptr);
        // umockdev writes a plain file for the node; it becomes a FIFO, kept
        // full: not writable until a URB waits to be reaped.
        const std::string path = root + devnode;
        ::unlink(path.c_str());
        ::mkfifo(path.c_str(), 0666);
        // Opening for both reading and writing keeps a FIFO from waiting for a peer. O_NONBLOCK
        // lets the loop below end with a failed write once the FIFO is full, instead of hanging
        // there.
        node->fifo = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        char page[kPage] = {};
        while (node->fifo >= 0 && ::write(node->fifo, page, kPage) == ssize_t(kPage)) {
        }
        // Registered before the event, because nodeOf must find the node for the first request
        // that a program sends.
        nodes[devnode] = node;
        card.node = node;
        umockdev_testbed_uevent(testbed, node->syspath.c_str(), "add");
    }

    // Takes the card off the bus: every URB fails with "no device". Under lock.
    void detach(Card& card, bool announce = true) {
        // Moving the pointer out leaves the card marked as unplugged, so a second call returns at
        // once.
        std::shared_ptr<Node> node = std::move(card.node);
        if (!node) return;
        // Set before any transfer is broken, so that the workers woken below report "no device"
        // and not a protocol error.
        node->gone.store(true);
        {
            std::lock_guard<std::mutex> hold(node->lock);
            for (auto& [key, c] : node->clients) {
                c->failQueued(-ENODEV);
                if (c->link) c->link->close();  // the transfers in flight fail now
            }
            // The failed URBs must make the node writable, or clients blocked in poll would not
            // learn that the card left.
            node->updateReadiness();
        }
        if (announce) {
            umockdev_testbed_uevent(testbed, node->syspath.c_str(), "remove");
            umockdev_testbed_remove_device(testbed, node->syspath.c_str());
        }
    }

    // Compares each card's socket with its state on the bus about every 20 ms. A simulator that
    // restarts thus brings its cards back without a new plug call, while cards unplugged for good
    // are passed over.
    void watch() {
        while (!stop.load()) {
            {
                std::lock_guard<std::mutex> hold(lock);
                for (auto& [id, card] : cards) {
                    if (card.removed) continue;
                    const bool there = simCardPresent(simNodeOf(card.desc));
                    if (card.node && !there) detach(card);
                    else if (!card.node && there) attach(card);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Finds detached nodes too; null means the path was not put on this bus.
    std::shared_ptr<Node> nodeOf(UMockdevIoctlClient* client) {
        std::lock_guard<std::mutex> hold(lock);
        auto it = nodes.find(umockdev_ioctl_client_get_devnode(client));
        return it == nodes.end() ? nullptr : it->second;
    }

    // ---- one client ---------------------------------------------------------

    static void onNotify(GObject* object, GParamSpec*, gpointer self) {
        // The signal reports any change of the property, but only a lost connection matters here.
        auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
        if (!umockdev_ioctl_client_get_connected(client)) static_cast<Impl*>(self)->dropClient(client);
    }

    // Creates the client's record at its first request that needs one, and counts one open then,
    // so repeated claims on the same handle do not count again. The link is made here but connects
    // only at claim.
    std::shared_ptr<Client> clientOf(Node& node, UMockdevIoctlClient* ioctl) {
        std::lock_guard<std::mutex> hold(node.lock);
        auto& c = node.clients[ioctl];
        if (!c) {
            c = std::make_shared<Client>();
            c->ioctl = ioctl;
            c->link = std::make_unique<SimLink>(node.simNode);
            node.opens->fetch_add(1);
            g_object_ref(ioctl);
            g_signal_connect(ioctl, "notify::connected", G_CALLBACK(onNotify), this);
        }
        return c;
    }

    // The caller must not hold the node's lock. Setting stopping wakes the workers that wait for
    // URBs, closing the link frees those blocked in a transfer, and only then can the joins end.
    // URBs still queued are left for the caller to deal with.
    void stopClient(Node& node, Client& c) {
        {
            std::lock_guard<std::mutex> hold(node.lock);
            c.stopping = true;
            for (PipeWorker& p : c.pipes) p.wake.notify_all();
        }
        c.link->close();
        for (PipeWorker& p : c.pipes) {
            if (p.thread.joinable()) p.thread.join();
        }
    }

    // Ends a client whose file was closed. A client already dropped is no longer in the map, so a
    // later call for it returns without effect.
    void dropClient(UMockdevIoctlClient* ioctl) {
        std::shared_ptr<Node> node = nodeOf(ioctl);
        if (!node) return;
        std::shared_ptr<Client> c;
        {
            std::lock_guard<std::mutex> hold(node->lock);
            auto it = node->clients.find(ioctl);
            if (it == node->clients.end()) return;
            c = it->second;
        }
        stopClient(*node, *c);
        {
            std::lock_guard<std::mutex> hold(node->lock);
            // Erased only after the workers are joined, because they hold a plain pointer to the
            // client.
            node->clients.erase(ioctl);
            node->updateReadiness();
        }
        // The handler goes before the reference does, so that no notice for this client arrives
        // afterwards. The unref matches the ref in clientOf.
        g_signal_handlers_disconnect_by_data(ioctl, this);
        g_object_unref(ioctl);
    }

    // The body of a pipe's worker thread. It holds the node's lock except while it waits or
    // transfers, so submissions, discards and reaping go on while the card is slow. The shared
    // pointer keeps the node alive; the client lives on because stopClient joins this thread
    // first.
    void runPipe(std::shared_ptr<Node> node, Client* c, unsigned pipe) {
        PipeWorker& w = c->pipes[pipe];
        std::unique_lock<std::mutex> hold(node->lock);
        while (true) {
            w.wake.wait(hold, [&] { return c->stopping || !w.queue.empty(); });
            if (c->stopping) return;
            UrbPtr u = w.queue.front();
            w.queue.pop_front();
            // A halted OUT endpoint fails its URBs here without contacting the card. The gone
            // check lets a departed card be reported as such instead of as a stall.
            if (w.halted && !u->in && !node->gone.load()) {
                u->status = -EPIPE;
                node->finish(*c, u);
                continue;
            }
            w.current = u;
            hold.unlock();
            // For an OUT URB, u->data is cut to what the card accepted; for an IN URB it receives
            // the packet. Nothing else touches it while the URB is current.
            const LinkResult r = c->link->transfer(pipe, !u->in, u->data, u->length);
            // A card that left fails the transfer as "no device", at once.
            if ((r == LinkResult::Gone || r == LinkResult::Broken) && !u->discarded &&
                !simCardPresent(node->simNode)) {
                node->gone.store(true);
            }
            hold.lock();
            w.current = nullptr;
            // A discard of this transfer, even one that came after it ended,
            // was for this transfer alone.
            c->link->forgetBreak(pipe);
            // The order sets which outcome wins: a departed card over a discard, and a discard
            // over the transfer's own result.
            if (node->gone.load()) {
                u->status = -ENODEV;
            } else if (u->discarded) {
                u->status = -ENOENT;
            } else if (r == LinkResult::Ok) {
                u->status = 0;
                u->actual = uint32_t(u->data.size());
            } else if (r == LinkResult::Failed) {
                u->status = -EPIPE;  // the card halted the endpoint
                if (!u->in) w.halted = true;
            } else {
                // What is left is a lost card or a broken connection; the latter appears as a
                // protocol error while the card's socket is still there.
                u->status = r == LinkResult::Gone ? -ENODEV : -EPROTO;
            }
            node->finish(*c, u);
        }
    }

    // ---- usbfs requests -----------------------------------------------------

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        // TRUE tells umockdev that the request was answered here; FALSE leaves it to umockdev.
        return static_cast<Impl*>(self)->handle(client);
    }

    // Each path that returns TRUE has completed the request exactly once, with a result and an
    // errno value; a new case must do the same. An unknown node or request returns FALSE without
    // completing it.
    gboolean handle(UMockdevIoctlClient* ioctl) {
        std::shared_ptr<Node> node = nodeOf(ioctl);
        if (!node) return FALSE;
        const unsigned long request = umockdev_ioctl_client_get_request(ioctl);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(ioctl);
        auto done = [&](long result, int error) {
            umockdev_ioctl_client_complete(ioctl, result, error);
            return TRUE;
        };
        // Copies the request's argument record into *value; false when unreadable.
        auto readArg = [&](void* value, size_t size) {
            // Resolving gives a reference that has to be released, so the record is copied out
            // first.
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
            if (!d) return false;
            std::memcpy(value, d->data, size);
            umockdev_ioctl_data_unref(d);
            return true;
        };
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            if (!d) return done(-1, EFAULT);
            // Reaping after a disconnect holds because reap does not check gone and detached nodes
            // stay in the map.
            const uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(d->data, &caps, sizeof caps);
            umockdev_ioctl_data_unref(d);
            return done(0, 0);
        }
        // Makes the client the card's single user and opens its session. Later URBs are refused
        // unless this has succeeded.
        case USBDEVFS_CLAIMINTERFACE: {
            unsigned iface;
            if (!readArg(&iface, sizeof iface)) return done(-1, EFAULT);
            if (node->gone.load()) return done(-1, ENODEV);
            if (iface != 0) return done(-1, ENOENT);
            std::shared_ptr<Client> c = clientOf(*node, ioctl);
            // A program that was killed does not always get its "connected"
            // notice to us: its claim is freed here once its connection is
            // seen gone, so the next program can have the card.
            std::vector<UMockdevIoctlClient*> left;
            {
                std::lock_guard<std::mutex> hold(node->lock);
                for (auto& [key, other] : node->clients) {
                    if (other != c && other->claimed && !umockdev_ioctl_client_get_connected(key))
                        left.push_back(key);
                }
            }
            // Dropped after the loop, since dropClient takes the node's lock itself and erases
            // from the map that was being walked.
            for (UMockdevIoctlClient* gone : left) dropClient(gone);
            {
                // The claims that remain belong to live connections, and one of them is enough to
                // refuse this client.
                std::lock_guard<std::mutex> hold(node->lock);
                for (auto& [key, other] : node->clients) {
                    if (other != c && other->claimed) return done(-1, EBUSY);
                }
            }
            // A client that claims again keeps the session it has.
            if (!c->linkOpen) c->linkOpen = c->link->open();
            if (!c->linkOpen) return done(-1, ENODEV);
            c->claimed = true;
            return done(0, 0);
        }
        case USBDEVFS_RELEASEINTERFACE: {
            // Giving the interface back ends the client's session on the
            // card, as closing the handle does; a new claim opens another.
            std::shared_ptr<Client> c = clientOf(*node, ioctl);
            // The workers must be gone before the link they use is replaced.
            stopClient(*node, *c);
            std::lock_guard<std::mutex> hold(node->lock);
            c->link = std::make_unique<SimLink>(node->simNode);
            // With stopping false again and the threads joined, the next submit on a pipe starts a
            // fresh worker.
            c->linkOpen = c->claimed = c->stopping = false;
            for (PipeWorker& p : c->pipes) p.halted = false;
            // These are the URBs the stopped workers never took; they end as cancelled and can
            // still be reaped.
            c->failQueued(-ENOENT);
            node->updateReadiness();
            return done(0, 0);
        }
        case USBDEVFS_SETINTERFACE: {
            usbdevfs_setinterface s;
            if (!readArg(&s, sizeof s)) return done(-1, EFAULT);
            if (node->gone.load()) return done(-1, ENODEV);
            if (s.interface != 0 || s.altsetting != 0) return done(-1, EINVAL);  // one setting only
            std::shared_ptr<Client> c = clientOf(*node, ioctl);
            // The request travels over the session, so it needs an earlier claim.
            if (!c->linkOpen) return done(-1, EINVAL);
            return c->link->setInterface(uint16_t(s.altsetting)) == LinkResult::Ok ? done(0, 0)
                                                                                   : done(-1, ENODEV);
        }
        case USBDEVFS_RESET: {
            if (node->gone.load()) return done(-1, ENODEV);
            std::shared_ptr<Client> c = clientOf(*node, ioctl);
            // Without a session there is nothing to reset on the card, and the request simply
            // succeeds.
            if (c->linkOpen && c->link->reset() != LinkResult::Ok) return done(-1, ENODEV);
            return done(0, 0);
        }
        case USBDEVFS_CLEAR_HALT: {
            unsigned endpoint;
            if (!readArg(&endpoint, sizeof endpoint)) return done(-1, EFAULT);
            if (node->gone.load()) return done(-1, ENODEV);
            bool in = false;
            const int pipe = node->pipeOf(uint8_t(endpoint), &in);
            if (pipe < 0) return done(-1, EINVAL);
            std::shared_ptr<Client> c = clientOf(*node, ioctl);
            std::lock_guard<std::mutex> hold(node->lock);
            // From here the worker passes OUT URBs to the card again. Addresses map as in submit,
            // so 0x02 clears pipe 1.
            c->pipes[pipe].halted = false;
            return done(0, 0);
        }
        case USBDEVFS_RESETEP:
            return node->gone.load() ? done(-1, ENODEV) : done(0, 0);
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            return done(-1, ENODATA);  // no kernel driver is bound
        case USBDEVFS_SUBMITURB:
            return submit(node, ioctl, arg);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            return reap(*node, ioctl, arg);
        case USBDEVFS_DISCARDURB:
            return discard(*node, ioctl, arg);
        default:
            return FALSE;
        }
    }

    // Checks the request, copies what the worker needs and queues it. The client gets its answer
    // at once; the transfer's outcome comes later through reap.
    gboolean submit(const std::shared_ptr<Node>& keep, UMockdevIoctlClient* ioctl, UMockdevIoctlData* arg) {
        Node& node = *keep;
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!urbData) {
            umockdev_ioctl_client_complete(ioctl, -1, EFAULT);
            return TRUE;
        }
        auto u = std::make_shared<Urb>();
        // From here the Urb owns the reference, so the error returns below need no release of
        // their own.
        u->urb = urbData;
        u->clientAddr = urbData->client_addr;
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        bool in = false;
        const int pipe = node.pipeOf(urb->endpoint, &in);
        std::shared_ptr<Client> c = clientOf(node, ioctl);
        int error = 0;
        // A departed card is checked first, so that the client hears "no device" even when its
        // request is also malformed or its claim is gone.
        if (node.gone.load()) error = ENODEV;
        else if (urb->type != USBDEVFS_URB_TYPE_BULK || pipe < 0 || urb->buffer_length < 0) error = EINVAL;
        else if (!c->claimed) error = EINVAL;
        if (error) {
            umockdev_ioctl_client_complete(ioctl, -1, error);
            return TRUE;
        }
        u->pipe = unsigned(pipe);
        u->in = in;
        u->length = uint32_t(urb->buffer_length);
        if (u->length) {
            // Follows the buffer pointer inside the client's record and resolves length bytes
            // behind it.
            u->buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), u->length,
                                                    nullptr);
            if (!u->buffer) {
                umockdev_ioctl_client_complete(ioctl, -1, EFAULT);
                return TRUE;
            }
            // OUT data is taken now, on the handler thread; IN data is copied back in reap, on the
            // same thread.
            if (!in) u->data.assign(u->buffer->data, u->buffer->data + u->length);
        }
        {
            std::lock_guard<std::mutex> hold(node.lock);
            PipeWorker& w = c->pipes[pipe];
            // Queued before the thread starts and under the lock its wait uses, so the worker
            // finds the URB whether it is new or already waiting.
            w.queue.push_back(u);
            if (!w.thread.joinable()) {
                w.thread = std::thread([this, keep, client = c.get(), pipe] {
                    runPipe(keep, client, unsigned(pipe));
                });
            }
            w.wake.notify_all();
        }
        umockdev_ioctl_client_complete(ioctl, 0, 0);
        return TRUE;
    }

    // Hands the oldest finished URB back to the client. It works on a departed card as well, which
    // is how clients collect the URBs that failed with it.
    gboolean reap(Node& node, UMockdevIoctlClient* ioctl, UMockdevIoctlData* arg) {
        std::shared_ptr<Client> c = clientOf(node, ioctl);
        UrbPtr u;
        {
            std::lock_guard<std::mutex> hold(node.lock);
            if (!c->completed.empty()) {
                u = c->completed.front();
                c->completed.pop_front();
            }
            // Taking the last finished URB fills the FIFO again, so poll stops reporting the node
            // as writable.
            node.updateReadiness();
        }
        if (!u) {
            umockdev_ioctl_client_complete(ioctl, -1, EAGAIN);
            return TRUE;
        }
        // The outcome goes into the client's own record. The copy below fits its buffer because
        // SimLink refuses a reply longer than the URB's length.
        auto* urb = reinterpret_cast<usbdevfs_urb*>(u->urb->data);
        urb->status = u->status;
        urb->actual_length = int(u->actual);
        if (u->in && u->actual && u->buffer) std::memcpy(u->buffer->data, u->data.data(), u->actual);
        UMockdevIoctlData* where = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        if (!where) {
            umockdev_ioctl_client_complete(ioctl, -1, EFAULT);
            return TRUE;
        }
        // The client gets back the address of the URB it submitted, by which it recognises the
        // transfer.
        umockdev_ioctl_data_set_ptr(where, 0, u->urb);
        umockdev_ioctl_data_unref(where);
        umockdev_ioctl_client_complete(ioctl, 0, 0);
        return TRUE;
    }

    gboolean discard(Node& node, UMockdevIoctlClient* ioctl, UMockdevIoctlData* arg) {
        unsigned long addr = 0;
        // The argument's value is itself the URB's address, not a pointer to a record, so nothing
        // is resolved here.
        std::memcpy(&addr, arg->data, sizeof addr);
        std::shared_ptr<Client> c = clientOf(node, ioctl);
        std::lock_guard<std::mutex> hold(node.lock);
        for (unsigned p = 0; p < kPipes; ++p) {
            PipeWorker& w = c->pipes[p];
            for (auto it = w.queue.begin(); it != w.queue.end(); ++it) {
                if ((*it)->clientAddr == addr) {
                    UrbPtr u = *it;
                    w.queue.erase(it);
                    // A URB that has not started can be completed on the spot, since the card
                    // never saw it.
                    u->status = -ENOENT;
                    node.finish(*c, u);
                    umockdev_ioctl_client_complete(ioctl, 0, 0);
                    return TRUE;
                }
            }
            if (w.current && w.current->clientAddr == addr) {
                // A running transfer is only broken off here. Its worker completes the URB with
                // -ENOENT, so the client still has to reap it. The node's lock keeps current from
                // changing between the match and the break.
                w.current->discarded = true;
                c->link->breakPipe(p);
                umockdev_ioctl_client_complete(ioctl, 0, 0);
                return TRUE;
            }
        }
        umockdev_ioctl_client_complete(ioctl, -1, EINVAL);  // done already, or never ours
        return TRUE;
    }
};

// The watcher starts last because it uses the test bed and the handler.
UsbCardBus::UsbCardBus() : m_impl(std::make_unique<Impl>()) {
    Impl& d = *m_impl;
    d.testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(d.testbed);
    d.root = root;
    g_free(root);
    d.handler = umockdev_ioctl_base_new();
    g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(Impl::onIoctl), &d);
    d.watcher = std::thread([&d] { d.watch(); });
}

// The watcher ends first, or it could put a card back that is being detached here.
UsbCardBus::~UsbCardBus() {
    Impl& d = *m_impl;
    d.stop.store(true);
    d.watcher.join();
    std::vector<std::shared_ptr<Node>> nodes;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        for (auto& [id, card] : d.cards) d.detach(card);
        // Nodes from earlier appearances are included, since they may still have clients.
        for (auto& [devnode, node] : d.nodes) nodes.push_back(node);
    }
    for (auto& node : nodes) {
        std::vector<UMockdevIoctlClient*> clients;
        {
            std::lock_guard<std::mutex> hold(node->lock);
            for (auto& [key, c] : node->clients) clients.push_back(key);
        }
        // Runs without the bus or node lock: dropClient takes both itself and joins the workers.
        for (UMockdevIoctlClient* c : clients) d.dropClient(c);
    }
    // Released last, when no client, worker or watcher is left to use them.
    g_object_unref(d.handler);
    g_object_unref(d.testbed);
}

// Attaches the card without looking for its socket; if there is none, the watcher takes the card
// off again at its next pass. Ids count up and are not reused.
UsbCardBus::CardId UsbCardBus::plug(const UsbCardSpec& desc) {
    Impl& d = *m_impl;
    std::lock_guard<std::mutex> hold(d.lock);
    const CardId id = d.nextCard++;
    Card& card = d.cards[id];
    card.desc = desc;
    d.attach(card);
    return id;
}

void UsbCardBus::unplug(CardId id) {
    Impl& d = *m_impl;
    std::lock_guard<std::mutex> hold(d.lock);
    auto it = d.cards.find(id);
    if (it == d.cards.end()) return;
    // Keeps the watcher from attaching the card again while its socket still exists. The entry
    // itself stays, so opens goes on answering for this id.
    it->second.removed = true;
    d.detach(it->second);
}

bool UsbCardBus::present(CardId id) const {
    std::lock_guard<std::mutex> hold(m_impl->lock);
    auto it = m_impl->cards.find(id);
    return it != m_impl->cards.end() && it->second.node != nullptr;
}

// Counts over all appearances of the card and does not go down when a client leaves; an unknown id
// gives 0.
unsigned UsbCardBus::opens(CardId id) const {
    std::lock_guard<std::mutex> hold(m_impl->lock);
    auto it = m_impl->cards.find(id);
    return it == m_impl->cards.end() ? 0 : it->second.opens->load();
}

// Empty for an unknown id or a card off the bus. The path changes when the card comes back, so
// callers should not keep it over a replug.
std::string UsbCardBus::deviceNode(CardId id) const {
    std::lock_guard<std::mutex> hold(m_impl->lock);
    auto it = m_impl->cards.find(id);
    return it == m_impl->cards.end() || !it->second.node ? std::string() : it->second.node->devnode;
}

// Needs no lock, because the path is set in the constructor and not changed afterwards.
std::string UsbCardBus::rootDir() const { return m_impl->root; }

}  // namespace dq4410::usbsim
