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

}  // namespace dq4410
