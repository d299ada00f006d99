// dq4410 info [-d N] [--json]: what a card is and how it is reached — the
// model, backend, USB path, node, whether the card service serves it, the
// physical identifier, the ranges in volts, the highest rate for each
// channel count, the FIFO, the AO ranges and paced-output limit, the digital
// lines, and who holds the analog input and each AO channel. Nothing is
// claimed or sent to the card but the open's own packet.
#include <cstdio>
#include <memory>
#include <optional>

#include "args.h"
#include "card.h"
#include "card_info.h"
#include "commands.h"
#include "messages.h"

namespace dq4410cli {

namespace {

struct InfoOptions {
    unsigned device = 0;
    bool json = false;
};

int RunInfo(const InfoOptions& o) {
    const CardFacts facts = DescribeCard(o.device);
    std::optional<unsigned> phy;
    HANDLE h = DQ4410_INVALID_HANDLE;
    if (DQ4410_DeviceOpen(o.device, &h) == 0) {
        phy = PhyId(h);
        DQ4410_DeviceClose(h);
    }
    const nlohmann::json info = InfoJson(facts, phy);
    if (o.json) {
        std::printf("%s\n", info.dump(2).c_str());
    } else {
        std::fputs(InfoText(info).c_str(), stdout);
    }
    return kExitOk;
}

}  // namespace

void AddInfoCommand(CLI::App& app, Action& action) {
    auto o = std::make_shared<InfoOptions>();
    CLI::App* sub = app.add_subcommand(
        "info", _("Describe a card: backend, USB path, identifier, ranges, rates, FIFO, outputs, and who "
                  "holds its inputs and outputs"));
    sub->add_option("-d,--device", o->device, _("Card index (see dq4410 list)"))
        ->check(WholeNumber())
        ->capture_default_str();
    sub->add_flag("--json", o->json, _("Print it as JSON"));
    sub->callback([o, &action] { action = [o] { return RunInfo(*o); }; });
}

}  // namespace dq4410cli
