#include "card_node.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "wire/protocol.h"
#include "wire/socket_io.h"

namespace dq4410::server {

namespace {

bool reply(int fd, uint32_t status, uint32_t transferred, const uint8_t* data = nullptr,
           uint32_t length = 0) {
    uint8_t head[wire::Reply::kSize];
    wire::encode(wire::Reply{status, transferred, length}, head);
    return wire::sendAll(fd, head, sizeof head, data, length);
}

bool answerHello(int fd, uint32_t status, uint32_t session) {
    uint8_t answer[wire::HelloReply::kSize];
    wire::encode(wire::HelloReply{status, session}, answer);
    return wire::sendAll(fd, answer, sizeof answer);
}

}  // namespace

bool peerOf(int fd, Peer* peer) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    peer->pid = cred.pid;
    peer->uid = cred.uid;
    peer->gid = cred.gid;
    std::ifstream comm("/proc/" + std::to_string(cred.pid) + "/comm");
    std::getline(comm, peer->name);
    return true;
}

bool CancelToken::cancelled() const {
    if (m_card.stopping() || !m_card.plugged() || !m_card.sessionAlive(m_session)) return true;
    // A host streaming samples may already have sent its next request on
    // this connection: only a hang-up or shutdown counts.
    return wire::hungUp(m_fd);
}

bool CardNode::sessionAlive(uint32_t session) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sessions.count(session) != 0;
}

size_t CardNode::sessionCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sessions.size();
}

std::map<uint32_t, Peer> CardNode::sessions() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::map<uint32_t, Peer> out;
    for (const auto& [id, s] : m_sessions) out[id] = s.peer;
    return out;
}

void CardNode::registerFd(int fd) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fds.insert(fd);
    // A connection that arrives while the card is away or the server stops
    // ends at once.
    if (!m_plugged.load() || m_stopping.load()) ::shutdown(fd, SHUT_RDWR);
}

void CardNode::unregisterFd(int fd) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fds.erase(fd);
}

void CardNode::dropConnections() {
    std::lock_guard<std::mutex> lock(m_lock);
    for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
    m_sessions.clear();
}

void CardNode::setPlugged(bool plugged) {
    if (m_plugged.exchange(plugged) == plugged) return;
    if (!plugged) dropConnections();
    plugChanged(plugged);
}

void CardNode::serve(int fd, const Peer& peer) {
    registerFd(fd);
    uint8_t buf[wire::Hello::kSize];
    if (wire::recvAll(fd, buf, sizeof buf)) {
        wire::Hello hello = wire::decodeHello(buf);
        if (hello.magic != wire::kMagic || hello.version != wire::kVersion) {
            answerHello(fd, wire::kBadRequest, 0);
        } else if (!m_plugged.load() || m_stopping.load()) {
            answerHello(fd, wire::kGone, 0);
        } else if (hello.kind == wire::kOpenDevice) {
            serveSession(fd, peer);
        } else if (hello.kind == wire::kOpenPipe && hello.pipe < kPipes) {
            servePipe(fd, hello.session, hello.pipe);
        } else {
            answerHello(fd, wire::kBadRequest, 0);
        }
    }
    unregisterFd(fd);
}

void CardNode::endSession(uint32_t session) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_sessions.find(session);
        if (it != m_sessions.end()) {
            for (int p : it->second.pipeFds) ::shutdown(p, SHUT_RDWR);
            m_sessions.erase(it);
        }
    }
    sessionEnded(session);
}

void CardNode::serveSession(int fd, const Peer& peer) {
    uint32_t session;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        session = ++m_nextSession;
        m_sessions[session] = Session{fd, peer, {}};
    }
    sessionOpened(session, peer);
    bool ok = answerHello(fd, wire::kOk, session);
    uint8_t head[wire::Request::kSize];
    while (ok && wire::recvAll(fd, head, sizeof head)) {
        wire::Request req = wire::decodeRequest(head);
        if (req.length != 0) break;  // nothing on this connection carries data
        if (!m_plugged.load() || !sessionAlive(session)) {
            reply(fd, wire::kGone, 0);
            break;
        }
        if (req.code == DQ4410_IOCTL_SET_INTERFACE) {
            ok = reply(fd, setInterface(session, uint16_t(req.arg & 0xFFFF)), 0);
        } else if (req.code == DQ4410_IOCTL_RESET) {
            ok = reply(fd, reset(session), 0);
        } else {
            ok = reply(fd, wire::kBadRequest, 0);
        }
    }
    // The handle is closed: its pipe connections end with it.
    endSession(session);
}

void CardNode::servePipe(int fd, uint32_t session, unsigned pipe) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_sessions.find(session);
        if (it == m_sessions.end()) {
            answerHello(fd, wire::kGone, 0);
            return;
        }
        it->second.pipeFds.insert(fd);
    }
    const uint32_t admitted = openPipe(session, pipe);
    if (admitted != wire::kOk || !answerHello(fd, wire::kOk, session)) {
        if (admitted != wire::kOk) answerHello(fd, admitted, 0);
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_sessions.find(session);
        if (it != m_sessions.end()) it->second.pipeFds.erase(fd);
        if (admitted == wire::kOk) pipeClosed(session, pipe);
        return;
    }
    const CancelToken token(*this, fd, session);
    std::vector<uint8_t> data;
    uint8_t head[wire::Request::kSize];
    // A host streaming transfers sends the next request right after each
    // answer: meet it without a wake-up.
    wire::AnswerWait nextRequest;
    while (nextRequest.recvAll(fd, head, sizeof head)) {
        wire::Request req = wire::decodeRequest(head);
        if (req.length > wire::kMaxTransfer) {
            reply(fd, wire::kBadRequest, 0);
            break;
        }
        const bool isWrite = req.code == DQ4410_IOCTL_BULK_WRITE;
        if (isWrite) {
            data.resize(req.length);
            if (req.length && !wire::recvAll(fd, data.data(), req.length)) break;
        }
        if (!m_plugged.load() || !sessionAlive(session)) {
            reply(fd, wire::kGone, 0);
            break;
        }
        if ((req.code != DQ4410_IOCTL_BULK_READ && !isWrite) || req.pipe != pipe) {
            if (!reply(fd, wire::kBadRequest, 0)) break;
            continue;
        }
        if (isWrite) {
            // Out pipes take writes, in pipes take reads: nothing else.
            uint32_t status = pipe == kPipeCmd || pipe == kPipeOut ? write(session, pipe, data, token)
                                                                   : uint32_t(wire::kFailed);
            // Only a failed write asks whether its host gave up: a taken one
            // costs no look at the connection.
            if (status != wire::kOk && token.cancelled()) break;
            if (!reply(fd, status, status == wire::kOk ? req.length : 0)) break;
            continue;
        }
        if (pipe != kPipeSamples && pipe != kPipeStatus) {
            if (!reply(fd, wire::kFailed, 0)) break;
            continue;
        }
        data.resize(req.length);
        uint32_t got = 0;
        const uint32_t status = read(session, pipe, data.data(), req.length, &got, token);
        if (got > req.length) got = req.length;
        // A read that failed because its host let go gets no answer. One that
        // completed is answered: to a host that let go meanwhile the answer
        // cannot be sent, which ends the connection just the same.
        if (status != wire::kOk && token.cancelled()) break;
        const bool ok = status == wire::kOk;
        if (!reply(fd, status, ok ? got : 0, data.data(), ok ? got : 0)) break;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_sessions.find(session);
        if (it != m_sessions.end()) it->second.pipeFds.erase(fd);
    }
    pipeClosed(session, pipe);
}

}  // namespace dq4410::server
