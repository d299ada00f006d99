// What record and record -d 0,1 take from their options: the card's set-up
// and the run's sizes, every value checked, in this order, before any card
// or file is touched.
#pragma once

#include <cstdint>
#include <string>

#include "args.h"
#include "options.h"

namespace dq4410cli {

// The options record and record -d 0,1 share, as given.
struct RecordRunOptions {
    AiOptions ai;
    std::string rate;
    double seconds = 0;  // 0: until Ctrl-C
    std::string output;
    bool force = false;
    double bufferSeconds = 2.0;
    double stallSeconds = 5.0;
};

struct RecordSetup {
    ChannelSpan span;
    unsigned range = 1, terminal = 0;
    double rate = 0;  // whole samples per second per channel
    Trigger trigger = Trigger::None;
    uint64_t target = 0;       // scans to record; 0: until Ctrl-C
    unsigned bufferScans = 0;  // scans per channel the library's buffer is timed for
    double poll = 0;           // the nap between polls that find less than they ask for
    double stall = 0;          // seconds without a sample that end the run
};

// listRefusal: the text that refuses a channel list (the recordings keep
// consecutive channels). Throws UsageError.
RecordSetup ParseRecordSetup(const RecordRunOptions& o, const char* listRefusal);

// --progress: auto (when stderr is a terminal), on or off; throws UsageError.
bool ProgressShown(const std::string& progress);

}  // namespace dq4410cli
