#include "card.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "wire/framing.h"
#include "wire/socket_io.h"

namespace dq4410::sim {

namespace {

// Packets kept for `dq4410-simctl packets`; older ones are dropped (counted).
constexpr size_t kLogLimit = 32768;

constexpr uint32_t kBulkRead = 0x22204E;
constexpr uint32_t kBulkWrite = 0x222051;
constexpr uint32_t kSetInterface = 0x222040;
constexpr uint32_t kReset = 0x222031;

std::map<std::string, PartFactory>& registry() {
    static std::map<std::string, PartFactory> parts;
    return parts;
}

const char* faultName(int f) {
    switch (Fault(f)) {
    case Fault::Fail:
        return "fail";
    case Fault::Stall:
        return "stall";
    default:
        return "none";
    }
}

bool reply(int fd, uint32_t status, uint32_t transferred, const uint8_t* data = nullptr,
           uint32_t length = 0) {
    uint8_t head[wire::Reply::kSize];
    wire::encode(wire::Reply{status, transferred, length}, head);
    return wire::sendAll(fd, head, sizeof head, data, length);
}

}  // namespace

PartRegistration::PartRegistration(const char* name, PartFactory factory) {
    registry()[name] = std::move(factory);
}

bool CancelToken::cancelled() const {
    if (m_card.stopping() || !m_card.plugged() || !m_card.sessionAlive(m_session)) return true;
    // A host streaming samples may already have sent its next request on
    // this connection: only a hang-up or shutdown counts.
    return wire::hungUp(m_fd);
}

Card::Card(unsigned index, const SimOptions& options) : m_index(index), m_options(options) {
    for (auto& [name, factory] : registry()) m_parts.push_back(factory(*this));
}

Card::~Card() = default;

void Card::start() {
    for (auto& p : m_parts) p->start();
}

void Card::stop() {
    for (auto it = m_parts.rbegin(); it != m_parts.rend(); ++it) (*it)->stop();
}

void Card::addKey(const std::string& key, const std::string& help, KeySetter setter) {
    std::lock_guard<std::mutex> lock(m_keyLock);
    m_keys[key] = Key{help, std::move(setter)};
}

std::string Card::setKey(const std::string& key, const std::string& value) {
    KeySetter setter;
    {
        std::lock_guard<std::mutex> lock(m_keyLock);
        auto it = m_keys.find(key);
        if (it == m_keys.end())
            return "unknown key '" + key + "' (see: keys " + std::to_string(m_index) + ")";
        setter = it->second.setter;
    }
    return setter(value);
}

std::string Card::keyHelp() const {
    std::lock_guard<std::mutex> lock(m_keyLock);
    std::string out;
    for (const auto& [key, k] : m_keys) out += key + "  " + k.help + "\n";
    return out;
}

bool Card::sessionAlive(uint32_t session) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sessions.count(session) != 0;
}

void Card::registerFd(int fd) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fds.insert(fd);
    // A connection that arrives while the card is away or the simulator stops
    // ends at once.
    if (!m_plugged.load() || m_stopping.load()) ::shutdown(fd, SHUT_RDWR);
}

void Card::unregisterFd(int fd) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fds.erase(fd);
}

void Card::dropConnections() {
    std::lock_guard<std::mutex> lock(m_lock);
    for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
    m_sessions.clear();
}

void Card::setPlugged(bool plugged) {
    if (m_plugged.exchange(plugged) == plugged) return;
    if (!plugged) {
        dropConnections();
        m_dacPowered.store(false);  // the converter loses power with the card
    }
    for (auto& p : m_parts) p->onPlug(plugged);
}

void Card::serve(int fd) {
    registerFd(fd);
    uint8_t buf[wire::Hello::kSize];
    if (wire::recvAll(fd, buf, sizeof buf)) {
        wire::Hello hello = wire::decodeHello(buf);
        uint8_t answer[wire::HelloReply::kSize];
        if (hello.magic != wire::kMagic || hello.version != wire::kVersion) {
            wire::encode(wire::HelloReply{wire::kBadRequest, 0}, answer);
            wire::sendAll(fd, answer, sizeof answer);
        } else if (!m_plugged.load() || m_stopping.load()) {
            wire::encode(wire::HelloReply{wire::kGone, 0}, answer);
            wire::sendAll(fd, answer, sizeof answer);
        } else if (hello.kind == wire::kOpenDevice) {
            serveSession(fd);
        } else if (hello.kind == wire::kOpenPipe && hello.pipe < kPipes) {
            servePipe(fd, hello.session, hello.pipe);
        } else {
            wire::encode(wire::HelloReply{wire::kBadRequest, 0}, answer);
            wire::sendAll(fd, answer, sizeof answer);
        }
    }
    unregisterFd(fd);
}

void Card::serveSession(int fd) {
    uint32_t session;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        session = ++m_nextSession;
        m_sessions[session] = Session{fd, {}};
    }
    uint8_t answer[wire::HelloReply::kSize];
    wire::encode(wire::HelloReply{wire::kOk, session}, answer);
    bool ok = wire::sendAll(fd, answer, sizeof answer);
    uint8_t head[wire::Request::kSize];
    while (ok && wire::recvAll(fd, head, sizeof head)) {
        wire::Request req = wire::decodeRequest(head);
        if (req.length != 0) break;  // nothing on this connection carries data
        if (!m_plugged.load() || !sessionAlive(session)) {
            reply(fd, wire::kGone, 0);
            break;
        }
        if (req.code == kSetInterface) {
            m_interface.store(req.arg & 0xFFFF);
            ok = reply(fd, wire::kOk, 0);
        } else if (req.code == kReset) {
            m_resets.fetch_add(1);
            for (auto& p : m_parts) p->onReset();
            ok = reply(fd, wire::kOk, 0);
        } else {
            ok = reply(fd, wire::kBadRequest, 0);
        }
    }
    // The handle is closed: its pipe connections end with it.
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_sessions.find(session);
    if (it != m_sessions.end()) {
        for (int p : it->second.pipeFds) ::shutdown(p, SHUT_RDWR);
        m_sessions.erase(it);
    }
}

