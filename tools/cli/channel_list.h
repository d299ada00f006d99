// Channel lists (-c 0,3,7 or 0-3,8): the card scans the span that covers
// them and the tool hands out the chosen channels, in the order given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "args.h"

namespace dq4410cli {

struct ChannelList {
    ChannelSpan span;                // what the card scans
    std::vector<unsigned> chosen;    // channel numbers, as given
    std::vector<unsigned> position;  // each chosen channel's place in a scan of the span
    unsigned count() const { return unsigned(chosen.size()); }
    // The chosen channels are the whole span, in order: nothing to pick.
    bool whole() const;
    // The position of `channel` in a scan of the span; throws UsageError when
    // it is not one of the chosen channels.
    unsigned PositionOf(unsigned channel, const char* option) const;
};

// "3", "0-15", "0,3,7", "0-3,8,12-15": channels 0..15, each at most once.
ChannelList ParseChannelList(const std::string& text);

// The chosen channels of `scans` scans of the span (interleaved), interleaved.
std::vector<uint32_t> PickChannels(const ChannelList& list, const uint32_t* codes, uint64_t scans);

}  // namespace dq4410cli
