// The acquisition record m_AICfg: the 18-byte image of the card's acquisition
// settings, edited field by field and sent whole on the command pipe. Its
// layout, mode bits and clock are the protocol module's (wire/protocol.h);
// these are the names the library's AI side knows them by.
#pragma once

#include <cstdint>

#include "dq4410.h"
#include "wire/protocol.h"

namespace dq4410 {

using AICfgRecord = wire::AcqRecord;

namespace aicfg {
using namespace wire::acq;  // the offsets kOpcode..kLowRate and the mode bits kMode*
using wire::kBaseClock;
using wire::kLowRateLimit;
using wire::kMaxAggregateRate;
using wire::kMaxDivider;
}  // namespace aicfg

// 40 MHz / aggregate rate, truncated; the low 32 bits of the integer quotient.
using wire::ClockDivider;
using wire::GetDivider;
using wire::PutDivider;

// Channel set-up (aichan.cpp).

// The two register words of the front end: the fixed set-up word, then range
// (0..3) and terminal (1: differential). True when both transfers succeeded;
// the second is not sent when the first failed.
bool SendFrontEnd(HANDLE h, unsigned nRange, unsigned nTerminal);
// A fresh record for channels first..last (channelCount of them): mode 0x10,
// the default clock of channelCount x 20 000 samples/s (at most 250 000).
void BuildRecord(AICfgRecord& r, unsigned nFirstChan, unsigned nLastChan, uint32_t channelCount);

// Timing and triggers (aitiming.cpp): edits of the record in memory, and its
// sending.

// All 18 bytes on the command pipe; true when the transfer succeeded.
bool SendRecord(HANDLE h, const AICfgRecord& r);
// Whether the record was ever built (before that there is nothing to edit).
bool RecordBuilt(const AICfgRecord& r);
// The sample clock: divider and low-rate flag for the aggregate rate, bit 1
// of the mode set for the external clock (clockSource 1), cleared for the
// internal one, bit 2 cleared.
void SetClockInRecord(AICfgRecord& r, double aggregateRate, unsigned clockSource);
// Arms the edge trigger (edge 1: rising) or the level trigger (level 1:
// high); each also sets the always-one byte.
void ArmEdgeTrigger(AICfgRecord& r, unsigned edge);
void ArmLevelTrigger(AICfgRecord& r, unsigned level);
// Disarms the trigger: clears bits 1 and 2 of the mode.
void DisarmTrigger(AICfgRecord& r);
// Whether the card's internal clock paces the stream once it has begun: not
// with an external clock, nor with a level trigger, which pauses the stream
// whenever the level does not match.
bool ClockPacesTheStream(const AICfgRecord& r, unsigned clockSource);
// Whether the stream begins when the card takes its start packet: the
// internal clock and no trigger (a trigger starts it later).
bool ClockRunsFromStart(const AICfgRecord& r);

}  // namespace dq4410
