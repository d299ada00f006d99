// The AI family: channel set-up, timing and triggers, the run and its reads
// (forwarded to the card's current engine), and the code-to-volt conversion.
// Each export makes its checks in their documented order before any work.
#include <cmath>
#include <functional>
#include <mutex>

#include "ai_ctrl/aicfg.h"
#include "ai_ctrl/aiconv.h"
#include "devctrl/export_frame.h"
#include "platform/platform.h"
#include "transport/transport.h"
#include "wire/framing.h"

using namespace dq4410;

namespace {

// Looks the card up, checks the claim (unless told not to) and runs op on the
// current engine.
template <class Op>
int32_t Forward(HANDLE hDevice, bool checkClaim, Op&& op) {
    return onCard(hDevice, [&](_DEV_NODE& node) -> int32_t {
        if (checkClaim && !isValidHandle(node.m_hAIMutex)) return DQ4410_ERR_AI_NOT_INITIALISED;
        return op(*node.m_pAI.load());
    });
}

// The card's analog input for this process, under the record's m_claimLock:
// DQ4410_OK when it is held (now or already), else
// DQ4410_ERR_AI_HELD_ELSEWHERE with m_hAIMutex at -1.
int32_t ClaimAI(_DEV_NODE& node) {
    if (isValidHandle(node.m_hAIMutex)) return DQ4410_OK;
    bool existed = false;
    HANDLE h = platform::createNamedObject(ClaimName(node, "AI"), &existed);
    // A claim that cannot be made at all (say, a lock directory that
    // another user made) is refused like one held elsewhere: going on
    // unclaimed would let a second process take the card as well.
    // The next InitChan tries again.
    // A card service keeps the claim for every program and user as well: a
    // program of another user (whose named objects this one cannot see)
    // may hold it there.
    if (!isValidHandle(h) || existed ||
        platform::claimOnCard(node.m_hDevice, wire::kClaimAnalogInput) == platform::CardClaim::Refused) {
        if (isValidHandle(h)) platform::closeNamedObject(h);
        node.m_hAIMutex = invalidHandle();
        return DQ4410_ERR_AI_HELD_ELSEWHERE;
    }
    // A dead handle's claim holds nothing for anyone (see
    // GiveUpClaimsIfGone): its name stays free for the card's next handle.
    if (node.m_bCardGone.load()) platform::releaseNamedObject(h);
    node.m_hAIMutex = h;
    return DQ4410_OK;
}

// Runs op with no control operation of the continuous engine beside it. The
// trigger calls check, edit and send the record there, and the runs of both
// engines read it there as they start: a Start on another thread either
// comes first (the arming calls then answer DQ4410_ERR_AI_RUNNING) or waits
// until the card has the record, and no run reads the record while it changes.
int32_t WithRecord(_DEV_NODE& node, const std::function<int32_t()>& op) {
    return node.m_AIThread.Exclusive(op);
}

// InitChan's work after the running check, under m_claimLock. *disarmFailed
// tells whether the closing trigger disarm (whose result is not the call's)
// failed to reach the card.
int32_t InitChan(_DEV_NODE& node, unsigned nFirstChan, unsigned nLastChan, unsigned nRange,
                 unsigned nTerminal, bool* disarmFailed) {
    if (const int32_t code = ClaimAI(node); code != DQ4410_OK) return code;

    if (nFirstChan >= wire::kAIChannelCount || nLastChan >= wire::kAIChannelCount ||
        nLastChan < nFirstChan) {
        return DQ4410_ERR_CHANNEL;
    }
    if (wire::FindAIRange(nRange) == nullptr) return DQ4410_ERR_RANGE;
    if (nTerminal != wire::kTerminalSingleEnded && nTerminal != wire::kTerminalDifferential) {
        return DQ4410_ERR_GAIN;
    }

    const HANDLE h = node.m_hDevice;
    if (!SendFrontEnd(h, nRange, nTerminal)) return DQ4410_ERR_DEVICE;
    if (!SendRunControl(h, wire::kRunStop)) return DQ4410_ERR_DEVICE;

    node.m_AIThread.Reset();
    node.m_AISingle.Reset();
    node.m_AIThread.Init(nFirstChan, nLastChan, nRange);
    node.m_AISingle.Init(nFirstChan, nLastChan, nRange);

    // Where the trigger calls edit the record and the runs read it (a
    // single-shot Read on another thread takes its clock from it).
    const int32_t code = WithRecord(node, [&]() -> int32_t {
        AICfgRecord& r = node.m_AICfg;
        node.m_nClockSource = 0;
        BuildRecord(r, nFirstChan, nLastChan, node.m_pAI.load()->GetChannelCount());
        if (!SendRecord(h, r)) return DQ4410_ERR_DEVICE;
        // The trigger disarmed as DQ4410_AI_DisableTrig does it; the call
        // succeeds whatever the card said to it.
        DisarmTrigger(r);
        *disarmFailed = !SendRecord(h, r);
        return DQ4410_OK;
    });
    if (code != DQ4410_OK) return code;
    node.m_pAI = &node.m_AISingle;
    return DQ4410_OK;
}

// The checks of both trigger calls, in their order: not while running, the
// one trigger source, a polarity (edge or level) of 0 or 1, a record to edit.
// Under the continuous engine's control lock (WithRecord).
int32_t CheckTrigger(_DEV_NODE& node, unsigned nTrigSource, unsigned nPolarity) {
    if (node.m_pAI.load()->IsRunning()) return DQ4410_ERR_AI_RUNNING;
    if (nTrigSource != 0) return DQ4410_ERR_TRIG_SOURCE;
    if (nPolarity != 0 && nPolarity != 1) return DQ4410_ERR_TRIG_EDGE_SETTING;
    if (!RecordBuilt(node.m_AICfg)) return DQ4410_ERR_AI_NOT_INITIALISED;
    return DQ4410_OK;
}

int32_t SendRecordOf(_DEV_NODE& node) {
    return SendRecord(node.m_hDevice, node.m_AICfg) ? DQ4410_OK : DQ4410_ERR_DEVICE;
}

// A trigger export's work once its arguments are in: the checks, then the
// record's edit (arm), sent to the card.
int32_t ArmTrigger(HANDLE hDevice, unsigned nTrigSource, unsigned nValue,
                   void (*arm)(AICfgRecord&, unsigned)) {
    return onCard(hDevice, [&](_DEV_NODE& node) -> int32_t {
        return WithRecord(node, [&]() -> int32_t {
            if (const int32_t code = CheckTrigger(node, nTrigSource, nValue); code != DQ4410_OK) {
                return code;
            }
            arm(node.m_AICfg, nValue);
            return SendRecordOf(node);
        });
    });
}

}  // namespace

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_InitChan(HANDLE hDevice, unsigned nFirstChan,
                                                             unsigned nLastChan, unsigned nRange,
                                                             unsigned nTerminal) {
    return onCard(hDevice, [&](_DEV_NODE& node) -> int32_t {
        if (node.m_pAI.load()->IsRunning()) return DQ4410_ERR_AI_RUNNING;
        bool disarmFailed = false;
        int32_t code;
        {
            std::lock_guard<std::mutex> claiming(node.m_claimLock);
            code = InitChan(node, nFirstChan, nLastChan, nRange, nTerminal, &disarmFailed);
        }
        // A disarm that failed because the card left gives the claims up, as
        // any failed call on the card does (that takes m_claimLock itself).
        if (disarmFailed) GiveUpClaimsIfGone(node);
        return code;
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_CfgTiming(HANDLE hDevice, unsigned nClockSource,
                                                              double dSampleRate, unsigned nSampleMode,
                                                              unsigned nSamplesPerChan) {
    return onCard(hDevice, [&](_DEV_NODE& node) -> int32_t {
        if (!isValidHandle(node.m_hAIMutex)) return DQ4410_ERR_AI_NOT_INITIALISED;
        if (nClockSource != 0 && nClockSource != 1) return DQ4410_ERR_CLOCK_SOURCE;
        const uint32_t n = node.m_pAI.load()->GetChannelCount();
        // A claim whose InitChan failed afterwards has no channels yet. The
        // record is looked at where an InitChan on another thread builds it.
        bool built = false;
        WithRecord(node, [&]() -> int32_t {
            built = RecordBuilt(node.m_AICfg);
            return DQ4410_OK;
        });
        if (n == 0 || !built) return DQ4410_ERR_AI_NOT_INITIALISED;
        if (!(dSampleRate > 0)) return DQ4410_ERR_FREQUENCY;
        if (n * dSampleRate > aicfg::kMaxAggregateRate) return DQ4410_ERR_FREQUENCY;
        // Slower than the 32-bit divider can count: it would wrap to a fast clock.
        if (std::trunc(aicfg::kBaseClock / (n * dSampleRate)) > aicfg::kMaxDivider) {
            return DQ4410_ERR_FREQUENCY;
        }
        if (nSampleMode != 0 && nSampleMode != 1) return DQ4410_ERR_AI_SAMPLE_MODE;

        // The record changes, and goes to the card, only when no run is using
        // the clock: a running engine answers DQ4410_ERR_AI_RUNNING first.
        return node.m_AIThread.Configure(dSampleRate, nSampleMode, nSamplesPerChan, [&]() -> int32_t {
            SetClockInRecord(node.m_AICfg, n * dSampleRate, nClockSource);
            node.m_nClockSource = nClockSource;
            if (const int32_t code = SendRecordOf(node); code != DQ4410_OK) return code;
            node.m_pAI = &node.m_AIThread;
            return DQ4410_OK;
        });
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_CfgDigEdgeTrig(HANDLE hDevice, unsigned nTrigSource,
                                                                   unsigned nTrigEdge, unsigned nReserved) {
    return ArmTrigger(hDevice, nTrigSource, nTrigEdge, ArmEdgeTrigger);
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_CfgDigAreaTrig(HANDLE hDevice, unsigned nTrigSource,
                                                                   unsigned nTrigLevel) {
    return ArmTrigger(hDevice, nTrigSource, nTrigLevel, ArmLevelTrigger);
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_DisableTrig(HANDLE hDevice) {
    return onCard(hDevice, [&](_DEV_NODE& node) -> int32_t {
        return WithRecord(node, [&]() -> int32_t {
            if (!RecordBuilt(node.m_AICfg)) return DQ4410_ERR_AI_NOT_INITIALISED;
            DisarmTrigger(node.m_AICfg);
            return SendRecordOf(node);
        });
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_Start(HANDLE hDevice) {
    return onCard(hDevice, [&](_DEV_NODE& node) -> int32_t {
        if (!isValidHandle(node.m_hAIMutex)) return DQ4410_ERR_AI_NOT_INITIALISED;
        if (node.m_pAI.load() == &node.m_AIThread) {
            // The record is read under the engine's control lock, where the
            // trigger calls edit it.
            return node.m_AIThread.Start(
                [&] { return ClockPacesTheStream(node.m_AICfg, node.m_nClockSource); },
                [&] { return ClockRunsFromStart(node.m_AICfg); });
        }
        return node.m_pAI.load()->Start();
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_Stop(HANDLE hDevice) {
    return Forward(hDevice, false, [](IBaseAI& ai) { return ai.Stop(); });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_Read(HANDLE hDevice, unsigned nSamplesPerChan,
                                                         unsigned* pnRead, unsigned* pBuffer,
                                                         unsigned nBufferSize, unsigned nFillMode,
                                                         double dTimeout) {
    return onCard(hDevice, [&](_DEV_NODE& node) -> int32_t {
        if (!isValidHandle(node.m_hAIMutex)) return DQ4410_ERR_AI_NOT_INITIALISED;
        IBaseAI* const ai = node.m_pAI.load();
        if (ai == &node.m_AISingle) {
            // The single-shot read runs with the record as the card has it,
            // read where the trigger calls edit it.
            double clock = 0.0;
            WithRecord(node, [&]() -> int32_t {
                const bool paced = ClockPacesTheStream(node.m_AICfg, node.m_nClockSource);
                clock = paced ? wire::RateOfDivider(GetDivider(node.m_AICfg)) : 0.0;
                return DQ4410_OK;
            });
            node.m_AISingle.SetClock(clock);
        }
        return ai->Read(nSamplesPerChan, pnRead, pBuffer, nBufferSize, nFillMode, dTimeout);
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_RegisterNSamplesEvent(HANDLE hDevice, unsigned nSamples,
                                                                          HANDLE hEvent) {
    return Forward(hDevice, true, [&](IBaseAI& ai) { return ai.RegisterNSamplesEvent(nSamples, hEvent); });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_WaitSamplesEvent(HANDLE hDevice, double dTimeout) {
    return Forward(hDevice, true, [&](IBaseAI& ai) { return ai.WaitSamplesEvent(dTimeout); });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_RegisterEventDone(HANDLE hDevice, HANDLE hEvent) {
    return Forward(hDevice, true, [&](IBaseAI& ai) { return ai.RegisterEventDone(hEvent); });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_WaitDoneEvent(HANDLE hDevice, double dTimeout) {
    return Forward(hDevice, true, [&](IBaseAI& ai) { return ai.WaitDoneEvent(dTimeout); });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_ConvLsbToVolt(unsigned nRange, const unsigned* pCodes,
                                                                  unsigned nCodes, double* pVolts,
                                                                  unsigned nVolts, unsigned* pnConverted) {
    return guarded([&]() -> int32_t {
        if (wire::FindAIRange(nRange) == nullptr) return DQ4410_ERR_RANGE;
        const unsigned count = nCodes < nVolts ? nCodes : nVolts;
        // Each pointer only where it is used: the arrays when there is
        // something to convert, the count always. Nothing is written then.
        if (!pnConverted || (count != 0 && (!pCodes || !pVolts))) return DQ4410_ERR_NULL_POINTER;
        *pnConverted = count;
        ConvertCodesToVolts(nRange, pCodes, pVolts, count);
        return DQ4410_OK;
    });
}
