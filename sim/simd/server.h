// The simulator process: the card nodes and the control node in the device
// directory, one thread per connection, the control commands.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card.h"

namespace dq4410::sim {

class Server {
public:
    explicit Server(const SimOptions& options);
    ~Server();

    // Binds every node and starts serving. False (with *error) on failure.
    bool start(std::string* error);
    // Removes the nodes, ends every connection and thread, stops the cards.
    void stop();

    // Runs one control command; returns the exit code for dq4410-simctl.
    int control(const std::vector<std::string>& args, std::string* out);

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    int bindNode(const std::string& path, std::string* error);
    std::string cardPath(unsigned card) const;
    void acceptLoop();
    void wake();
    void serveControl(int fd);
    void spawn(int fd, int card);  // card -1: control connection
    void reap(bool all);
    bool plug(unsigned card, std::string* error);
    void unplug(unsigned card);

    SimOptions m_options;
    std::vector<std::unique_ptr<Card>> m_cards;

    std::mutex m_lock;  // listeners, workers, connection set
    int m_controlFd = -1;
    std::vector<int> m_listenFds;   // per card, -1 while unplugged
    std::vector<int> m_closeLater;  // listeners the accept loop closes
    std::list<std::unique_ptr<Worker>> m_workers;
    std::vector<int> m_connections;  // every open connection, for stop()

    std::mutex m_plugLock;  // one plug/unplug at a time
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
};

}  // namespace dq4410::sim
