// A software-triggered acquisition: the card streams continuously, every
// block goes through the companion library's trigger, and each capture of
// N scans before and M scans after a crossing is handed on as it completes.
// read --when and record --when write the captures their own way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "args.h"
#include "channel_list.h"
#include "dq4410_capture.h"
#include "trigger_args.h"

namespace dq4410cli {

struct TriggeredRun {
    unsigned device = 0;
    ChannelList channels;
    unsigned range = 1, terminal = 0;
    double rate = 0;  // per channel, as asked
    Trigger external = Trigger::None;
    WhenSpec when;
    uint32_t pre = 0, post = 1;
    unsigned repeat = 1;  // 0: until Ctrl-C
    double timeout = 0;   // seconds without a capture before giving up; 0: no limit
    double bufferSeconds = 2.0;
};

struct CaptureOut {
    DQ4410_TRIG_CAPTURE info{};
    std::vector<uint32_t> codes;  // (pre + post) scans of the chosen channels, interleaved
    double triggerWall = 0;       // the trigger scan on the wall clock (seconds since the epoch, estimated)
};

// The options as given, checked: throws UsageError.
TriggeredRun MakeTriggeredRun(unsigned device, const ChannelList& channels, unsigned range,
                              unsigned terminal, double rate, Trigger external, const TriggerOptions& o,
                              double timeout);

// Runs until `repeat` captures went to `sink`, or Ctrl-C (then *interrupted),
// or a failure (LibraryError: an overflow, a card that stops delivering, no
// trigger within the time-out). Returns the number of captures.
unsigned RunTriggered(const TriggeredRun& run, const std::function<void(const CaptureOut&)>& sink,
                      bool* interrupted);

// "trigger 2: ai3 rising 2.5 V at scan 12345 (0.123450 s), 200 before, 800 from it on"
std::string DescribeCapture(const TriggeredRun& run, const CaptureOut& c);
// The capture's metadata as a JSON object (for a recording's .json).
std::string CaptureJson(const TriggeredRun& run, const CaptureOut& c, double actualRate);

}  // namespace dq4410cli
