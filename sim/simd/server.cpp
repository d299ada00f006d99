#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "../common/control.h"
#include "wire/device_dir.h"
#include "wire/socket_io.h"

namespace dq4410::sim {

namespace {

bool parseUnsigned(const std::string& s, unsigned long max, unsigned long* out) {
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long v = std::stoul(s);
    if (v > max) return false;
    *out = v;
    return true;
}

}  // namespace

Server::Server(const SimOptions& options) : m_options(options) {
    for (unsigned i = 0; i < options.cards; ++i) m_cards.push_back(std::make_unique<Card>(i, options));
    m_listenFds.assign(options.cards, -1);
}

Server::~Server() { stop(); }

std::string Server::cardPath(unsigned card) const {
    return m_options.dir + "/" + wire::kCardPrefix + std::to_string(card);
}

int Server::bindNode(const std::string& path, std::string* error) {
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        *error = "cannot serve " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool Server::start(std::string* error) {
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    for (auto& c : m_cards) c->start();
    for (unsigned i = 0; i < m_cards.size(); ++i) {
        m_listenFds[i] = bindNode(cardPath(i), error);
        if (m_listenFds[i] < 0) return false;
    }
    m_controlFd = bindNode(m_options.dir + "/" + wire::kControlNode, error);
    if (m_controlFd < 0) return false;
    m_acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

void Server::wake() {
    char c = 1;
    [[maybe_unused]] ssize_t k = ::write(m_wake[1], &c, 1);
}

void Server::acceptLoop() {
    std::vector<pollfd> fds;
    std::vector<int> owners;  // card index per poll entry; -1 control, -2 wake
    while (!m_stopping.load()) {
        fds.clear();
        owners.clear();
        {
            std::lock_guard<std::mutex> lock(m_lock);
            for (int fd : m_closeLater) ::close(fd);
            m_closeLater.clear();
            fds.push_back({m_wake[0], POLLIN, 0});
            owners.push_back(-2);
            if (m_controlFd >= 0) {
                fds.push_back({m_controlFd, POLLIN, 0});
                owners.push_back(-1);
            }
            for (unsigned i = 0; i < m_listenFds.size(); ++i) {
                if (m_listenFds[i] >= 0) {
                    fds.push_back({m_listenFds[i], POLLIN, 0});
                    owners.push_back(int(i));
                }
            }
        }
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
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(m_lock);
            // A listener that left meanwhile (unplug) takes no one in.
            bool gone = owners[k] >= 0 && m_listenFds[owners[k]] != fds[k].fd;
            if (gone || m_stopping.load()) {
                ::close(fd);
                continue;
            }
            spawn(fd, owners[k]);
        }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    for (int fd : m_closeLater) ::close(fd);
    m_closeLater.clear();
}

// Called with m_lock held.
void Server::spawn(int fd, int card) {
    auto w = std::make_unique<Worker>();
    Worker* worker = w.get();
    m_connections.push_back(fd);
    w->thread = std::thread([this, fd, card, worker] {
        if (card < 0) {
            serveControl(fd);
        } else {
            m_cards[card]->serve(fd);
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            std::erase(m_connections, fd);
            ::close(fd);
        }
        worker->done.store(true);
    });
    m_workers.push_back(std::move(w));
}

void Server::reap(bool all) {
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

void Server::serveControl(int fd) {
    std::vector<std::string> args;
    if (!control::recvRequest(fd, &args)) return;
    std::string out;
    int code = control(args, &out);
    control::sendReply(fd, uint32_t(code), out);
}

bool Server::plug(unsigned card, std::string* error) {
    std::lock_guard<std::mutex> plugLock(m_plugLock);
    if (m_stopping.load()) {
        *error = "the simulator is stopping";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_listenFds[card] >= 0) return true;
    }
    int fd = bindNode(cardPath(card), error);
    if (fd < 0) return false;
    m_cards[card]->setPlugged(true);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_listenFds[card] = fd;
    }
    wake();
    return true;
}

void Server::unplug(unsigned card) {
    std::lock_guard<std::mutex> plugLock(m_plugLock);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_listenFds[card] < 0) return;
        // The node goes first, so the card leaves the enumeration at once.
        ::unlink(cardPath(card).c_str());
        m_closeLater.push_back(m_listenFds[card]);
        m_listenFds[card] = -1;
    }
    wake();
    m_cards[card]->setPlugged(false);
}

