// The AO family: checks in their fixed order, then the channel's engine.
#include <cmath>
#include <cstdio>
#include <string>

#include "ao_ctrl/aochan.h"
#include "devctrl/export_frame.h"
#include "platform/platform.h"
#include "wire/framing.h"

using namespace dq4410;

namespace {

// The claim counts when the ownership object is neither -1 nor 0.
bool isClaimed(const _AO_CHAN& chan) { return isValidHandle(chan.m_hMutex); }

// Every AO export checks its channel number before it looks the card up.
int32_t checkChannel(unsigned nChannel) { return nChannel >= kAOChannels ? DQ4410_ERR_CHANNEL : DQ4410_OK; }

// The common opening: channel number, card, then work(card, channel record).
template <class Work>
int32_t onChannel(HANDLE hDevice, unsigned nChannel, Work&& work) noexcept {
    return onCard(
        hDevice, [&] { return checkChannel(nChannel); },
        [&](_DEV_NODE& node) -> int32_t { return work(node, node.m_AOChan[nChannel]); });
}

}  // namespace

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_InitChan(HANDLE hDevice, unsigned nChannel,
                                                             double dMinVolts, double dMaxVolts) {
    return onChannel(hDevice, nChannel, [&](_DEV_NODE& node, _AO_CHAN& chan) -> int32_t {
        if (chan.m_Writer.IsRunning()) return DQ4410_ERR_AO_RUNNING;
        std::lock_guard<std::mutex> claiming(node.m_claimLock);
        if (!isClaimed(chan)) {
            bool existed = false;
            HANDLE h = platform::createNamedObject(ClaimName(node, "AO_Chan" + std::to_string(nChannel)),
                                                   &existed);
            // A claim that cannot be made at all (say, a lock directory that
            // another user made) is refused like one held elsewhere, rather
            // than answering 0 for a channel that every later call refuses.
            // A card service keeps the claim for every program and user as
            // well (see ClaimAI).
            if (!isValidHandle(h) || existed ||
                platform::claimOnCard(node.m_hDevice, wire::kClaimAnalogOutput + nChannel) ==
                    platform::CardClaim::Refused) {
                if (isValidHandle(h)) platform::closeNamedObject(h);
                chan.m_hMutex = DQ4410_INVALID_HANDLE;
                return DQ4410_ERR_AO_HELD_ELSEWHERE;
            }
            // A dead handle's claim holds nothing for anyone (see
            // GiveUpClaimsIfGone): its name stays free for the card's next handle.
            if (node.m_bCardGone.load()) platform::releaseNamedObject(h);
            chan.m_hMutex = h;
        }
        if (dMinVolts < -10.8) return DQ4410_ERR_AO_MIN;
        if (dMaxVolts > 10.8) return DQ4410_ERR_AO_MAX;
        if (!(dMinVolts < dMaxVolts)) return DQ4410_ERR_AO_MIN_MAX;  // NaN too
        int32_t code = 0;
        const int32_t rc = ChooseRange(dMinVolts, dMaxVolts, &code);
        if (rc != DQ4410_OK) return rc;
        chan.m_nRange = code;
        chan.m_Writer.Reset();
        chan.m_Writer.SetVoltRange(dMinVolts, dMaxVolts);
        chan.m_pAO = &chan.m_Writer;
        return DQ4410_OK;
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_Write(HANDLE hDevice, unsigned nChannel,
                                                          unsigned nCount, unsigned nAutoStart,
                                                          const double* pVolts, unsigned nReserved,
                                                          double dTimeout) {
    return onChannel(hDevice, nChannel, [&](_DEV_NODE&, _AO_CHAN& chan) -> int32_t {
        if (!isClaimed(chan)) return DQ4410_ERR_AO_NOT_INITIALISED;
        if (nCount > 0 && pVolts == nullptr) return DQ4410_ERR_NULL_POINTER;
        // Claimed but never given a valid range: nothing sensible to output.
        if (chan.m_pAO->GetRange() < 0) return DQ4410_ERR_AO_NOT_INITIALISED;
        // A NaN has no place in any range: refuse the whole write before
        // anything is loaded or sent. Infinities are clamped like every other
        // value beyond the range.
        for (unsigned i = 0; i < nCount; ++i) {
            if (std::isnan(pVolts[i])) return DQ4410_ERR_OUT_OF_RANGE;
        }
        return chan.m_pAO->Write(nCount, nAutoStart, pVolts, nReserved, dTimeout);
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_Start(HANDLE hDevice, unsigned nChannel) {
    return onChannel(hDevice, nChannel, [&](_DEV_NODE&, _AO_CHAN& chan) -> int32_t {
        if (!isClaimed(chan)) return DQ4410_ERR_AO_NOT_INITIALISED;
        return chan.m_pAO->Start();
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_Stop(HANDLE hDevice, unsigned nChannel,
                                                         unsigned nMode) {
    // The stop mode too is checked before the card.
    auto first = [&]() -> int32_t {
        if (const int32_t code = checkChannel(nChannel); code != DQ4410_OK) return code;
        return nMode != 0 && nMode != 1 ? DQ4410_ERR_AO_STOP_MODE : DQ4410_OK;
    };
    return onCard(hDevice, first,
                  [&](_DEV_NODE& node) { return node.m_AOChan[nChannel].m_pAO->Stop(nMode); });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_RegisterEventDone(HANDLE hDevice, unsigned nChannel,
                                                                      HANDLE hEvent) {
    return onChannel(hDevice, nChannel,
                     [&](_DEV_NODE&, _AO_CHAN& chan) { return chan.m_pAO->RegisterEventDone(hEvent); });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_WaitDoneEvent(HANDLE hDevice, unsigned nChannel,
                                                                  double dTimeout) {
    return onChannel(hDevice, nChannel,
                     [&](_DEV_NODE&, _AO_CHAN& chan) { return chan.m_pAO->WaitDoneEvent(dTimeout); });
}

// Host-paced output, outside the ordinal table.

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_GetPlayLimit(HANDLE hDevice,
                                                                 double* pdSamplesPerSecond) {
    return onCard(
        hDevice, [&] { return pdSamplesPerSecond ? DQ4410_OK : DQ4410_ERR_NULL_POINTER; },
        [&](_DEV_NODE& node) -> int32_t {
            *pdSamplesPerSecond = PacedLimit(platform::transportOf(node.m_hDevice));
            return DQ4410_OK;
        });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_Play(HANDLE hDevice, unsigned nChannel, unsigned nCount,
                                                         const double* pVolts, double dRate,
                                                         unsigned nTotal) {
    return onChannel(hDevice, nChannel, [&](_DEV_NODE& node, _AO_CHAN& chan) -> int32_t {
        if (!isClaimed(chan) || chan.m_pAO->GetRange() < 0) return DQ4410_ERR_AO_NOT_INITIALISED;
        // A channel that plays says so, whatever else the call asks (the
        // engine checks again under its own lock).
        if (chan.m_Writer.IsRunning()) return DQ4410_ERR_AO_RUNNING;
        if (nCount == 0) return DQ4410_ERR_OUT_OF_RANGE;
        if (pVolts == nullptr) return DQ4410_ERR_NULL_POINTER;
        for (unsigned i = 0; i < nCount; ++i) {
            if (std::isnan(pVolts[i])) return DQ4410_ERR_OUT_OF_RANGE;
        }
        if (!(dRate > 0) || !std::isfinite(dRate)) return DQ4410_ERR_FREQUENCY;
        // The card's channels share its pipe: what the others play now counts.
        std::lock_guard<std::mutex> claiming(node.m_claimLock);
        double others = 0;
        for (unsigned c = 0; c < kAOChannels; ++c) {
            if (c != nChannel) others += node.m_AOChan[c].m_Writer.PacedRate();
        }
        if (others + dRate > PacedLimit(platform::transportOf(node.m_hDevice))) return DQ4410_ERR_FREQUENCY;
        return chan.m_Writer.Play(nCount, pVolts, dRate, nTotal);
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_GetPlayReport(HANDLE hDevice, unsigned nChannel,
                                                                  double* pReport, unsigned nReport) {
    auto first = [&]() -> int32_t {
        if (const int32_t code = checkChannel(nChannel); code != DQ4410_OK) return code;
        return nReport > 0 && pReport == nullptr ? DQ4410_ERR_NULL_POINTER : DQ4410_OK;
    };
    return onCard(hDevice, first, [&](_DEV_NODE& node) -> int32_t {
        const PlayFigures f = node.m_AOChan[nChannel].m_Writer.PlayReport();
        const double all[] = {f.written,  f.achievedRate, f.worstLate, f.p99Late,
                              f.meanLate, f.refused,      f.rate,      f.running};
        static_assert(sizeof all / sizeof all[0] == DQ4410_PLAY_REPORT_SIZE);
        for (unsigned i = 0; i < nReport && i < DQ4410_PLAY_REPORT_SIZE; ++i) pReport[i] = all[i];
        return DQ4410_OK;
    });
}
