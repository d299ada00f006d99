/*
 * Listens on Unix sockets, one for control requests and one per attached card, and gives each
 * admitted connection its own thread. One accept thread polls the listeners; attach and detach
 * change the slot table and wake it through a pipe, so that it polls the new set. Slots, workers
 * and connection counts are shared under m_lock. Where m_plugLock is needed as well, it is taken
 * first. Stopping is final: m_stopping is not reset, and the descriptors are released in an order
 * that lets the threads using them finish first.
 */
#include "node_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "wire/control.h"
#include "wire/device_dir.h"
#include "wire/socket_io.h"

namespace dq4410::server {

NodeServer::NodeServer(Options options, ControlHandler control, AccessCheck access)
    : m_options(std::move(options)), m_control(std::move(control)), m_access(std::move(access)) {}

// A std::thread that is still joinable when destroyed ends the process, so the threads must be
// joined here if nobody called stop() before.
NodeServer::~NodeServer() { stop(); }

std::string NodeServer::cardPath(unsigned slot) const {
    return m_options.dir + "/" + wire::kCardPrefix + std::to_string(slot);
}

// Returns a listening descriptor that the caller owns, or -1 with *error set. An old file at the
// path is unlinked first, since bind refuses a name that exists.
int NodeServer::bindNode(const std::string& path, std::string* error) {
    sockaddr_un addr;
    if (!wire::nodeAddress(path, &addr)) {
        *error = "path too long for a socket node: " + path;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    ::unlink(path.c_str());
    // The node is bound under a private mode and given its own mode and
    // group after: nobody else can connect in between.
    const bool setMode = m_options.nodeMode != 0;
    // A socket node is made with 0777 less the umask, so 0177 leaves 0600: only the owner can
    // connect until the chmod below.
    const mode_t old = setMode ? ::umask(0177) : 0;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (setMode) ::umask(old);
    // The group is changed before the mode. With 0660 the other way round, members of the
    // process's own group could connect for a moment.
    if (!bound || ::listen(fd, 64) != 0 ||
        (m_options.nodeGroup != gid_t(-1) && ::chown(path.c_str(), uid_t(-1), m_options.nodeGroup) != 0) ||
        (setMode && ::chmod(path.c_str(), m_options.nodeMode) != 0)) {
        *error = "cannot serve " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// On failure, whatever was opened so far stays in the members for stop() to close. The accept
// thread starts last, because it uses everything set up before it.
bool NodeServer::start(std::string* error) {
    // Both ends are non-blocking: the accept loop reads until the pipe is empty, and wake() must
    // not hang on a full one.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    m_maxConnections = m_options.maxConnections;
    if (m_maxConnections == 0) {
        rlimit limit{};
        const rlim_t files = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
        // With a limit of 1024 descriptors this gives 1024 - 64 = 960 connections. A limit of 80
        // or less gives 16, and 1 << 20 is the ceiling.
        m_maxConnections = files > kReservedDescriptors + 16 && files != RLIM_INFINITY
                               ? unsigned(std::min<rlim_t>(files - kReservedDescriptors, 1u << 20))
                               : 16;
    }
    m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_controlFd = bindNode(m_options.dir + "/" + wire::kControlNode, error);
    if (m_controlFd < 0) return false;
    m_acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

void NodeServer::wake() {
    char c = 1;
    // A failed write on a full pipe loses nothing, since the bytes already in it wake the loop.
    [[maybe_unused]] ssize_t k = ::write(m_wake[1], &c, 1);
}

void NodeServer::acceptLoop() {
    std::vector<pollfd> fds;
    std::vector<int> owners;  // slot per poll entry; -1 control, -2 wake
    while (!m_stopping.load()) {
        fds.clear();
        owners.clear();
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // No poll is running at this point, so listeners given up by detach() can be closed.
            // The poll list built next no longer holds them.
            for (int fd : m_closeLater) ::close(fd);
            m_closeLater.clear();
            fds.push_back({m_wake[0], POLLIN, 0});
            owners.push_back(-2);
            if (m_controlFd >= 0) {
                fds.push_back({m_controlFd, POLLIN, 0});
                owners.push_back(-1);
            }
            for (unsigned i = 0; i < m_slots.size(); ++i) {
                if (m_slots[i].listenFd >= 0) {
                    fds.push_back({m_slots[i].listenFd, POLLIN, 0});
                    owners.push_back(int(i));
                }
            }
        }
        // Runs without m_lock, which reap() takes itself. As poll waits at most a second, finished
        // threads are joined soon even on an idle server.
        reap(false);
        int n = ::poll(fds.data(), fds.size(), 1000);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & POLLIN)) continue;
            if (owners[k] == -2) {
                char buf[64];
                while (::read(m_wake[0], buf, sizeof buf) > 0) {
                }
                continue;
            }
            int fd = ::accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE) shedOne(fds[k].fd);
                continue;
            }
            // Who is calling, from the system's own record of the socket.
            Peer peer;
            if (!peerOf(fd, &peer) || (m_access && !m_access(peer, fd))) {
                ::close(fd);
                continue;
            }
            std::lock_guard<std::mutex> lock(m_lock);
            // A listener that left meanwhile (unplug) takes no one in.
            const int owner = owners[k];
            // The comparison also catches a slot that was detached and attached again: the old
            // listener stays open until the next turn of the loop, so the new one cannot have the
            // same number.
            bool gone = owner >= 0 &&
                        (size_t(owner) >= m_slots.size() || m_slots[owner].listenFd != fds[k].fd);
            // Nor does a server at its limits: one user's connections never
            // take every descriptor (or thread) from the others.
            const bool full = m_connections.size() >= m_maxConnections ||
                              m_perPeer[peer.uid] >= m_options.maxPerPeer;
            if (gone || full || m_stopping.load()) {
                // Looking up the count with [] made an entry for a user without connections; it is
                // removed so that refused users don't pile up in the map.
                if (m_perPeer[peer.uid] == 0) m_perPeer.erase(peer.uid);
                ::close(fd);
                continue;
            }
            spawn(fd, owner >= 0 ? m_slots[owner].card : nullptr, peer);
        }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    for (int fd : m_closeLater) ::close(fd);
    m_closeLater.clear();
}

