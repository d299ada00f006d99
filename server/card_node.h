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

// How long a new connection may take to say its hello before it is dropped.
inline constexpr int64_t kHelloTimeoutMs = 10000;
// The bytes that the connections of one user (by user id) may hold at once in
// the buffers of their requests, on all cards of the server together: room
// for two of the largest transfers. A write's data is taken as it arrives,
// so one that is announced and never sent costs nothing; a request beyond
// the rest of its user's room is refused (wire::kBusy) and its connection
// dropped.
inline constexpr uint64_t kPeerBytesInFlight = 2ull * wire::kMaxTransfer;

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
    // Alive, and its program has not closed the handle (or died) meanwhile.
    bool sessionHeld(uint32_t session) const;
    // The session that holds a claim (wire::kClaimAnalogInput, or
    // wire::kClaimAnalogOutput + channel); 0 when none does or the card
    // keeps no claims.
    uint32_t claimHolder(unsigned claim) const;
    size_t sessionCount() const;
    // The open sessions and the programs behind them.
    std::map<uint32_t, Peer> sessions() const;

protected:
    // The card keeps the claims of its programs itself (the card service):
    // the analog input and each AO channel belong to one session at a time,
    // from its claim request until it ends, and the server refuses
    // (wire::kBusy) every other session's
    //   - command packets (AI set-up, acquisition record, run control),
    //   - sample reads and sample pipe connections,
    //   - DAC words for a channel it does not hold,
    //   - interface changes and resets, unless it holds the analog input or
    //     no other session holds anything;
    // before the card sees them. Without it (the simulated card) claims are
    // the programs' own business and a claim request is answered
    // wire::kBadRequest. Called from the constructor.
    void keepClaims() { m_keepsClaims = true; }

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
    // A claim that no other session holds, asked for by `session`: kOk gives
    // it; any other status refuses it (a card that keeps claims only).
    virtual uint32_t claimWanted(uint32_t session, unsigned claim) { return wire::kOk; }
    virtual void sessionEnded(uint32_t session) {}
    // The bytes of samples held between the card and its programs (what a
    // wire::kHostBufferRequest answers): none, unless the card says so.
    virtual uint32_t hostBufferBytes() const { return 0; }
    virtual void plugChanged(bool plugged) {}

private:
    struct Session {
        int mainFd;
        Peer peer;
        wire::SessionToken token;
        std::set<int> pipeFds;
    };

    void serveSession(int fd, const Peer& peer);
    void servePipe(int fd, const wire::Hello& hello, const Peer& peer);
    uint32_t claim(uint32_t session, uint32_t what);
    // The session that holds the claim and has not let go (0: none); and
    // whether another session than `session` does. m_lock held.
    uint32_t liveHolderLocked(unsigned claim) const;
    bool heldByOtherLocked(unsigned claim, uint32_t session) const;
    // Why the transfer must not reach the card (wire::kBusy), or kOk.
    uint32_t admitWrite(uint32_t session, unsigned pipe, const std::vector<uint8_t>& data) const;
    // Whether the session may change the card for everyone (reset, interface).
    bool mayChangeCard(uint32_t session) const;
    void registerFd(int fd);
    void unregisterFd(int fd);
    void endSession(uint32_t session);

    std::atomic<bool> m_plugged{true};
    std::atomic<bool> m_stopping{false};

    mutable std::mutex m_lock;  // sessions, connections
    uint32_t m_nextSession = 0;
    std::map<uint32_t, Session> m_sessions;
    std::set<int> m_fds;
    bool m_keepsClaims = false;             // set before any connection
    uint32_t m_claims[wire::kClaims] = {};  // holder session per claim, 0 none
};

}  // namespace dq4410::server
