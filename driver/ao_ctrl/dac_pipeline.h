// AO samples kept on their way to the card over a link with a long round
// trip (a card on another machine): each run of samples goes out without
// waiting for the card's answers to the runs before it, and the answers are
// taken in order later, so the output pays about one round trip in all
// instead of one per run. A run's failed samples stay its own; a sample
// counts as out only once the card answered it. What is on its way is
// bounded: the sender waits for the oldest answers once it is full.
#pragma once

#include <cstdint>
#include <deque>

#include "dq4410.h"
#include "platform/platform.h"
#include "userinc/lock.h"

namespace dq4410 {

// Links that answer within this (a card on this host, even a loaded one)
// keep no samples on their way: each run waits for its answers, as ever.
inline constexpr double kNearLinkSeconds = 0.005;
// The most samples of one channel on their way (two packets each: about
// 2 MB of requests in flight).
inline constexpr uint32_t kMostSamplesAhead = 2048;

// Samples to keep on their way over a link of `roundTrip` seconds (as the
// backend measured it; 0 when none is measured) at `rate` samples/s:
// 0 (none, each run waits) on a near link, else twice the round trip's
// worth, at least one, at most kMostSamplesAhead.
uint32_t SamplesAhead(double roundTrip, double rate);

class CDacPipeline {
public:
    // What the card answered for one run.
    struct Settled {
        uint32_t samples = 0;
        uint32_t failed = 0;     // samples the card refused or never answered
        int64_t answeredNs = 0;  // CLOCK_MONOTONIC: when the last answer came
        int64_t tag = 0;         // the sender's, given with Send
    };

    // Samples of nChannel in range nRange to hDevice, whose card AO lock is
    // pAOLock; at most `most` samples on their way.
    CDacPipeline(HANDLE hDevice, CLock* pAOLock, uint32_t nChannel, int32_t nRange, uint32_t most);
    // What is still on its way is left to come: the backend takes its
    // answers for nobody.
    ~CDacPipeline() = default;
    CDacPipeline(const CDacPipeline&) = delete;
    CDacPipeline& operator=(const CDacPipeline&) = delete;

    // Sends up to kDacCodesPerRun codes (each the two packets of
    // WriteDacCode) in one go under the card's AO lock. False when the
    // backend cannot send ahead (nothing was sent then).
    bool Send(const uint32_t* pCodes, uint32_t nCodes, int64_t tag);
    bool Full() const { return m_samples >= m_most; }
    bool Empty() const { return m_runs.empty(); }
    // Waits up to waitMs (kNoTimeout: until the card answered or the link
    // failed) for the oldest run's answers. True, with *out, when it is
    // settled (and no longer on its way).
    bool SettleOldest(int32_t waitMs, Settled* out);

private:
    struct Run {
        platform::SentRun sent;
        uint32_t samples;
        int64_t tag;
    };
    const HANDLE m_hDevice;
    CLock* const m_pAOLock;
    const uint32_t m_nChannel;
    const int32_t m_nRange;
    const uint32_t m_most;
    uint32_t m_samples = 0;
    std::deque<Run> m_runs;
};

}  // namespace dq4410
