// DQ4410_AI_InitChan: claim the card's analog input, set up channels, range
// and terminal, and write a fresh acquisition record.
#include <cmath>
#include <cstdio>

#include "ai_ctrl/aicfg.h"
#include "devctrl/export_frame.h"
#include "platform/platform.h"
#include "transport/transport.h"

using namespace dq4410;

namespace dq4410 {

uint32_t ClockDivider(double aggregateRate) {
    const double q = std::trunc(aicfg::kBaseClock / aggregateRate);
    if (!std::isfinite(q) || q < 0) return 0;
    return static_cast<uint32_t>(std::fmod(q, 4294967296.0));
}

}  // namespace dq4410

namespace {

constexpr uint16_t kFrontEndConstWord = 0x8020;
constexpr uint16_t kRangeBits[4] = {0x0800, 0x0000, 0x1000, 0x1800};
constexpr uint16_t kDifferentialBit = 0x0001;

bool SendRegisterWord(HANDLE h, uint16_t word) {
    const uint8_t packet[3] = {DQ4410_CMD_REGISTER_WORD, uint8_t(word), uint8_t(word >> 8)};
    return SendCommand(h, packet, sizeof packet);
}

}  // namespace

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

        if (nFirstChan >= 16 || nLastChan >= 16 || nLastChan < nFirstChan) {
            return DQ4410_ERR_CHANNEL;
        }
        if (nRange > 3) return DQ4410_ERR_RANGE;
        if (nTerminal != 0 && nTerminal != 1) return DQ4410_ERR_GAIN;

        const HANDLE h = node.m_hDevice;
        if (!SendRegisterWord(h, kFrontEndConstWord)) return DQ4410_ERR_DEVICE;
        const uint16_t frontEnd = kRangeBits[nRange] | (nTerminal == 1 ? kDifferentialBit : 0);
        if (!SendRegisterWord(h, frontEnd)) return DQ4410_ERR_DEVICE;
        if (!SendRunControl(h, 0)) return DQ4410_ERR_DEVICE;

        node.m_AIThread.Reset();
        node.m_AISingle.Reset();
        node.m_AIThread.Init(nFirstChan, nLastChan, nRange);
        node.m_AISingle.Init(nFirstChan, nLastChan, nRange);

        AICfgRecord& r = node.m_AICfg;
        r.fill(0);
        node.m_nClockSource = 0;
        r[aicfg::kOpcode] = DQ4410_CMD_ACQ_RECORD;
        r[aicfg::kFirstChan] = uint8_t(nFirstChan);
        r[aicfg::kLastChan] = uint8_t(nLastChan);
        r[aicfg::kMode] = 0x10;
        r[aicfg::kAlwaysOne] = 1;
        double x = node.m_pAI->GetChannelCount() * 20000.0;
        if (x > aicfg::kMaxAggregateRate) x = aicfg::kMaxAggregateRate;
        PutDivider(r, ClockDivider(x));
        r[aicfg::kLowRate] = x <= aicfg::kLowRateLimit ? 1 : 0;
        if (!SendCommand(h, r.data(), unsigned(r.size()))) return DQ4410_ERR_DEVICE;

        DQ4410_AI_DisableTrig(hDevice);
        node.m_pAI = &node.m_AISingle;
        return DQ4410_OK;
    });
}