int Server::control(const std::vector<std::string>& args, std::string* out) {
    auto bad = [&](const std::string& why) {
        *out = "dq4410-simctl: " + why + "\n";
        return 2;
    };
    if (args.empty()) return bad("no command");
    const std::string& cmd = args[0];
    if (cmd == "cards") {
        if (args.size() != 1) return bad("usage: cards");
        *out = std::to_string(m_cards.size()) + "\n";
        return 0;
    }
    static const std::vector<std::pair<std::string, int>> kArgCounts = {
        {"packets", 2}, {"clear", 2}, {"state", 2}, {"fault", 4},
        {"unplug", 2},  {"plug", 2},  {"keys", 2},  {"set", -2},
    };
    auto it = std::find_if(kArgCounts.begin(), kArgCounts.end(),
                           [&](const auto& c) { return c.first == cmd; });
    if (it == kArgCounts.end()) return bad("unknown command '" + cmd + "'");
    if (it->second >= 0 ? args.size() != size_t(it->second) : args.size() < size_t(-it->second + 1))
        return bad("wrong number of arguments for '" + cmd + "'");
    unsigned long card = 0;
    if (m_cards.empty() || !parseUnsigned(args[1], m_cards.size() - 1, &card))
        return bad("no card '" + args[1] + "' (cards 0.." +
                   (m_cards.empty() ? std::string("none") : std::to_string(m_cards.size() - 1)) + ")");
    Card& c = *m_cards[card];
    if (cmd == "packets") {
        *out = c.packetLog();
    } else if (cmd == "clear") {
        c.clearPacketLog();
    } else if (cmd == "state") {
        *out = c.stateJson() + "\n";
    } else if (cmd == "keys") {
        *out = c.keyHelp();
    } else if (cmd == "fault") {
        unsigned long pipe = 0;
        if (!parseUnsigned(args[2], kPipes - 1, &pipe))
            return bad("no pipe '" + args[2] + "' (pipes 0..3)");
        Fault f;
        if (args[3] == "fail") {
            f = Fault::Fail;
        } else if (args[3] == "stall") {
            f = Fault::Stall;
        } else if (args[3] == "none") {
            f = Fault::None;
        } else {
            return bad("fault must be fail, stall or none, not '" + args[3] + "'");
        }
        c.setFault(unsigned(pipe), f);
    } else if (cmd == "unplug") {
        unplug(unsigned(card));
    } else if (cmd == "plug") {
        std::string error;
        if (!plug(unsigned(card), &error)) {
            *out = "dq4410-simctl: " + error + "\n";
            return 1;
        }
    } else if (cmd == "set") {
        for (size_t i = 2; i < args.size(); ++i) {
            size_t eq = args[i].find('=');
            if (eq == std::string::npos || eq == 0) return bad("expected key=value, got '" + args[i] + "'");
            std::string error = c.setKey(args[i].substr(0, eq), args[i].substr(eq + 1));
            if (!error.empty()) return bad(error);
        }
    }
    return 0;
}

void Server::stop() {
    if (m_stopping.exchange(true)) return;
    {
        // Nodes first: nobody finds the cards any more. A plug that comes
        // later binds nothing (m_stopping).
        std::lock_guard<std::mutex> plugLock(m_plugLock);
        std::lock_guard<std::mutex> lock(m_lock);
        for (unsigned i = 0; i < m_cards.size(); ++i) {
            if (m_listenFds[i] >= 0) ::unlink(cardPath(i).c_str());
        }
        if (m_controlFd >= 0) ::unlink((m_options.dir + "/" + wire::kControlNode).c_str());
    }
    for (auto& c : m_cards) c->beginStopping();
    if (m_wake[1] >= 0) wake();
    if (m_acceptor.joinable()) m_acceptor.join();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (int& fd : m_listenFds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        if (m_controlFd >= 0) ::close(m_controlFd);
        m_controlFd = -1;
        for (int fd : m_connections) ::shutdown(fd, SHUT_RDWR);
    }
    reap(true);
    for (auto& c : m_cards) c->stop();
    for (int& fd : m_wake) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace dq4410::sim
