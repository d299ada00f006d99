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
// the directory of the card's node, answers `holders N`. Simulated cards
// (the simulator's control node knows no such command) get no such line.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// A card node of the card service: its directory, its number, and the USB
// path the service wrote beside it (card<N>.usb).
struct ServedNode {
    std::string dir;
    unsigned number = 0;
    std::vector<unsigned long> busOrder;  // bus, then each port
};

// The served card nodes in the library's order of USB cards: by their place
// on the bus, nodes of the device directory before those of the system
// service's directory.
std::vector<ServedNode> ServedNodes() {
    std::vector<ServedNode> out;
    auto add = [&out](const std::string& dir) {
        std::vector<ServedNode> found;
        std::error_code ec;
        const size_t prefix = std::strlen(dq4410::wire::kCardPrefix);
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().string();
            if (name.compare(0, prefix, dq4410::wire::kCardPrefix) != 0 || name.size() == prefix) continue;
            const std::string digits = name.substr(prefix);
            if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
            if (!e.is_socket(ec)) continue;
            std::ifstream file(e.path().string() + dq4410::wire::kServedIdSuffix);
            std::string usb;
            if (!std::getline(file, usb) || usb.rfind("usb:", 0) != 0) continue;
            ServedNode node{dir, unsigned(std::stoul(digits)), {}};
            const char* p = usb.c_str() + 4;
            while (*p) {
                char* end = nullptr;
                node.busOrder.push_back(std::strtoul(p, &end, 10));
                if (end == p) break;
                p = *end ? end + 1 : end;
            }
            found.push_back(std::move(node));
        }
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.number < b.number; });
        out.insert(out.end(), found.begin(), found.end());
    };
    std::string dir, why;
    const int fd = dq4410::wire::openDeviceDirectory(false, &dir, &why);
    if (fd >= 0) {
        ::close(fd);
        add(dir);
    }
    const std::string service = dq4410::wire::serviceDirectory();
    if (!service.empty() && service != dir) add(service);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.busOrder < b.busOrder; });
    return out;
}

// What the control node of `dir` says of card `number`'s holders ("ai PID
// NAME" per line), or "" when it says nothing or knows no such command.
std::string Holders(const std::string& dir, unsigned number) {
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

// The holders of a served card of another machine, asked of its service
// through the control node its link forwards beside the card's node.
std::string RemoteHolders(const std::string& node) {
    const size_t slash = node.rfind('/');
    if (slash == std::string::npos) return "";
    const std::string name = node.substr(slash + 1);
    const size_t prefix = std::strlen(dq4410::wire::kCardPrefix);
    if (name.size() <= prefix || name.size() > prefix + 9 ||
        name.find_first_not_of("0123456789", prefix) != std::string::npos)
        return "";
    return Holders(node.substr(0, slash), unsigned(std::stoul(name.substr(prefix))));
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
    // The USB cards here come first; when the card service serves all of them,
    // each one's node is known and its holders can be asked.
    unsigned usbCount = 0;
    while (usbCount < count && backends[usbCount] == "usb" && facts[usbCount].value("host").empty())
        ++usbCount;
    std::vector<ServedNode> served = ServedNodes();
    if (served.size() != usbCount) served.clear();
    if (!json)
        std::printf("%-5s  %-7s  %-6s  %-10s  %-12s  %s\n", "index", "backend", "phy-id", "port",
                    "analog-in", "analog-out");
    int status = kExitOk;
    for (unsigned i = 0; i < count; ++i) {
        // Asked before this probe claims anything of the card itself.
        std::string holders;
        const std::string host = facts[i].value("host");
        if (i < served.size()) {
            holders = Holders(served[i].dir, served[i].number);
        } else if (!host.empty() && facts[i].value("served") == "yes") {
            holders = RemoteHolders(facts[i].value("node"));
        }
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
