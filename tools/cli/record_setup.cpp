#include "record_setup.h"

#include <unistd.h>

#include <cmath>

#include "channel_list.h"
#include "card.h"
#include "messages.h"
#include "poll_loop.h"

namespace dq4410cli {

namespace {

// What --buffer may ask for: 16 Mi samples (67 s at the card's 250 000
// samples/s in all).
constexpr double kMaxBufferSamples = 16777216.0;

}  // namespace

RecordSetup ParseRecordSetup(const RecordRunOptions& o, const char* listRefusal) {
    const AiOptions& ai = o.ai;
    const double seconds = o.seconds, bufferSeconds = o.bufferSeconds, stallSeconds = o.stallSeconds;
    RecordSetup s;
    const ChannelList list = ParseChannelList(ai.channels);
    if (!list.whole()) throw UsageError(listRefusal);
    s.span = list.span;
    s.range = ParseAiRange(ai.range);
    s.terminal = ParseTerminal(ai.terminal);
    s.rate = ParseRate(o.rate);
    if (s.rate != std::floor(s.rate))
        throw UsageError(_("--rate: a recording keeps whole samples per second per channel, e.g. 15625"));
    const unsigned n = s.span.count();
    CheckRate(s.rate, n);
    s.trigger = ParseTrigger(ai.trigger);
    // The parser has checked each value given; the defaults pass too.
    if (!(seconds >= 0) || !(bufferSeconds > 0) || !(stallSeconds > 0) || !std::isfinite(seconds) ||
        !std::isfinite(bufferSeconds) || !std::isfinite(stallSeconds))
        throw UsageError(_("--time, --buffer and --stall-timeout take positive seconds"));
    // The library's buffer and the tool's chunk each hold three times this:
    // a bound on the memory a run takes, well above any real need.
    if (bufferSeconds * s.rate * n > kMaxBufferSamples)
        throw UsageError(Format(_("--buffer %g: at most %s samples, %s s at %s samples/s in all"),
                                bufferSeconds, GroupDigits(kMaxBufferSamples).c_str(),
                                GroupDigits(kMaxBufferSamples / (s.rate * n)).c_str(),
                                GroupDigits(s.rate * n).c_str()));
    s.target = seconds > 0 ? uint64_t(std::llround(seconds * s.rate)) : 0;
    s.bufferScans = PollScans(s.rate, bufferSeconds);
    s.poll = PollInterval(bufferSeconds);
    s.stall = StallLimit(stallSeconds, n, s.rate);
    return s;
}

bool ProgressShown(const std::string& progress) {
    if (progress != "on" && progress != "off" && progress != "auto")
        throw UsageError(_("--progress: auto, on or off"));
    return progress == "on" || (progress == "auto" && ::isatty(STDERR_FILENO));
}

}  // namespace dq4410cli