void NodeServer::shedOne(int listenFd) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_spare >= 0) {
            ::close(m_spare);
            m_spare = -1;
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) ::close(fd);
            m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (m_spare >= 0) return;
        }
    }
    // No spare to be had: wait a little for descriptors to come free.
    ::poll(nullptr, 0, 50);
}

// Called with m_lock held.
void NodeServer::spawn(int fd, std::shared_ptr<CardNode> card, const Peer& peer) {
    // The worker lives on the heap, so the thread's plain pointer to it stays valid while its
    // owner moves between lists.
    auto w = std::make_unique<Worker>();
    Worker* worker = w.get();
    m_connections.push_back(fd);
    ++m_perPeer[peer.uid];
    std::thread thread;
    try {
        thread = std::thread([this, fd, card = std::move(card), peer, worker] {
            if (card) {
                card->serve(fd, peer);
            } else {
                // A control request comes at once or not at all.
                timeval limit{kHelloTimeoutMs / 1000, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                serveControl(fd);
            }
            {
                // This waits until spawn() has stored the worker, as the caller still holds
                // m_lock. Erasing and closing under one lock keeps stop() from shutting down a
                // number that has been reused.
                std::lock_guard<std::mutex> lock(m_lock);
                std::erase(m_connections, fd);
                if (--m_perPeer[peer.uid] == 0) m_perPeer.erase(peer.uid);
                ::close(fd);
            }
            worker->done.store(true);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the connection is refused.
        std::erase(m_connections, fd);
        if (--m_perPeer[peer.uid] == 0) m_perPeer.erase(peer.uid);
        ::close(fd);
        return;
    }
    w->thread = std::move(thread);
    m_workers.push_back(std::move(w));
}

// Workers are taken off the list under m_lock but joined after it is released: a worker needs that
// lock to finish, so joining under it would deadlock.
void NodeServer::reap(bool all) {
    std::list<std::unique_ptr<Worker>> finished;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            if (all || (*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = m_workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : finished) w->thread.join();
}

void NodeServer::serveControl(int fd) {
    std::vector<std::string> args;
    if (!wire::control::recvRequest(fd, &args)) return;
    std::string out;
    // Without a handler, each request is answered with code 2 and an empty text.
    int code = m_control ? m_control(args, &out) : 2;
    wire::control::sendReply(fd, uint32_t(code), out);
}

bool NodeServer::attached(unsigned slot) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return slot < m_slots.size() && m_slots[slot].listenFd >= 0;
}

bool NodeServer::attach(unsigned slot, std::shared_ptr<CardNode> card, std::string* error) {
    std::lock_guard<std::mutex> plugLock(m_plugLock);
    if (m_stopping.load()) {
        *error = "the server is stopping";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A slot already in service counts as success and keeps its present card; the one passed
        // in is not used.
        if (slot < m_slots.size() && m_slots[slot].listenFd >= 0) return true;
    }
    int fd = bindNode(cardPath(slot), error);
    if (fd < 0) return false;
    // Done before the slot is published, so the accept loop cannot hand a connection to a card not
    // yet marked as plugged.
    card->setPlugged(true);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Gaps are filled with slots that don't listen: attaching 3 first makes four entries, with
        // 0 to 2 at listenFd -1.
        if (m_slots.size() <= slot) m_slots.resize(slot + 1);
        m_slots[slot] = Slot{fd, std::move(card)};
    }
    wake();
    return true;
}

void NodeServer::detach(unsigned slot) {
    std::lock_guard<std::mutex> plugLock(m_plugLock);
    std::shared_ptr<CardNode> card;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (slot >= m_slots.size() || m_slots[slot].listenFd < 0) return;
        // The node goes first, so the card leaves the enumeration at once.
        ::unlink(cardPath(slot).c_str());
        // The accept thread may be polling this descriptor. Closed here, its number could be
        // reused and the loop would accept on a stranger's socket.
        m_closeLater.push_back(m_slots[slot].listenFd);
        m_slots[slot].listenFd = -1;
        card = m_slots[slot].card;
    }
    wake();
    card->setPlugged(false);
}

void NodeServer::stop() {
    // A second call, such as the destructor's after an explicit stop, returns at once.
    if (m_stopping.exchange(true)) return;
    std::vector<std::shared_ptr<CardNode>> cards;
    {
        // Nodes first: nobody finds the cards any more. An attach that comes
        // later binds nothing (m_stopping).
        std::lock_guard<std::mutex> plugLock(m_plugLock);
        std::lock_guard<std::mutex> lock(m_lock);
        for (unsigned i = 0; i < m_slots.size(); ++i) {
            if (m_slots[i].listenFd >= 0) ::unlink(cardPath(i).c_str());
            if (m_slots[i].card) cards.push_back(m_slots[i].card);
        }
        if (m_controlFd >= 0) ::unlink((m_options.dir + "/" + wire::kControlNode).c_str());
    }
    for (auto& c : cards) c->beginStopping();
    if (m_wake[1] >= 0) wake();
    // The listeners are closed only after this join, since the loop still polls them. From here on
    // no new worker can appear.
    if (m_acceptor.joinable()) m_acceptor.join();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (Slot& s : m_slots) {
            if (s.listenFd >= 0) ::close(s.listenFd);
            s.listenFd = -1;
        }
        if (m_controlFd >= 0) ::close(m_controlFd);
        m_controlFd = -1;
        // Only shut down, not closed: that ends blocked reads, and each worker closes its own
        // descriptor. It has to come before reap(true), which waits for them all.
        for (int fd : m_connections) ::shutdown(fd, SHUT_RDWR);
    }
    reap(true);
    for (int& fd : m_wake) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_spare >= 0) ::close(m_spare);
    m_spare = -1;
}

}  // namespace dq4410::server
