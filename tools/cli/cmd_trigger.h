// read --when and record --when: software-triggered captures (triggered_run.h)
// written as tables or recordings, one per capture.
#pragma once

#include <string>

#include "options.h"
#include "trigger_args.h"

namespace dq4410cli {

struct TriggeredOutput {
    AiOptions ai;
    TriggerOptions trigger;
    std::string rate;            // needed: the card streams at it
    std::string format = "dat";  // csv, tsv or dat
    std::string output;          // empty: stdout (tables only)
    bool force = false;
    bool codes = false, time = false, noComments = false;  // tables
    double timeout = 0;                                    // seconds to wait for each capture; 0: no limit
    double bufferSeconds = 2.0;
    const char* command = "read";
};

int RunTriggeredCommand(const TriggeredOutput& o);

}  // namespace dq4410cli
