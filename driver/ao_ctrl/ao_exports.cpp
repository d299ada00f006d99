// The AO exports: checks in their fixed order, then the channel's engine.
#include <cmath>
#include <cstdio>

#include "ao_ctrl/aochan.h"
#include "devctrl/devlist.h"
#include "devctrl/export_frame.h"
#include "platform/platform.h"

using namespace dq4410;

namespace {

// The claim counts when the ownership object is neither -1 nor 0.
bool isClaimed(const _AO_CHAN& chan) { return isValidHandle(chan.m_hMutex); }

}  // namespace

// Takes the claim first, then sets the range. The channel number is tested before the handle, so a
// call with both wrong reports the channel. A repeated call on a claimed channel keeps its claim
// and goes straight to the limits.
extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_InitChan(HANDLE hDevice, unsigned nChannel,
                                                            double dMinVolts, double dMaxVolts) {
    return guarded([&]() -> int32_t {
        if (nChannel >= kAOChannels) return DQ4410_ERR_CHANNEL;
        auto node = FindDevice(hDevice);
        if (!node) return DQ4410_ERR_BAD_HANDLE;
        _AO_CHAN& chan = node->m_AOChan[nChannel];
        // Must come before any change: Reset below would cut a run short, and the output thread
        // reads the range while it writes.
        if (chan.m_Writer.IsRunning()) return DQ4410_ERR_AO_RUNNING;
        if (!isClaimed(chan)) {
            char name[64];
            // Channel 1 of the card with index 0 gives DQ4410_AO_Chan1_0. The name is what makes
            // two claims collide, so every claimant has to build it the same way. Two ints of at
            // most 11 characters each keep it within 37 characters.
            std::snprintf(name, sizeof name, "%s_AO_Chan%d_%d", "DQ4410", static_cast<int>(nChannel),
                          static_cast<int>(node->m_nIndex));
            bool existed = false;
            HANDLE h = platform::createNamedObject(name, &existed);
            // A claim that cannot be made at all (say, a lock directory that
            // another user made) is refused like one held elsewhere, rather
            // than answering 0 for a channel that every later call refuses.
            if (!isValidHandle(h) || existed) {
                // An object that already existed still yields a handle here; it is closed because
                // the claim belongs to whoever made the object.
                if (isValidHandle(h)) platform::closeNamedObject(h);
                chan.m_hMutex = DQ4410_INVALID_HANDLE;
                return DQ4410_ERR_AO_HELD_ELSEWHERE;
            }
            chan.m_hMutex = h;
        }
        // The claim stays even when the limits are refused from here on, so a later call can
        // supply valid ones without claiming again. A NaN passes this test and the next, since
        // every ordered comparison with it is false.
        if (dMinVolts < -10.8) return DQ4410_ERR_AO_MIN;
        if (dMaxVolts > 10.8) return DQ4410_ERR_AO_MAX;
        if (!(dMinVolts < dMaxVolts)) return DQ4410_ERR_AO_MIN_MAX;  // NaN too
        int32_t code = 0;
        const int32_t rc = ChooseRange(dMinVolts, dMaxVolts, &code);
        if (rc != 0) return rc;
        chan.m_nRange = code;
        // Reset also clears the event set through AO_RegisterEventDone, so it has to be registered
        // again after this call. SetVoltRange derives its code from the same limits as above,
        // which keeps the writer's range equal to m_nRange.
        chan.m_Writer.Reset();
        chan.m_Writer.SetVoltRange(dMinVolts, dMaxVolts);
        chan.m_pAO = &chan.m_Writer;
        return 0;
    });
}

// dTimeout is in seconds. With nAutoStart 0 the codes are only loaded, ready for AO_Start;
// otherwise the call waits for the run and cuts it short when the time is up.
extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_Write(HANDLE hDevice, unsigned nChannel,
                                                         unsigned nCount, unsigned nAutoStart,
                                                         const double* pVolts, unsigned nReserved,
                                                         double dTimeout) {
    return guarded([&]() -> int32_t {
        if (nChannel >= kAOChannels) return DQ4410_ERR_CHANNEL;
        auto node = FindDevice(hDevice);
        if (!node) return DQ4410_ERR_BAD_HANDLE;
        _AO_CHAN& chan = node->m_AOChan[nChannel];
        if (!isClaimed(chan)) return DQ4410_ERR_AO_NOT_INITIALISED;
        // A null pointer is accepted with a count of 0, which replaces the loaded codes with none.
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

// Sends the codes loaded last and returns without waiting for them. After a run has ended, another
// call sends the same codes again; during a run it is refused.
extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_Start(HANDLE hDevice, unsigned nChannel) {
    return guarded([&]() -> int32_t {
        if (nChannel >= kAOChannels) return DQ4410_ERR_CHANNEL;
        auto node = FindDevice(hDevice);
        if (!node) return DQ4410_ERR_BAD_HANDLE;
        _AO_CHAN& chan = node->m_AOChan[nChannel];
        if (!isClaimed(chan)) return DQ4410_ERR_AO_NOT_INITIALISED;
        return chan.m_pAO->Start();
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_Stop(HANDLE hDevice, unsigned nChannel,
                                                        unsigned nMode) {
    return guarded([&]() -> int32_t {
        if (nChannel >= kAOChannels) return DQ4410_ERR_CHANNEL;
        if (nMode != 0 && nMode != 1) return DQ4410_ERR_AO_STOP_MODE;
        auto node = FindDevice(hDevice);
        if (!node) return DQ4410_ERR_BAD_HANDLE;
        // No claim is needed: m_pAO points to the channel's own writer from construction on, and a
        // writer with no run answers DQ4410_ERR_AO_NOT_STARTED.
        return node->m_AOChan[nChannel].m_pAO->Stop(nMode);
    });
}

// The output thread signals the event at the end of a run, whether it was completed or stopped. A
// refused handle leaves the earlier registration in place.
extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_RegisterEventDone(HANDLE hDevice,
                                                                     unsigned nChannel,
                                                                     HANDLE hEvent) {
    return guarded([&]() -> int32_t {
        if (nChannel >= kAOChannels) return DQ4410_ERR_CHANNEL;
        auto node = FindDevice(hDevice);
        if (!node) return DQ4410_ERR_BAD_HANDLE;
        return node->m_AOChan[nChannel].m_pAO->RegisterEventDone(hEvent);
    });
}

// dTimeout is in milliseconds here, unlike AO_Write: 1.5 there is 1500 here.
extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AO_WaitDoneEvent(HANDLE hDevice,
                                                                 unsigned nChannel,
                                                                 double dTimeout) {
    return guarded([&]() -> int32_t {
        if (nChannel >= kAOChannels) return DQ4410_ERR_CHANNEL;
        auto node = FindDevice(hDevice);
        if (!node) return DQ4410_ERR_BAD_HANDLE;
        return node->m_AOChan[nChannel].m_pAO->WaitDoneEvent(dTimeout);
    });
}
