// record -d 0,1: several cards as one acquisition. Every card is set up
// alike and started together: on the external trigger when one is given
// (cards wired to one trigger line start on the same edge, scan for scan),
// else one after the other by software, each start's instant measured and
// written down. One recording per card ("run.dat" -> "run-card0.dat",
// "run-card1.dat"), each with the group's common start time and the start
// skew in its .json beside it. A card that fails stops the whole group with
// that card's message.
#pragma once

#include <string>
#include <vector>

#include "record_setup.h"

namespace dq4410cli {

// "0,1,3": card indexes, each once; throws UsageError.
std::vector<unsigned> ParseDevices(const std::string& text);

// "run.dat" -> "run-card1.dat".
std::string CardPath(const std::string& path, unsigned card);

// progress: a progress line on stderr.
int RunGroupRecord(const RecordRunOptions& o, const std::vector<unsigned>& devices, bool progress);

}  // namespace dq4410cli
