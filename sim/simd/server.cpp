/*
 * Owns the simulated cards and answers the control commands about them. start() starts the parts
 * of the cards before attaching the cards to the node server, and stop() stops the node server
 * before the parts, so parts are running while hosts can connect. control() checks the command
 * name, argument count and card number in one place, then hands the work to that Card. It returns
 * 0 for success, 2 for a wrong request and 1 when a plug fails.
 */
#include "server.h"

#include <algorithm>

namespace dq4410::sim {

namespace {

// Accepting digits only keeps out signs, spaces and the empty string, which std::stoul would
// accept, skip or throw on. Ten digits fit a 64-bit unsigned long, and *out is left untouched on
// failure.
bool parseUnsigned(const std::string& s, unsigned long max, unsigned long* out) {
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long v = std::stoul(s);
    if (v > max) return false;
    *out = v;
    return true;
}

}  // namespace

Server::Server(const SimOptions& options)
    : m_options(options), m_nodes(server::NodeServer::Options{options.dir},
                                  [this](const std::vector<std::string>& args, std::string* out) {
                                      return control(args, out);
                                  }) {
    for (unsigned i = 0; i < options.cards; ++i) m_cards.push_back(std::make_shared<Card>(i, options));
}

Server::~Server() { stop(); }

bool Server::start(std::string* error) {
    for (auto& c : m_cards) c->start();
    // Set before attaching, so that stop() also ends the parts when an attach fails halfway.
    m_started = true;
    for (unsigned i = 0; i < m_cards.size(); ++i) {
        if (!m_nodes.attach(i, m_cards[i], error)) return false;
    }
    return m_nodes.start(error);
}

bool Server::plug(unsigned card, std::string* error) {
    if (m_nodes.stopping()) {
        *error = "the simulator is stopping";
        return false;
    }
    // The same Card object comes back, so its packet log and pipe faults are still those from
    // before the unplug.
    return m_nodes.attach(card, m_cards[card], error);
}

void Server::unplug(unsigned card) { m_nodes.detach(card); }

int Server::control(const std::vector<std::string>& args, std::string* out) {
    auto bad = [&](const std::string& why) {
        *out = "dq4410-simctl: " + why + "\n";
        return 2;
    };
    if (args.empty()) return bad("no command");
    const std::string& cmd = args[0];
    // Answered before the card lookup: it takes no card number and has to work with zero cards
    // too.
    if (cmd == "cards") {
        if (args.size() != 1) return bad("usage: cards");
        *out = std::to_string(m_cards.size()) + "\n";
        return 0;
    }
    static const std::vector<std::pair<std::string, int>> kArgCounts = {
        {"packets", 2}, {"timed-packets", 2}, {"clear", 2}, {"state", 2}, {"fault", 4},
        {"unplug", 2},  {"plug", 2},          {"keys", 2},  {"set", -2},
    };
    auto it = std::find_if(kArgCounts.begin(), kArgCounts.end(),
                           [&](const auto& c) { return c.first == cmd; });
    if (it == kArgCounts.end()) return bad("unknown command '" + cmd + "'");
    // Counts include the command itself, and a negative one is open-ended: -2 refuses fewer than 3
    // words, so `set 0` fails while `set 0 di=5` and longer lists pass.
    if (it->second >= 0 ? args.size() != size_t(it->second) : args.size() < size_t(-it->second + 1))
        return bad("wrong number of arguments for '" + cmd + "'");
    unsigned long card = 0;
    // The empty test comes first because size() - 1 would wrap to a huge maximum without cards.
    // With two cards the maximum is 1, so card 2 is refused.
    if (m_cards.empty() || !parseUnsigned(args[1], m_cards.size() - 1, &card))
        return bad("no card '" + args[1] + "' (cards 0.." +
                   (m_cards.empty() ? std::string("none") : std::to_string(m_cards.size() - 1)) + ")");
    Card& c = *m_cards[card];
    if (cmd == "packets") {
        *out = c.packetLog();
    } else if (cmd == "timed-packets") {
        *out = c.packetLog(true);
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
        unsigned long passes = 0;
        static const std::string kStallAfter = "stall-after:";
        static const std::string kFailOnceAfter = "fail-once-after:";
        // For `stall-after:3` the text after the prefix, 3, is parsed as the pass count. The
        // INT32_MAX limit matches the signed counter in which the card keeps it.
        if (args[3].rfind(kStallAfter, 0) == 0) {
            if (!parseUnsigned(args[3].substr(kStallAfter.size()), INT32_MAX, &passes))
                return bad("stall-after: takes the number of transfers that pass first, not '" +
                           args[3].substr(kStallAfter.size()) + "'");
            f = Fault::StallAfter;
        } else if (args[3].rfind(kFailOnceAfter, 0) == 0) {
            if (!parseUnsigned(args[3].substr(kFailOnceAfter.size()), INT32_MAX, &passes))
                return bad("fail-once-after: takes the number of transfers that pass first, not '" +
                           args[3].substr(kFailOnceAfter.size()) + "'");
            f = Fault::FailOnceAfter;
        } else if (args[3] == "fail") {
            f = Fault::Fail;
        } else if (args[3] == "stall") {
            f = Fault::Stall;
        } else if (args[3] == "none") {
            f = Fault::None;
        } else {
            return bad("fault must be fail, stall, stall-after:N, fail-once-after:N or none, not '" +
                       args[3] + "'");
        }
        c.setFault(unsigned(pipe), f, unsigned(passes));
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
            // Splits at the first '=', so a value may contain more of them or be empty. Pairs are
            // applied from left to right, and those ahead of a refused one stay in force.
            size_t eq = args[i].find('=');
            if (eq == std::string::npos || eq == 0) return bad("expected key=value, got '" + args[i] + "'");
            std::string error = c.setKey(args[i].substr(0, eq), args[i].substr(eq + 1));
            if (!error.empty()) return bad(error);
        }
    }
    return 0;
}

void Server::stop() {
    // The destructor calls stop() as well, so a second call has to do nothing.
    if (m_stopped) return;
    m_stopped = true;
    m_nodes.stop();
    if (m_started) {
        for (auto& c : m_cards) c->stop();
    }
}

}  // namespace dq4410::sim
