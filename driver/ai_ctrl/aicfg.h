// The acquisition record m_AICfg: the 18-byte image of the card's acquisition
// settings, edited field by field and sent whole on the command pipe.
#pragma once

#include <array>
#include <cstdint>

#include "dq4410.h"

namespace dq4410 {

using AICfgRecord = std::array<uint8_t, DQ4410_ACQ_RECORD_SIZE>;

namespace aicfg {
constexpr unsigned kOpcode = 0;
constexpr unsigned kFirstChan = 1;
constexpr unsigned kLastChan = 2;
constexpr unsigned kMode = 3;
constexpr unsigned kAlwaysOne = 4;
constexpr unsigned kDivider = 5;  // u32
constexpr unsigned kLowRate = 16;

constexpr uint8_t kModeExtClockOrTrig = 0x02;  // bit 1
constexpr uint8_t kModeBit2 = 0x04;
constexpr uint8_t kModeLevel = 0x08;     // bit 3: level trigger
constexpr uint8_t kModePolarity = 0x10;  // bit 4: rising edge / high level
constexpr uint8_t kModeBit5 = 0x20;

constexpr double kMaxAggregateRate = 250000.0;
constexpr double kLowRateLimit = 30000.0;
constexpr double kBaseClock = 40000000.0;
constexpr double kMaxDivider = 4294967295.0;  // the record's divider is 32 bits
}  // namespace aicfg

inline void PutDivider(AICfgRecord& r, uint32_t divider) {
    r[aicfg::kDivider] = uint8_t(divider);
    r[aicfg::kDivider + 1] = uint8_t(divider >> 8);
    r[aicfg::kDivider + 2] = uint8_t(divider >> 16);
    r[aicfg::kDivider + 3] = uint8_t(divider >> 24);
}

inline uint32_t GetDivider(const AICfgRecord& r) {
    return uint32_t(r[aicfg::kDivider]) | uint32_t(r[aicfg::kDivider + 1]) << 8 |
           uint32_t(r[aicfg::kDivider + 2]) << 16 | uint32_t(r[aicfg::kDivider + 3]) << 24;
}

// 40 MHz / aggregate rate, truncated; the low 32 bits of the integer quotient.
uint32_t ClockDivider(double aggregateRate);

}  // namespace dq4410
