// One card behind a socket node: the card connection protocol's server side
// (wire/framing.h). The node takes the connections of its card, opens a
// session per driver handle and serves each pipe of a session on a
// connection of its own, so a read that waits on one pipe never holds up
// another. What a transfer does is the card's business: the simulated card
// (sim/simd/card.h) and a real USB card of the card service (service/) are
// two CardNode implementations behind the same frame.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "wire/framing.h"
#include "wire/protocol.h"

namespace dq4410::server {

// The card's pipes (wire/protocol.h).
using wire::kPipeCmd;
using wire::kPipeOut;
using wire::kPipes;
using wire::kPipeSamples;
using wire::kPipeStatus;

// Who is on the other end of a connection (SO_PEERCRED), and the program's
// name as the system knows it.
struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};
// Fills *peer from a connected local socket; false when the system says nothing.
bool peerOf(int fd, Peer* peer);

class CardNode;

// Why a card-side transfer must give up: the host cancelled it or closed the
// connection, the card left, or the server is stopping.
class CancelToken {
public:
    CancelToken(const CardNode& card, int fd, uint32_t session)
        : m_card(card), m_fd(fd), m_session(session) {}
    bool cancelled() const;
    int fd() const { return m_fd; }

private:
    const CardNode& m_card;
    int m_fd;
    uint32_t m_session;
};

// Waits on cv until pred() holds or the token is cancelled (checked every
// few milliseconds); returns pred(). lock must hold cv's mutex.
template <class Pred>
bool waitOrCancel(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const CancelToken& token,
                  Pred pred) {
    while (!pred()) {
        if (token.cancelled()) return false;
        cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

class CardNode {
public:
    CardNode() = default;
    virtual ~CardNode() = default;
    CardNode(const CardNode&) = delete;
    CardNode& operator=(const CardNode&) = delete;

    // Serves one accepted connection to this card's node until it ends.
    void serve(int fd, const Peer& peer);
    // Shuts down every connection of this card (the card left, the server stops).
    void dropConnections();
    // The card left (false) or came back (true). Leaving fails every transfer
    // in flight at once and ends every session.
    void setPlugged(bool plugged);
    void beginStopping() { m_stopping.store(true); }

    bool plugged() const { return m_plugged.load(); }
    bool stopping() const { return m_stopping.load(); }
    bool sessionAlive(uint32_t session) const;
    size_t sessionCount() const;
    // The open sessions and the programs behind them.
    std::map<uint32_t, Peer> sessions() const;

protected:
    // ---- what a card implementation supplies -------------------------------
    // Each answers a wire status (wire::kOk, kFailed, ...). They are called on
    // connection threads, several at once (one per pipe and session).
    //
    // A write to pipe 0 or 1: data is the packet exactly as sent.
    virtual uint32_t write(uint32_t session, unsigned pipe, const std::vector<uint8_t>& data,
                           const CancelToken& cancel) = 0;
    // A read on pipe 2 or 3 of up to `length` bytes into buffer; *got receives
    // the count. A read that waits must watch `cancel`.
    virtual uint32_t read(uint32_t session, unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* got,
                          const CancelToken& cancel) = 0;
    virtual uint32_t setInterface(uint32_t session, uint16_t setting) = 0;
    virtual uint32_t reset(uint32_t session) = 0;
    // A session's first connection for `pipe`: kOk lets it in; any other
    // status refuses it (the host sees that status as the hello's answer).
    virtual uint32_t openPipe(uint32_t session, unsigned pipe) { return wire::kOk; }
    virtual void pipeClosed(uint32_t session, unsigned pipe) {}
    virtual void sessionOpened(uint32_t session, const Peer& peer) {}
    virtual void sessionEnded(uint32_t session) {}
    virtual void plugChanged(bool plugged) {}

private:
    struct Session {
        int mainFd;
        Peer peer;
        std::set<int> pipeFds;
    };

    void serveSession(int fd, const Peer& peer);
    void servePipe(int fd, uint32_t session, unsigned pipe);
    void registerFd(int fd);
    void unregisterFd(int fd);
    void endSession(uint32_t session);

    std::atomic<bool> m_plugged{true};
    std::atomic<bool> m_stopping{false};

    mutable std::mutex m_lock;  // sessions, connections
    uint32_t m_nextSession = 0;
    std::map<uint32_t, Session> m_sessions;
    std::set<int> m_fds;
};

}  // namespace dq4410::server
