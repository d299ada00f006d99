// The simulator process: its cards behind the shared server frame
// (server/node_server.h), and the control commands of dq4410-simctl.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card.h"
#include "server/node_server.h"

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
    bool plug(unsigned card, std::string* error);
    void unplug(unsigned card);

    SimOptions m_options;
    std::vector<std::shared_ptr<Card>> m_cards;
    server::NodeServer m_nodes;
    bool m_started = false;
    bool m_stopped = false;
};

}  // namespace dq4410::sim
