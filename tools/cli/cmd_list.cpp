// dq4410 list: the cards present, their backend, and who holds their inputs
// and outputs.
//
// The backend comes from the enumeration order (USB cards first, then the
// simulated ones) and DQ4410_BACKEND, which the library reads at every count:
// counting once with "usb" and once with "sim" splits the index range. When
// the two counts do not add up to the whole (a library without that choice,
// or cards that came or went meanwhile), the backend is shown as "-".
//
// Whether another process holds a card's analog input or an AO channel is
// asked of the library itself: a claim it refuses (-20035, -20053) is held
// elsewhere; a claim it grants is given back when the card is closed, at
// the end of the probe.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "card.h"
#include "commands.h"
#include "messages.h"

namespace dq4410cli {

namespace {

unsigned CountWithBackend(const char* only) {
    const char* old = std::getenv("DQ4410_BACKEND");
    const std::string saved = old ? old : "";
    ::setenv("DQ4410_BACKEND", only, 1);
    unsigned n = 0;
    const int32_t rc = DQ4410_GetDeviceCount(&n);
    if (old) ::setenv("DQ4410_BACKEND", saved.c_str(), 1);
    else ::unsetenv("DQ4410_BACKEND");
    return rc == 0 ? n : 0;
}

// The backend of each index, "-" where it cannot be told.
std::vector<std::string> Backends(unsigned count) {
    const char* chosen = std::getenv("DQ4410_BACKEND");
    if (chosen && (std::string(chosen) == "usb" || std::string(chosen) == "sim"))
        return std::vector<std::string>(count, chosen);
    const unsigned usb = CountWithBackend("usb");
    const unsigned sim = CountWithBackend("sim");
    std::vector<std::string> out(count, "-");
    if (usb + sim != count) return out;
    for (unsigned i = 0; i < count; ++i) out[i] = i < usb ? "usb" : "sim";
    return out;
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

int RunList() {
    unsigned count = 0;
    Check(DQ4410_GetDeviceCount(&count));
    if (count == 0) {
        std::printf("%s\n", ToTerminal(_("no DQ4410 card found")).c_str());
        return kExitOk;
    }
    const std::vector<std::string> backends = Backends(count);
    std::printf("%-5s  %-7s  %-8s  %-12s  %s\n", "index", "backend", "phy-id", "analog-in", "analog-out");
    int status = kExitOk;
    for (unsigned i = 0; i < count; ++i) {
        HANDLE h = DQ4410_INVALID_HANDLE;
        const int32_t rc = DQ4410_DeviceOpen(i, &h);
        if (rc != 0) {
            std::printf("%-5u  %-7s  %s (%d)\n", i, backends[i].c_str(),
                        ToTerminal(StatusMessage(rc)).c_str(), rc);
            status = kExitFailed;
            continue;
        }
        // The library fills the identifier only when it has one to give.
        constexpr unsigned kNoId = 0xFFFFFFFFu;
        unsigned phy = kNoId;
        DQ4410_GetDevicePhyID(h, &phy);
        const std::string id = phy == kNoId ? "-" : std::to_string(phy);
        const std::string ai = AiState(h);
        const std::string ao = AoState(h);
        DQ4410_DeviceClose(h);
        std::printf("%-5u  %-7s  %-8s  %-12s  %s\n", i, backends[i].c_str(), id.c_str(), ai.c_str(),
                    ao.c_str());
    }
    return status;
}

}  // namespace

void AddListCommand(CLI::App& app, Action& action) {
    CLI::App* sub = app.add_subcommand(
        "list", _("List the cards present: index, backend (usb or sim), identifier, and whether "
                  "their analog input and output channels are free or claimed by another process"));
    sub->callback([&action] { action = RunList; });
}

}  // namespace dq4410cli
