/*
 * Carries bulk transfers and session requests to a simulated card over sockets. Opening makes the
 * main connection and keeps the session number and token it gets, which a transfer then presents
 * when it connects its pipe on first use. The descriptor lock is let go during blocking socket
 * calls, so that a close or a break can shut a connection down under a waiting transfer. That
 * transfer then fails, drops its own descriptor and leaves the next one to connect afresh.
 */
#include "usbsim/sim_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include "dq4410.h"
#include "wire/framing.h"
#include "wire/socket_io.h"

namespace dq4410::usbsim {

// The pipe descriptors that close leaves open are closed here, so no transfer may still be
// running: its descriptor number could be reused under it.
SimLink::~SimLink() {
    close();
    std::lock_guard<std::mutex> hold(m_lock);
    for (int& fd : m_pipes) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// Returns a greeted connection that the caller owns, or -1 with nothing left open.
int SimLink::connect(uint32_t kind, uint32_t pipe, uint32_t* session, wire::SessionToken* token) {
    const int fd = wire::connectNode(m_node);
    if (fd < 0) return -1;
    wire::HelloReply answer{};
    if (!wire::greet(fd, wire::Hello{wire::kMagic, wire::kVersion, kind, m_session, pipe, m_token},
                     &answer) ||
        answer.status != wire::kOk) {
        ::close(fd);
        return -1;
    }
    if (session) *session = answer.session;
    if (token) *token = answer.token;
    return fd;
}

bool SimLink::open() {
    uint32_t session = 0;
    wire::SessionToken token{};
    int fd = connect(wire::kOpenDevice, 0, &session, &token);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> hold(m_lock);
    m_main = fd;
    m_session = session;
    m_token = token;
    return true;
}

// Pipe descriptors are shut down but not closed: a transfer may be blocked on one, and the
// shutdown wakes it while the number stays reserved.
void SimLink::close() {
    std::lock_guard<std::mutex> hold(m_lock);
    for (int fd : m_pipes) {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    if (m_main >= 0) {
        ::shutdown(m_main, SHUT_RDWR);
        // Session requests run on the handler's thread, never beside close.
        ::close(m_main);
        m_main = -1;
    }
}

void SimLink::breakPipe(unsigned pipe) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (pipe >= 4) return;
    m_breakAsked[pipe] = true;
    // A transfer that is still connecting has no descriptor here yet: it
    // finds the request once it has one.
    if (m_busy[pipe] && m_pipes[pipe] >= 0) ::shutdown(m_pipes[pipe], SHUT_RDWR);
}

void SimLink::forgetBreak(unsigned pipe) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (pipe < 4) m_breakAsked[pipe] = false;
}

LinkResult SimLink::transfer(unsigned pipe, bool write, std::vector<uint8_t>& data, uint32_t length) {
    int fd;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_main < 0) return LinkResult::Gone;
        if (m_breakAsked[pipe]) return LinkResult::Broken;  // abandoned before it began
        m_busy[pipe] = true;
        fd = m_pipes[pipe];
    }
    // Clears the busy mark on each way out, including the early returns below.
    struct Idle {
        SimLink& link;
        unsigned pipe;
        ~Idle() {
            std::lock_guard<std::mutex> hold(link.m_lock);
            link.m_busy[pipe] = false;
        }
    } idle{*this, pipe};
    if (fd < 0) {
        fd = connect(wire::kOpenPipe, pipe, nullptr, nullptr);
        if (fd < 0) return LinkResult::Gone;
        std::lock_guard<std::mutex> hold(m_lock);
        m_pipes[pipe] = fd;
        // Closed, or the transfer abandoned, while it connected.
        if (m_main < 0 || m_breakAsked[pipe]) ::shutdown(fd, SHUT_RDWR);
    }
    const uint32_t code = write ? DQ4410_IOCTL_BULK_WRITE : DQ4410_IOCTL_BULK_READ;
    uint8_t head[wire::Request::kSize];
    wire::encode(wire::Request{code, pipe, write ? uint32_t(data.size()) : length, 0}, head);
    uint8_t rh[wire::Reply::kSize];
    bool ok = wire::sendAll(fd, head, sizeof head, write ? data.data() : nullptr,
                            write ? data.size() : 0) &&
              wire::recvAll(fd, rh, sizeof rh);
    wire::Reply reply{};
    if (ok) {
        reply = wire::decodeReply(rh);
        // A reply that claims more than was asked for, say 600 bytes for 512, counts as a broken
        // connection, and its payload is not read.
        ok = reply.dataLength <= length;
        if (ok && !write) {
            data.resize(reply.dataLength);
            ok = reply.dataLength == 0 || wire::recvAll(fd, data.data(), reply.dataLength);
        }
    }
    if (!ok) {
        // Closed under the lock together with the slot's reset, so that close or breakPipe cannot
        // shut down a number that has since gone to another file.
        std::lock_guard<std::mutex> hold(m_lock);
        ::close(fd);
        m_pipes[pipe] = -1;
        return LinkResult::Broken;
    }
    {
        // A break that came once the reply was in shut the connection down
        // all the same: the next transfer on the pipe takes a fresh one
        // instead of failing on it (a discarded read of one run failed the
        // next run's first read so).
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_breakAsked[pipe] && m_pipes[pipe] == fd) {
            ::close(fd);
            m_pipes[pipe] = -1;
        }
    }
    if (reply.status == wire::kGone) return LinkResult::Gone;
    if (reply.status != wire::kOk) return LinkResult::Failed;
    // After a write the size of data tells how much the card took, as after a read it tells how
    // much came.
    if (write) data.resize(reply.transferred);
    return LinkResult::Ok;
}

LinkResult SimLink::sessionRequest(uint32_t code, uint32_t arg) {
    // Held over the whole exchange so that each reply meets its own request. m_lock is held just
    // to copy the descriptor; otherwise close would have to wait for the card.
    std::lock_guard<std::mutex> use(m_mainUse);
    int fd;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        fd = m_main;
    }
    if (fd < 0) return LinkResult::Gone;
    uint8_t head[wire::Request::kSize];
    wire::encode(wire::Request{code, 0, 0, arg}, head);
    uint8_t rh[wire::Reply::kSize];
    if (!wire::sendAll(fd, head, sizeof head) || !wire::recvAll(fd, rh, sizeof rh))
        return LinkResult::Broken;
    const wire::Reply reply = wire::decodeReply(rh);
    if (reply.status == wire::kGone) return LinkResult::Gone;
    return reply.status == wire::kOk ? LinkResult::Ok : LinkResult::Failed;
}

LinkResult SimLink::setInterface(uint16_t setting) {
    return sessionRequest(DQ4410_IOCTL_SET_INTERFACE, setting);
}
LinkResult SimLink::reset() { return sessionRequest(DQ4410_IOCTL_RESET, 0); }

}  // namespace dq4410::usbsim
