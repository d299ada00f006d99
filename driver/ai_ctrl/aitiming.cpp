// Sample clock and external trigger: the edits each call makes to the
// acquisition record, which then goes to the card whole.
#include "ai_ctrl/aicfg.h"
#include "transport/transport.h"

namespace dq4410 {

using namespace aicfg;

bool SendRecord(HANDLE h, const AICfgRecord& r) { return SendCommand(h, r.data(), unsigned(r.size())); }

// The record exists on the card only once InitChan has built it.
bool RecordBuilt(const AICfgRecord& r) { return r[kOpcode] == wire::kCmdAcqRecord; }

void SetClockInRecord(AICfgRecord& r, double aggregateRate, unsigned clockSource) {
    wire::SetRecordClock(r, aggregateRate);
    r[kMode] &= uint8_t(~(kModeExtClockOrTrig | kModeBit2));
    if (clockSource == 1) r[kMode] |= kModeExtClockOrTrig;
}

void ArmEdgeTrigger(AICfgRecord& r, unsigned edge) {
    uint8_t m = r[kMode];
    m &= uint8_t(~kModeLevel);
    m &= uint8_t(~(kModeExtClockOrTrig | kModeBit2));
    m |= kModeExtClockOrTrig;
    m &= uint8_t(~(kModePolarity | kModeBit5));
    if (edge == 1) m |= kModePolarity;
    r[kMode] = m;
    r[kAlwaysOne] = 1;
}

void ArmLevelTrigger(AICfgRecord& r, unsigned level) {
    uint8_t m = uint8_t((r[kMode] | kModeLevel | kModeExtClockOrTrig) & ~(kModePolarity | kModeBit5));
    if (level == 1) m |= kModePolarity;
    r[kMode] = m;
    r[kAlwaysOne] = 1;
}

void DisarmTrigger(AICfgRecord& r) { r[kMode] &= uint8_t(~(kModeExtClockOrTrig | kModeBit2)); }

bool ClockPacesTheStream(const AICfgRecord& r, unsigned clockSource) {
    const uint8_t mode = r[kMode];
    if (!(mode & kModeExtClockOrTrig)) return true;  // internal clock, no trigger
    return clockSource == 0 && !(mode & kModeLevel);
}

bool ClockRunsFromStart(const AICfgRecord& r) { return !(r[kMode] & kModeExtClockOrTrig); }

}  // namespace dq4410
