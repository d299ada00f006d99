// Host-paced output: the card has no output clock, so a waveform at a set
// rate is the host's to time. Each sample has an absolute deadline on the
// monotonic clock (start + i / rate, never "the last sample plus a period",
// which drifts by every wake-up's delay); the output thread sleeps until it
// and then writes the sample. CPaceReport keeps what the run achieved: the
// samples out, the rate between the first and the last, and how late the
// samples reached the card (the write's completion past its deadline; over
// a link, its answer's, so the round trip is part of it).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace dq4410 {

// The most samples per second, all AO channels of a card together, that
// host pacing holds on a transport. Each sample is two 512-byte packets that
// the card must have taken before the next is due: over the socket to the
// simulated card one round of two requests costs tens of microseconds; on
// USB each bulk transfer that the host waits for takes at least one 125 us
// microframe, so two per sample bound it to 4 000 samples/s.
inline constexpr double kPacedLimitSocket = 20000.0;
inline constexpr double kPacedLimitUsb = 4000.0;
double PacedLimit(platform::Transport transport);

// Sleeps until deadlineNs (CLOCK_MONOTONIC), waking every few milliseconds to
// see whether `run` turned 0. False when it did.
bool SleepUntil(int64_t deadlineNs, const std::atomic<int32_t>& run);
int64_t MonotonicNs();

// Indices of the report the library hands out (DQ4410_AO_GetPlayReport).
struct PlayFigures {
    double written = 0;       // samples the card took or refused
    double achievedRate = 0;  // samples/s, first deadline to last sample, less the least lateness
    double worstLate = 0;     // seconds
    double p99Late = 0;       // seconds: 99 % of the samples were at most this late
    double meanLate = 0;      // seconds
    double refused = 0;       // samples the card refused
    double rate = 0;          // samples/s asked for
    double running = 0;       // 1 while the run goes on
};

// Written by the output thread, read by any caller; its own lock.
class CPaceReport {
public:
    void Begin(double rate);
    // One sample done: `lateNs` past its deadline, completed at `doneNs`.
    void Add(int64_t lateNs, int64_t doneNs, bool refused);
    void End();
    PlayFigures Figures() const;

private:
    // Lateness in microseconds: one bucket per microsecond below 10 ms, one
    // per millisecond up to 10 s, then one for all the rest.
    static constexpr uint32_t kFineBuckets = 10000, kCoarseBuckets = 9990;
    static size_t Bucket(int64_t lateNs);
    static double BucketSeconds(size_t bucket);

    mutable std::mutex m_lock;
    std::vector<uint32_t> m_histogram;
    double m_rate = 0;
    uint64_t m_written = 0, m_refused = 0;
    int64_t m_firstDueNs = 0, m_lastDoneNs = 0, m_worstNs = 0, m_leastNs = 0;
    long double m_sumLateNs = 0;
    bool m_running = false;
};

}  // namespace dq4410
