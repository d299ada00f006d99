// The server frame shared by dq4410-simd and the card service dq4410d: one
// socket node per card in the device directory (card0, card1, ...), a
// control node, one thread per connection. Which card stands behind a node
// (the simulated model or a real USB card) is the program's choice; so are
// the control commands and who may connect.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card_node.h"

namespace dq4410::server {

class NodeServer {
public:
    // Runs one control command; returns its exit code, *out its text.
    using ControlHandler = std::function<int(const std::vector<std::string>& args, std::string* out)>;
    // Whether a peer may use the nodes (fd: its connection, for more of its
    // credentials); false closes the connection at once.
    using AccessCheck = std::function<bool(const Peer& peer, int fd)>;

    struct Options {
        std::string dir;
        // Mode and group of the card and control nodes (the card service
        // gives its group 0660); 0 leaves them as the process's umask makes
        // them (the simulator's nodes lie in a private directory).
        mode_t nodeMode = 0;
        gid_t nodeGroup = gid_t(-1);  // -1: the process's own group
        // Connections (card and control nodes together) one user may hold
        // open at once, and all users together (0: what the process's
        // descriptor limit leaves after kReservedDescriptors). One past
        // either is closed as soon as it is taken in.
        unsigned maxPerPeer = kMaxConnectionsPerPeer;
        unsigned maxConnections = 0;
    };
    static constexpr unsigned kMaxConnectionsPerPeer = 256;
    static constexpr unsigned kReservedDescriptors = 64;

    NodeServer(Options options, ControlHandler control, AccessCheck access = {});
    ~NodeServer();
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    // Binds the control node and starts serving. False (with *error) on failure.
    bool start(std::string* error);
    // Removes every node, ends every connection and thread.
    void stop();

    // Puts a card behind node card<slot> (its node appears) / takes it away
    // (the node goes first, then every connection of the card ends).
    bool attach(unsigned slot, std::shared_ptr<CardNode> card, std::string* error);
    void detach(unsigned slot);
    bool attached(unsigned slot) const;
    std::string cardPath(unsigned slot) const;
    bool stopping() const { return m_stopping.load(); }

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    struct Slot {
        int listenFd = -1;
        std::shared_ptr<CardNode> card;
    };

    int bindNode(const std::string& path, std::string* error);
    void acceptLoop();
    void wake();
    void serveControl(int fd);
    void spawn(int fd, std::shared_ptr<CardNode> card, const Peer& peer);  // card null: control
    void reap(bool all);
    // Takes in (and at once drops) a connection waiting on listenFd when the
    // process has no descriptor left, so the listener stops being ready
    // instead of waking the accept loop for ever.
    void shedOne(int listenFd);

    const Options m_options;
    const ControlHandler m_control;
    const AccessCheck m_access;

    mutable std::mutex m_lock;  // slots, workers, connection set
    int m_controlFd = -1;
    std::vector<Slot> m_slots;
    std::vector<int> m_closeLater;  // listeners the accept loop closes
    std::list<std::unique_ptr<Worker>> m_workers;
    std::vector<int> m_connections;       // every open connection, for stop()
    std::map<uid_t, unsigned> m_perPeer;  // open connections by user
    unsigned m_maxConnections = 0;
    int m_spare = -1;  // a descriptor kept for shedOne

    std::mutex m_plugLock;  // one attach/detach at a time
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
};

}  // namespace dq4410::server
