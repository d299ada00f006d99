// Channel set-up of the analog input: the front-end register words and a
// fresh acquisition record with its default clock.
#include "ai_ctrl/aicfg.h"
#include "transport/transport.h"

namespace dq4410 {

bool SendFrontEnd(HANDLE h, unsigned nRange, unsigned nTerminal) {
    if (!SendRegisterWord(h, wire::kSetupWord)) return false;
    return SendRegisterWord(h, wire::FrontEndWord(nRange, nTerminal));
}

void BuildRecord(AICfgRecord& r, unsigned nFirstChan, unsigned nLastChan, uint32_t channelCount) {
    r = wire::SetupAcqRecord(nFirstChan, nLastChan, channelCount);
}

}  // namespace dq4410