void Card::servePipe(int fd, uint32_t session, unsigned pipe) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_sessions.find(session);
        uint8_t answer[wire::HelloReply::kSize];
        if (it == m_sessions.end()) {
            wire::encode(wire::HelloReply{wire::kGone, 0}, answer);
            wire::sendAll(fd, answer, sizeof answer);
            return;
        }
        it->second.pipeFds.insert(fd);
        wire::encode(wire::HelloReply{wire::kOk, session}, answer);
        if (!wire::sendAll(fd, answer, sizeof answer)) return;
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
        const bool isWrite = req.code == kBulkWrite;
        if (isWrite) {
            data.resize(req.length);
            if (req.length && !wire::recvAll(fd, data.data(), req.length)) break;
        }
        if (!m_plugged.load() || !sessionAlive(session)) {
            reply(fd, wire::kGone, 0);
            break;
        }
        if ((req.code != kBulkRead && !isWrite) || req.pipe != pipe) {
            if (!reply(fd, wire::kBadRequest, 0)) break;
            continue;
        }
        // Faults apply as the transfer reaches the card. A stalled transfer
        // whose host gave up meanwhile is abandoned, also when the stall is
        // lifted before this thread looked again.
        bool stalled = false;
        while (Fault(m_faults[pipe].load()) == Fault::Stall) {
            stalled = true;
            if (token.cancelled()) break;
            ::usleep(5000);
        }
        if (stalled && token.cancelled()) break;
        if (Fault(m_faults[pipe].load()) == Fault::Fail) {
            if (!reply(fd, wire::kFailed, 0)) break;
            continue;
        }
        if (isWrite) {
            // Out pipes take writes, in pipes take reads: nothing else.
            bool ok = (pipe == kPipeCmd || pipe == kPipeOut) && handleWrite(pipe, data);
            if (!reply(fd, ok ? wire::kOk : wire::kFailed, ok ? req.length : 0)) break;
            continue;
        }
        if (pipe != kPipeSamples && pipe != kPipeStatus) {
            if (!reply(fd, wire::kFailed, 0)) break;
            continue;
        }
        data.assign(req.length, 0);
        uint32_t got = req.length;  // no part serving the pipe: zeros
        bool ok = true;
        for (auto& p : m_parts) {
            if (p->servesPipe(pipe)) {
                got = 0;
                ok = p->read(pipe, data.data(), req.length, &got, token);
                if (got > req.length) got = req.length;
                break;
            }
        }
        if (token.cancelled()) break;
        if (!reply(fd, ok ? wire::kOk : wire::kFailed, ok ? got : 0, data.data(), ok ? got : 0)) break;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_sessions.find(session);
    if (it != m_sessions.end()) it->second.pipeFds.erase(fd);
}

bool Card::handleWrite(unsigned pipe, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> order(m_dispatch[pipe]);
    logPacket(pipe, data);
    std::span<const uint8_t> packet(data.data(), data.size());
    if (pipe == kPipeOut) {
        // The DAC power-up word: register select 2 in a DAC word packet.
        if (data.size() >= 5 && data[0] == 0x01) {
            uint32_t word = wire::get32(&data[1]);
            if ((word >> 19) == 2) m_dacPowered.store(true);
        }
        for (auto& p : m_parts) p->onOutput(packet);
    } else {
        if (data.empty() || data[0] < 0x01 || data[0] > 0x03) m_unknownCommands.fetch_add(1);
        for (auto& p : m_parts) p->onCommand(packet);
    }
    return true;
}

void Card::logPacket(unsigned pipe, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(m_logLock);
    if (m_log.size() >= kLogLimit) {
        m_log.pop_front();
        ++m_logDropped;
    }
    m_log.emplace_back(pipe, data);
}

std::string Card::packetLog() const {
    static const char hex[] = "0123456789abcdef";
    std::lock_guard<std::mutex> lock(m_logLock);
    std::string out;
    for (const auto& [pipe, bytes] : m_log) {
        out += std::to_string(pipe);
        out += ' ';
        for (uint8_t b : bytes) {
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        out += '\n';
    }
    return out;
}

void Card::clearPacketLog() {
    std::lock_guard<std::mutex> lock(m_logLock);
    m_log.clear();
    m_logDropped = 0;
}

std::string Card::stateJson() const {
    Json j;
    j["card"] = m_index;
    j["plugged"] = m_plugged.load();
    size_t sessions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        sessions = m_sessions.size();
    }
    j["sessions"] = sessions;
    j["interface"] = m_interface.load();
    j["resets"] = m_resets.load();
    j["dac_powered"] = m_dacPowered.load();
    Json faults = Json::array();
    for (const auto& f : m_faults) faults.push_back(faultName(f.load()));
    j["faults"] = std::move(faults);
    {
        std::lock_guard<std::mutex> lock(m_logLock);
        j["packets"] = m_log.size();
        j["packets_dropped"] = m_logDropped;
    }
    j["unknown_commands"] = m_unknownCommands.load();
    for (const auto& p : m_parts) p->addState(j);
    return jsonLine(j);
}

}  // namespace dq4410::sim
