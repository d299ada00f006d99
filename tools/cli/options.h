// Options several commands share.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "args.h"
#include "messages.h"

namespace dq4410cli {

// -d/--device, -c/--channels, -r/--range, --terminal: the analog-input set-up.
struct AiOptions {
    unsigned device = 0;
    // Kept as typed, like the three texts below: nothing here checks them, so a command has to
    // parse them before use.
    std::string channels = "0";
    std::string range = "10";
    std::string terminal = "se";
    std::string trigger = "none";
};

inline void AddAiOptions(CLI::App* sub, AiOptions& o) {
    sub->add_option("-d,--device", o.device, _("Card index (see dq4410 list)"))
        ->check(WholeNumber())
        ->capture_default_str();
    sub->add_option("-c,--channels", o.channels,
                    _("Channels: one (3), a span FIRST-LAST (0-15) or a list (0,3,7)"))
        ->capture_default_str();
    sub->add_option("-r,--range", o.range, _("Input range: 10 (±10 V), 5, 2.5 or 0:10 (0..10 V)"))
        ->capture_default_str();
    sub->add_option("--terminal", o.terminal, _("se (single-ended) or diff (differential)"))
        ->capture_default_str();
    sub->add_option("--trigger", o.trigger,
                    _("External trigger: none, rising or falling (that edge starts the acquisition), "
                      "high or low (it runs while the line is so)"))
        ->capture_default_str();
}

}  // namespace dq4410cli
