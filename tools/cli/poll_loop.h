// What the commands that poll a running acquisition (record, record -d,
// read --when, read --continuous) or wait for paced output (ao --rate)
// share: Ctrl-C and its kin as a flag, the monotonic clock and naps, and
// the sizes a poll of the library's buffer is made of.
#pragma once

#include <signal.h>

#include <cstdint>

#include "args.h"

namespace dq4410cli {

// While one lives, Ctrl-C, SIGTERM and SIGHUP (its terminal closed) only
// raise the flag StopRequested reads, so the loop ends at its next turn
// with a complete result; it starts lowered. With ignoreBrokenPipe a reader
// that closes the pipe shows as EPIPE on the next write, not as a signal
// that kills the tool. The handlers before it come back when it goes.
class StopSignals {
public:
    explicit StopSignals(bool ignoreBrokenPipe = false);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction m_old[3]{};
    struct sigaction m_oldPipe {};
    bool m_pipe;
};

bool StopRequested();

// Seconds on the monotonic clock.
double MonotonicSeconds();
// Sleeps s seconds; a signal cuts it short, which is what a poll wants.
void Nap(double s);

// Scans per channel the library's buffer is timed for (CfgTiming's
// nSamplesPerChan): bufferSeconds of them, at least one block.
unsigned PollScans(double rate, double bufferSeconds);
// The nap between polls that find less than they asked for.
double PollInterval(double bufferSeconds);
// How long a run may go without a sample before the card counts as stopped:
// stallSeconds, plus the wait for the first data at low rates (the card
// delivers in blocks of 256 scans, the first after 512 settling samples).
double StallLimit(double stallSeconds, unsigned channels, double rate);
// Waiting for a trigger is no stall: an edge trigger until the first data,
// a level trigger at any time (it pauses the stream whenever the line leaves
// its level).
bool WaitingForTrigger(Trigger trigger, bool anyData);

}  // namespace dq4410cli
