// DQ4410_AI_InitChan: claim the card's analog input, set up channels, range
// and terminal, and write a fresh acquisition record.
#include <cstdio>

#include "ai_ctrl/aicfg.h"
#include "devctrl/export_frame.h"
#include "platform/platform.h"
#include "transport/transport.h"

using namespace dq4410;

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_InitChan(HANDLE hDevice, unsigned nFirstChan,
                                                             unsigned nLastChan, unsigned nRange,
                                                             unsigned nTerminal) {
    return onCard(hDevice, [&](_DEV_NODE& node) -> int32_t {
        if (node.m_pAI->IsRunning()) return DQ4410_ERR_AI_RUNNING;
        std::lock_guard<std::mutex> claiming(node.m_claimLock);

        if (!isValidHandle(node.m_hAIMutex)) {
            bool existed = false;
            HANDLE h = platform::createNamedObject(ClaimName(node, "AI"), &existed);
            // A claim that cannot be made at all (say, a lock directory that
            // another user made) is refused like one held elsewhere: going on
            // unclaimed would let a second process take the card as well.
            // The next InitChan tries again.
            if (!isValidHandle(h) || existed) {
                if (isValidHandle(h)) platform::closeNamedObject(h);
                node.m_hAIMutex = invalidHandle();
                return DQ4410_ERR_AI_HELD_ELSEWHERE;
            }
            // A dead handle's claim holds nothing for anyone (see
            // GiveUpClaimsIfGone): its name stays free for the card's next handle.
            if (node.m_bCardGone.load()) platform::releaseNamedObject(h);
            node.m_hAIMutex = h;
        }

        if (nFirstChan >= wire::kAIChannelCount || nLastChan >= wire::kAIChannelCount ||
            nLastChan < nFirstChan) {
            return DQ4410_ERR_CHANNEL;
        }
        if (nRange >= wire::kAIRanges) return DQ4410_ERR_RANGE;
        if (nTerminal != wire::kTerminalSingleEnded && nTerminal != wire::kTerminalDifferential) {
            return DQ4410_ERR_GAIN;
        }

        const HANDLE h = node.m_hDevice;
        if (!SendRegisterWord(h, wire::kSetupWord)) return DQ4410_ERR_DEVICE;
        if (!SendRegisterWord(h, wire::FrontEndWord(nRange, nTerminal))) return DQ4410_ERR_DEVICE;
        if (!SendRunControl(h, 0)) return DQ4410_ERR_DEVICE;

        node.m_AIThread.Reset();
        node.m_AISingle.Reset();
        node.m_AIThread.Init(nFirstChan, nLastChan, nRange);
        node.m_AISingle.Init(nFirstChan, nLastChan, nRange);

        // A fresh record at the default clock for the new channel count.
        AICfgRecord& r = node.m_AICfg;
        r = wire::SetupAcqRecord(nFirstChan, nLastChan, node.m_pAI->GetChannelCount());
        node.m_nClockSource = 0;
        if (!SendCommand(h, r.data(), unsigned(r.size()))) return DQ4410_ERR_DEVICE;

        DQ4410_AI_DisableTrig(hDevice);
        node.m_pAI = &node.m_AISingle;
        return DQ4410_OK;
    });
}
