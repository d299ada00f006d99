#include "card_node.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "wire/protocol.h"
#include "wire/socket_io.h"

namespace dq4410::server {

namespace {

bool reply(int fd, uint32_t status, uint32_t transferred, const uint8_t* data = nullptr,
           uint32_t length = 0) {
    // Header and payload go out in one sendAll() call, and the header's length field tells the
    // host how many bytes follow. With the default arguments that is 0 and the header stands
    // alone.
    uint8_t head[wire::Reply::kSize];
    wire::encode(wire::Reply{status, transferred, length}, head);
    return wire::sendAll(fd, head, sizeof head, data, length);
}

bool answerHello(int fd, uint32_t status, uint32_t session, const wire::SessionToken& token = {}) {
    uint8_t answer[wire::HelloReply::kSize];
    wire::encode(wire::HelloReply{status, session, token}, answer);
    return wire::sendAll(fd, answer, sizeof answer);
}

// A token nobody can guess, from the system's random source.
bool newToken(wire::SessionToken* token) {
    size_t got = 0;
    while (got < token->size()) {
        const ssize_t k = ::getrandom(token->data() + got, token->size() - got, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += size_t(k);
    }
    return true;
}

// Compares in a time that does not depend on where the tokens differ.
bool sameToken(const wire::SessionToken& a, const wire::SessionToken& b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// The bytes each user's connections hold in request buffers (see
// kPeerBytesInFlight), for every card of the process.
class InFlight {
public:
    static InFlight& instance() {
        static InFlight budget;
        return budget;
    }
    bool take(uid_t uid, uint64_t bytes) {
        std::lock_guard<std::mutex> lock(m_lock);
        uint64_t& used = m_used[uid];
        if (used + bytes > kPeerBytesInFlight) return false;
        used += bytes;
        return true;
    }
    void give(uid_t uid, uint64_t bytes) {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_used.find(uid);
        if (it == m_used.end()) return;
        it->second -= std::min(it->second, bytes);
        if (it->second == 0) m_used.erase(it);
    }

private:
    std::mutex m_lock;
    std::map<uid_t, uint64_t> m_used;
};

// A connection's request buffer, counted against its user's room. It keeps
// what it holds between requests up to kKeep bytes, and gives the rest back.
class Buffer {
public:
    static constexpr size_t kKeep = 1u << 20;
    explicit Buffer(uid_t uid) : m_uid(uid) {}
    ~Buffer() { InFlight::instance().give(m_uid, m_counted); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Room for n bytes; false when the user's connections hold too much.
    bool resize(size_t n) {
        if (n > m_counted) {
            if (!InFlight::instance().take(m_uid, n - m_counted)) return false;
            m_counted = n;
        }
        m_data.resize(n);
        return true;
    }
    // After a request: a large buffer goes back to the system and the budget.
    void trim() {
        if (m_counted <= kKeep) return;
        std::vector<uint8_t>().swap(m_data);
        InFlight::instance().give(m_uid, m_counted);
        m_counted = 0;
    }
    std::vector<uint8_t>& data() { return m_data; }

private:
    const uid_t m_uid;
    std::vector<uint8_t> m_data;
    size_t m_counted = 0;
};

// Receives a write's `length` data bytes into buf as they come, never
// holding more than what arrived plus one piece: a write announced and
// never sent takes no memory. False when the connection ended or the
// user's room ran out (*refused then set).
bool receiveData(int fd, Buffer& buf, uint32_t length, bool* refused) {
    constexpr size_t kPiece = 64 * 1024;
    *refused = false;
    size_t got = 0;
    if (!buf.resize(0)) return false;
    while (got < length) {
        const size_t want = std::min<size_t>(kPiece, length - got);
        if (!buf.resize(got + want)) {
            *refused = true;
            return false;
        }
        if (!wire::recvAll(fd, buf.data().data() + got, want)) return false;
        got += want;
    }
    return true;
}

}  // namespace

bool peerOf(int fd, Peer* peer) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    peer->pid = cred.pid;
    peer->uid = cred.uid;
    peer->gid = cred.gid;
    // The credentials come from the socket, but the name is looked up by pid only now. If the
    // process has already exited the name stays empty, and the result is still true.
    std::ifstream comm("/proc/" + std::to_string(cred.pid) + "/comm");
    std::getline(comm, peer->name);
    return true;
}

bool CancelToken::cancelled() const {
    // sessionAlive() takes the node's m_lock, so cancelled() must not be called while that lock is
    // held.
    if (m_card.stopping() || !m_card.plugged() || !m_card.sessionAlive(m_session)) return true;
    // A host streaming samples may already have sent its next request on
    // this connection: only a hang-up or shutdown counts.
    return wire::hungUp(m_fd);
}

bool CardNode::sessionAlive(uint32_t session) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sessions.count(session) != 0;
}

bool CardNode::sessionHeld(uint32_t session) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_sessions.find(session);
    return it != m_sessions.end() && !wire::hungUp(it->second.mainFd);
}

size_t CardNode::sessionCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sessions.size();
}

