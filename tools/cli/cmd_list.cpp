// dq4410 list [--json]: the cards present, their backend, physical
// identifier and USB port, and who holds their inputs and outputs.
//
// The backend and the port come from the library's description of each card
// (DQ4410_GetDeviceDescription); "-" where it has none (a card that went
// between the count and the description, or one on no USB port).
//
// Whether another process holds a card's analog input or an AO channel is
// asked of the library itself: a claim it refuses (-20035, -20053) is held
// elsewhere; a claim it grants is given back when the card is closed, at
// the end of the probe.
//
// A card served by the card service (dq4410d) also names the programs that
// hold its analog input and each AO channel: the service's control node, in
// the directory of the card's node (the description's `node`), answers
// `holders N`. Simulated cards
// (the simulator's control node knows no such command) get no such line.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "card.h"
#include "card_info.h"
#include "commands.h"
#include "messages.h"
#include "wire/control.h"
#include "wire/device_dir.h"

namespace dq4410cli {

namespace {

// The library's description of each index; a card it cannot describe
// (gone meanwhile) has none.
std::vector<CardFacts> Describe(unsigned count) {
    std::vector<CardFacts> out(count);
    for (unsigned i = 0; i < count; ++i) {
        out[i].index = i;
        try {
            out[i] = DescribeCard(i);
        } catch (const LibraryError&) {
        }
    }
    return out;
}

// What the card service says of a served card's holders ("ai PID NAME" per
// line; the card here or on another machine), asked of its control node
// beside the card's node, which the library names in the card's
// description; "" for any other card, or when the service says nothing.
std::string ServedHolders(const CardFacts& facts) {
    std::string dir;
    unsigned number = 0;
    if (facts.value("served") != "yes" ||
        !dq4410::wire::splitCardNodePath(facts.value("node"), &dir, &number))
        return "";
    namespace control = dq4410::wire::control;
    uint32_t code = 1;
    std::string text;
    // A control node that does not answer holds up no listing.
    if (control::ask(dir, {"holders", std::to_string(number)}, &code, &text, 2000, 64 * 1024) !=
            control::AskResult::Answered ||
        code != 0)
        return "";
    // Program names come from the programs themselves: no control characters
    // reach the terminal.
    for (char& c : text) {
        if (c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)) c = '?';
    }
    return text;
}

std::string AiState(HANDLE h) {
    const int32_t rc = DQ4410_AI_InitChan(h, 0, 0, DQ4410_AI_RANGE_10V, 0);
    if (rc == 0) return "free";
    if (rc == DQ4410_ERR_AI_HELD_ELSEWHERE) return "claimed";
    return "error " + std::to_string(rc);
}

std::string AoState(HANDLE h) {
    std::string held;
    for (unsigned ch = 0; ch < 4; ++ch) {
        const int32_t rc = DQ4410_AO_InitChan(h, ch, 0.0, 5.0);
        if (rc == DQ4410_ERR_AO_HELD_ELSEWHERE) held += (held.empty() ? "" : ",") + std::to_string(ch);
        else if (rc != 0) return "error " + std::to_string(rc);
    }
    return held.empty() ? "free" : "claimed " + held;
}

// When the card service's directory is there but this user may not open it
// (a user outside the service's group), why, and who is let in: the library
// just finds no card there.
void ExplainARefusedService() {
    const std::string dir = dq4410::wire::serviceDirectory();
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (::access(dir.c_str(), R_OK | X_OK) == 0) return;
    const group* g = ::getgrgid(st.st_gid);
    const std::string groupName = g ? g->gr_name : std::to_string(st.st_gid);
    const passwd* pw = ::getpwuid(::geteuid());
    const std::string userName = pw ? pw->pw_name : std::to_string(::geteuid());
    const std::string line = Format(
        _("the card service's directory %s is there, but this user (%s) may not use it: it serves the "
          "members of group %s (usermod -aG %s %s, then log in again)"),
        dir.c_str(), userName.c_str(), groupName.c_str(), groupName.c_str(), userName.c_str());
    std::fprintf(stderr, "dq4410: %s\n", ToTerminal(line).c_str());
}

int RunList(bool json) {
    CheckBackendChoice();
    unsigned count = 0;
    Check(DQ4410_GetDeviceCount(&count));
    ExplainARefusedService();
    nlohmann::json cards = nlohmann::json::array();
    if (count == 0) {
        if (json) std::printf("%s\n", cards.dump(2).c_str());
        else std::printf("%s\n", ToTerminal(_("no DQ4410 card found")).c_str());
        return kExitOk;
    }
    const std::vector<CardFacts> facts = Describe(count);
    std::vector<std::string> backends;
    for (const CardFacts& f : facts) backends.push_back(f.backend());
    if (!json)
        std::printf("%-5s  %-7s  %-6s  %-10s  %-12s  %s\n", "index", "backend", "phy-id", "port",
                    "analog-in", "analog-out");
    int status = kExitOk;
    for (unsigned i = 0; i < count; ++i) {
        // Asked before this probe claims anything of the card itself.
        const std::string holders = ServedHolders(facts[i]);
        const std::string host = facts[i].value("host");
        HANDLE h = DQ4410_INVALID_HANDLE;
        const int32_t rc = DQ4410_DeviceOpen(i, &h);
        const std::string port = facts[i].port();
        nlohmann::json card = {{"index", i},
                               {"backend", backends[i]},
                               {"port", port == "-" ? nlohmann::json(nullptr) : nlohmann::json(port)},
                               {"served", facts[i].value("served") == "yes"},
                               {"host", host.empty() ? nlohmann::json(nullptr) : nlohmann::json(host)}};
        if (rc != 0) {
            if (json) {
                card["error"] = {{"code", rc}, {"text", StatusMessage(rc)}};
                cards.push_back(card);
            } else {
                std::printf("%-5u  %-7s  %-6s  %-10s  %s (%d)\n", i, backends[i].c_str(), "-", port.c_str(),
                            ToTerminal(StatusMessage(rc)).c_str(), rc);
            }
            status = kExitFailed;
            continue;
        }
        // As Morvik shows it in its title: what the library gives, from 0.
        const unsigned phy = PhyId(h);
        const std::string ai = AiState(h);
        const std::string ao = AoState(h);
        DQ4410_DeviceClose(h);
        if (json) {
            card["phy_id"] = phy;
            card["analog_in"] = ai;
            card["analog_out"] = ao;
            nlohmann::json held = nlohmann::json::array();
            std::string line;
            std::istringstream lines(holders);
            while (std::getline(lines, line)) {
                if (!line.empty()) held.push_back(line);
            }
            card["held"] = held;
            card["holders"] = HoldersJson(facts[i]);
            cards.push_back(card);
            continue;
        }
        std::printf("%-5u  %-7s  %-6u  %-10s  %-12s  %s\n", i, backends[i].c_str(), phy, port.c_str(),
                    ai.c_str(), ao.c_str());
        if (!host.empty()) std::printf("       on: %s (dq4410 remote)\n", host.c_str());
        std::string line;
        std::istringstream held(holders);
        while (std::getline(held, line)) {
            if (!line.empty()) std::printf("       held: %s\n", line.c_str());
        }
    }
    if (json) std::printf("%s\n", cards.dump(2).c_str());
    return status;
}

}  // namespace

void AddListCommand(CLI::App& app, Action& action) {
    CLI::App* sub = app.add_subcommand(
        "list", _("List the cards present: index, backend (usb or sim), identifier, USB port, and whether "
                  "their analog input and output channels are free or claimed by another process"));
    auto json = std::make_shared<bool>(false);
    sub->add_flag("--json", *json, _("Print the list as JSON"));
    sub->callback([json, &action] { action = [json] { return RunList(*json); }; });
}

}  // namespace dq4410cli
