// dq4410 list: the cards present and who holds their inputs and outputs.
//
// Whether another process holds a card's analog input or an AO channel is
// asked of the library itself: a claim it refuses (-20035, -20053) is held
// elsewhere; a claim it grants is given back when the card is closed, at
// the end of the probe.
#include <cstdio>
#include <string>

#include "card.h"
#include "commands.h"

namespace dq4410cli {

namespace {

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
        std::printf("no DQ4410 card found\n");
        return kExitOk;
    }
    std::printf("%-5s  %-8s  %-12s  %s\n", "index", "phy-id", "analog-in", "analog-out");
    int status = kExitOk;
    for (unsigned i = 0; i < count; ++i) {
        HANDLE h = DQ4410_INVALID_HANDLE;
        const int32_t rc = DQ4410_DeviceOpen(i, &h);
        if (rc != 0) {
            std::printf("%-5u  %s (%d)\n", i, StatusText(rc).c_str(), rc);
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
        std::printf("%-5u  %-8s  %-12s  %s\n", i, id.c_str(), ai.c_str(), ao.c_str());
    }
    return status;
}

}  // namespace

void AddListCommand(CLI::App& app, Action& action) {
    CLI::App* sub = app.add_subcommand(
        "list", "List the cards present: index, identifier, and whether their analog input and "
                "output channels are free or claimed by another process");
    sub->callback([&action] { action = RunList; });
}

}  // namespace dq4410cli