std::map<uint32_t, Peer> CardNode::sessions() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::map<uint32_t, Peer> out;
    // Peers are copied out, so the caller can walk the result while sessions come and go.
    for (const auto& [id, s] : m_sessions) out[id] = s.peer;
    return out;
}

void CardNode::registerFd(int fd) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Insertion and flag check share one hold of m_lock. setPlugged(false) clears the flag before
    // it takes the lock, so either dropConnections() finds this descriptor in the set or the check
    // below sees the flag.
    m_fds.insert(fd);
    // A connection that arrives while the card is away or the server stops
    // ends at once.
    if (!m_plugged.load() || m_stopping.load()) ::shutdown(fd, SHUT_RDWR);
}

void CardNode::unregisterFd(int fd) {
    std::lock_guard<std::mutex> lock(m_lock);
    // This has to happen before the descriptor is closed: its number could be reused, and
    // dropConnections() would then shut down an unrelated connection.
    m_fds.erase(fd);
}

void CardNode::dropConnections() {
    std::lock_guard<std::mutex> lock(m_lock);
    for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
    m_sessions.clear();
    for (uint32_t& holder : m_claims) holder = 0;
}

void CardNode::setPlugged(bool plugged) {
    // A repeated call with the same value does nothing, so plugChanged() hears only real changes.
    if (m_plugged.exchange(plugged) == plugged) return;
    if (!plugged) dropConnections();
    plugChanged(plugged);
}

void CardNode::serve(int fd, const Peer& peer) {
    registerFd(fd);
    uint8_t buf[wire::Hello::kSize];
    // A peer gets kHelloTimeoutMs to say who it is; one that says nothing
    // holds no connection thread for longer.
    const int64_t deadline = wire::deadlineAfterMs(kHelloTimeoutMs);
    if (wire::recvAll(fd, buf, wire::Hello::kPrefixSize, deadline)) {
        if (wire::get32(buf) != wire::kMagic || wire::get32(buf + 4) != wire::kVersion) {
            // Another version's hello: refused in the part of the answer
            // every version reads.
            uint8_t answer[wire::HelloReply::kRefusalSize];
            wire::put32(answer, wire::kBadRequest);
            wire::put32(answer + 4, 0);
            wire::sendAll(fd, answer, sizeof answer);
        } else if (wire::recvAll(fd, buf + wire::Hello::kPrefixSize,
                                 wire::Hello::kSize - wire::Hello::kPrefixSize, deadline)) {
            const wire::Hello hello = wire::decodeHello(buf);
            if (!m_plugged.load() || m_stopping.load()) {
                answerHello(fd, wire::kGone, 0);
            } else if (hello.kind == wire::kOpenDevice) {
                serveSession(fd, peer);
            } else if (hello.kind == wire::kOpenPipe && hello.pipe < kPipes) {
                servePipe(fd, hello, peer);
            } else {
                answerHello(fd, wire::kBadRequest, 0);
            }
        }
    }
    unregisterFd(fd);
}

uint32_t CardNode::claimHolder(unsigned claim) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return liveHolderLocked(claim);
}

uint32_t CardNode::liveHolderLocked(unsigned claim) const {
    if (!m_keepsClaims || claim >= wire::kClaims || m_claims[claim] == 0) return 0;
    // A holder whose program closed its handle or died holds nothing from
    // that moment on, though its session thread may not have ended it yet:
    // a claim is free as soon as its holder let go, as a lock is.
    auto it = m_sessions.find(m_claims[claim]);
    if (it == m_sessions.end() || wire::hungUp(it->second.mainFd)) return 0;
    return m_claims[claim];
}

bool CardNode::heldByOtherLocked(unsigned claim, uint32_t session) const {
    const uint32_t holder = liveHolderLocked(claim);
    return holder != 0 && holder != session;
}

uint32_t CardNode::claim(uint32_t session, uint32_t what) {
    if (!m_keepsClaims || what >= wire::kClaims) return wire::kBadRequest;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_claims[what] == session) return wire::kOk;
        if (heldByOtherLocked(what, session)) return wire::kBusy;
    }
    // The card may know of a use that no claim covers (a program that
    // reads the samples without having claimed them).
    const uint32_t wanted = claimWanted(session, what);
    if (wanted != wire::kOk) return wanted;
    std::lock_guard<std::mutex> lock(m_lock);
    if (heldByOtherLocked(what, session)) return wire::kBusy;
    if (m_sessions.count(session) == 0) return wire::kGone;
    m_claims[what] = session;
    return wire::kOk;
}

uint32_t CardNode::admitWrite(uint32_t session, unsigned pipe, const std::vector<uint8_t>& data) const {
    if (!m_keepsClaims) return wire::kOk;
    std::lock_guard<std::mutex> lock(m_lock);
    // Every command packet sets up, starts or stops the analog input.
    if (pipe == kPipeCmd)
        return heldByOtherLocked(wire::kClaimAnalogInput, session) ? wire::kBusy : wire::kOk;
    uint32_t word = 0;
    if (pipe == kPipeOut && wire::ParseDacPacket(data.data(), data.size(), &word)) {
        const wire::DacFields f = wire::SplitDacWord(word);
        // Range and data words set a channel's output; the power-up word
        // changes nobody's.
        if ((f.select == wire::kDacSelectData || f.select == wire::kDacSelectRange) &&
            f.channel < wire::kAOChannelCount &&
            heldByOtherLocked(wire::kClaimAnalogOutput + f.channel, session))
            return wire::kBusy;
    }
    return wire::kOk;
}

