/*
 * Keeps runs of samples in flight and matches the card's answers to them in sending order. Send
 * queues a run at the back, SettleOldest takes the front one once it is answered, and m_samples
 * holds the total still queued, which Full compares with the limit from SamplesAhead.
 */
#include "ao_ctrl/dac_pipeline.h"

#include <algorithm>
#include <cmath>

#include "ao_ctrl/aochan.h"

namespace dq4410 {

uint32_t SamplesAhead(double roundTrip, double rate) {
    if (!(roundTrip >= kNearLinkSeconds) || !(rate > 0)) return 0;
    // A round trip of 0.25 s at 1000 samples/s gives 500; at 8000 it would be 4000 and is capped
    // at 2048.
    const double wanted = std::ceil(2.0 * roundTrip * rate);
    return uint32_t(std::clamp<double>(wanted, 1.0, double(kMostSamplesAhead)));
}

CDacPipeline::CDacPipeline(HANDLE hDevice, CLock* pAOLock, uint32_t nChannel, int32_t nRange, uint32_t most)
    : m_hDevice(hDevice), m_pAOLock(pAOLock), m_nChannel(nChannel), m_nRange(nRange),
      m_most(std::max<uint32_t>(most, 1)) {}

bool CDacPipeline::Send(const uint32_t* pCodes, uint32_t nCodes, int64_t tag) {
    if (!m_pAOLock) return false;
    const CDacRunPackets run(m_nChannel, m_nRange, pCodes, nCodes);
    platform::SentRun sent;
    {
        // The pipe's other transfers never come between the packets of one
        // send; the lock keeps the card's channels taking turns as the
        // synchronous runs do.
        CLock::Holder hold(*m_pAOLock);
        sent = platform::sendPackets(m_hDevice, wire::kPipeOut, run.packets(), run.packetCount());
    }
    if (!sent) return false;
    m_runs.push_back(Run{std::move(sent), run.codes(), tag});
    m_samples += run.codes();
    return true;
}

bool CDacPipeline::SettleOldest(int32_t waitMs, Settled* out) {
    if (m_runs.empty()) return false;
    Run& run = m_runs.front();
    // A run that is not settled in time stays at the front, so the call can simply be repeated.
    if (!platform::collectPackets(m_hDevice, run.sent, waitMs)) return false;
    out->samples = run.samples;
    out->failed = 0;
    for (uint32_t i = 0; i < run.samples; ++i)
        out->failed += run.sent->taken(2 * i) && run.sent->taken(2 * i + 1) ? 0 : 1;
    out->answeredNs = run.sent->answeredNs();
    out->tag = run.tag;
    m_samples -= run.samples;
    m_runs.pop_front();
    return true;
}

}  // namespace dq4410