bool CardNode::mayChangeCard(uint32_t session) const {
    if (!m_keepsClaims) return true;
    std::lock_guard<std::mutex> lock(m_lock);
    if (liveHolderLocked(wire::kClaimAnalogInput) == session) return true;
    for (unsigned c = 0; c < wire::kClaims; ++c) {
        if (heldByOtherLocked(c, session)) return false;
    }
    return true;
}

void CardNode::endSession(uint32_t session) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_sessions.find(session);
        if (it != m_sessions.end()) {
            for (int p : it->second.pipeFds) ::shutdown(p, SHUT_RDWR);
            m_sessions.erase(it);
        }
        // Its claims go with it.
        for (uint32_t& holder : m_claims) {
            if (holder == session) holder = 0;
        }
    }
    sessionEnded(session);
}

void CardNode::serveSession(int fd, const Peer& peer) {
    uint32_t session;
    wire::SessionToken token{};
    if (!newToken(&token)) {
        answerHello(fd, wire::kFailed, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        session = ++m_nextSession;
        m_sessions[session] = Session{fd, peer, token, {}};
    }
    sessionOpened(session, peer);
    bool ok = answerHello(fd, wire::kOk, session, token);
    uint8_t head[wire::Request::kSize];
    while (ok && wire::recvAll(fd, head, sizeof head)) {
        wire::Request req = wire::decodeRequest(head);
        if (req.length != 0) break;  // nothing on this connection carries data
        if (!m_plugged.load() || !sessionAlive(session)) {
            reply(fd, wire::kGone, 0);
            break;
        }
        if (req.code == wire::kClaimRequest) {
            ok = reply(fd, claim(session, req.arg), 0);
        } else if (req.code == wire::kHostBufferRequest) {
            ok = reply(fd, wire::kOk, hostBufferBytes());
        } else if (req.code == DQ4410_IOCTL_SET_INTERFACE || req.code == DQ4410_IOCTL_RESET) {
            // What changes the card for every program comes only from the
            // holder of its analog input, or while nobody else holds anything.
            if (!mayChangeCard(session)) {
                ok = reply(fd, wire::kBusy, 0);
            } else if (req.code == DQ4410_IOCTL_SET_INTERFACE) {
                ok = reply(fd, setInterface(session, uint16_t(req.arg & 0xFFFF)), 0);
            } else {
                ok = reply(fd, reset(session), 0);
            }
        } else {
            ok = reply(fd, wire::kBadRequest, 0);
        }
    }
    // The handle is closed: its pipe connections end with it.
    endSession(session);
}

void CardNode::servePipe(int fd, const wire::Hello& hello, const Peer& peer) {
    const uint32_t session = hello.session;
    const unsigned pipe = hello.pipe;
    uint32_t early = wire::kOk;  // a refusal before the card is asked
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_sessions.find(session);
        // Only the program that opened the session opens its pipes: the same
        // process (the system's record of both connections) with the
        // session's token. Anyone else is told the session does not exist.
        if (it == m_sessions.end() || it->second.peer.uid != peer.uid || it->second.peer.pid != peer.pid ||
            !sameToken(it->second.token, hello.token)) {
            answerHello(fd, wire::kGone, 0);
            return;
        }
        if (pipe == kPipeSamples && heldByOtherLocked(wire::kClaimAnalogInput, session))
            early = wire::kBusy;
        if (early == wire::kOk) it->second.pipeFds.insert(fd);
    }
    if (early != wire::kOk) {
        answerHello(fd, early, 0);
        return;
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
    Buffer buffer(peer.uid);
    std::vector<uint8_t>& data = buffer.data();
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
        buffer.trim();
        const bool isWrite = req.code == DQ4410_IOCTL_BULK_WRITE;
        if (isWrite) {
            bool refused = false;
            if (!receiveData(fd, buffer, req.length, &refused)) {
                if (refused) reply(fd, wire::kBusy, 0);
                break;
            }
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
            // Out pipes take writes, in pipes take reads: nothing else; and
            // nothing that changes what another program holds.
            uint32_t status = pipe == kPipeCmd || pipe == kPipeOut ? admitWrite(session, pipe, data)
                                                                   : uint32_t(wire::kFailed);
            if (status == wire::kOk) status = write(session, pipe, data, token);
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
        if (pipe == kPipeSamples && m_keepsClaims) {
            std::unique_lock<std::mutex> lock(m_lock);
            if (heldByOtherLocked(wire::kClaimAnalogInput, session)) {
                lock.unlock();
                if (!reply(fd, wire::kBusy, 0)) break;
                continue;
            }
        }
        if (!buffer.resize(req.length)) {
            reply(fd, wire::kBusy, 0);
            break;
        }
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
