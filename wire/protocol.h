// The card's protocol, one description for every side: the pipes, the driver
// requests and their input records, the packet kinds of the command and
// output pipes, the front-end register words with their range bits, the
// 18-byte acquisition record, the sample clock, DAC words, the digital-output
// and status packets; the card's facts (AI and AO ranges, channels, clock,
// rates) are card_model.h's, and the names here refer to its record. The
// library builds its packets with these functions; the simulated card (sim/) and the card
// service (service/) read them with the parsers beside the builders, so
// both ends always agree on every byte.
//
// What callers of the library see of it (pipe numbers, packet kinds, DAC
// register selects, driver request codes, AI range codes) is defined in the
// public header dq4410.h; this file takes those values from there and adds
// what only the two ends of the wire need. Header-only, no state; every
// multi-byte field is little-endian and unaligned.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dq4410.h"
#include "wire/card_model.h"

namespace dq4410::wire {

// ---- little-endian fields -------------------------------------------------

constexpr void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
constexpr uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
constexpr void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
constexpr uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// ---- pipes ------------------------------------------------------------------

inline constexpr unsigned kPipeCmd = DQ4410_PIPE_CMD;          // host to card: command packets
inline constexpr unsigned kPipeOut = DQ4410_PIPE_OUT;          // host to card: 512-byte packets
inline constexpr unsigned kPipeSamples = DQ4410_PIPE_SAMPLES;  // card to host: sample words
inline constexpr unsigned kPipeStatus = DQ4410_PIPE_STATUS;    // card to host: status packets
inline constexpr unsigned kPipes = 4;

// ---- driver requests --------------------------------------------------------
// The codes are DQ4410_IOCTL_BULK_READ, _BULK_WRITE, _SET_INTERFACE and
// _RESET of the public header. A bulk request's input record is the 32-bit
// pipe index; set interface takes the low 16 bits of the setting, low byte
// first; reset takes none.

inline constexpr uint32_t kPipeInputLength = 4;
inline constexpr uint32_t kSettingInputLength = 2;

constexpr std::array<uint8_t, kPipeInputLength> PipeInput(uint32_t pipe) {
    std::array<uint8_t, kPipeInputLength> in{};
    put32(in.data(), pipe);
    return in;
}
constexpr std::array<uint8_t, kSettingInputLength> SettingInput(uint32_t setting) {
    std::array<uint8_t, kSettingInputLength> in{};
    put16(in.data(), uint16_t(setting));
    return in;
}

// ---- packet kinds -----------------------------------------------------------

// PIPE_CMD: byte 0 is the kind, and each kind has exactly its length.
inline constexpr uint8_t kCmdRegisterWord = DQ4410_CMD_REGISTER_WORD;
inline constexpr uint8_t kCmdAcqRecord = DQ4410_CMD_ACQ_RECORD;
inline constexpr uint8_t kCmdRunControl = DQ4410_CMD_RUN_CONTROL;
inline constexpr size_t kRegisterWordLength = 3;
inline constexpr size_t kAcqRecordLength = DQ4410_ACQ_RECORD_SIZE;
inline constexpr size_t kRunControlLength = 2;

// The length of a command packet of this kind; 0 for a kind the card does not know.
constexpr size_t CommandLength(uint8_t kind) {
    switch (kind) {
    case kCmdRegisterWord:
        return kRegisterWordLength;
    case kCmdAcqRecord:
        return kAcqRecordLength;
    case kCmdRunControl:
        return kRunControlLength;
    default:
        return 0;
    }
}

// PIPE_OUT: always 512 bytes, the kind in byte 0, its word from byte 1, zeros
// after it. PIPE_STATUS answers with packets of the same size.
inline constexpr uint8_t kOutDacWord = DQ4410_OUT_DAC_WORD;
inline constexpr uint8_t kOutDigital = DQ4410_OUT_DIGITAL;
inline constexpr size_t kPacketSize = DQ4410_PACKET_SIZE;

using Packet512 = std::array<uint8_t, kPacketSize>;

constexpr Packet512 BuildPacket512(uint8_t kind, uint32_t word) {
    Packet512 p{};
    p[0] = kind;
    put32(&p[1], word);
    return p;
}

// ---- register words: the AI front end ----------------------------------------

using RegisterWordPacket = std::array<uint8_t, kRegisterWordLength>;

constexpr RegisterWordPacket BuildRegisterWord(uint16_t word) {
    RegisterWordPacket p{kCmdRegisterWord, 0, 0};
    put16(&p[1], word);
    return p;
}
// The word of a register word packet; false for any other packet.
constexpr bool ParseRegisterWord(const uint8_t* p, size_t length, uint16_t* word) {
    if (length != kRegisterWordLength || p[0] != kCmdRegisterWord) return false;
    *word = get16(&p[1]);
    return true;
}

// The set-up word sent before every front-end word. A word with bit 15 set
// is that set-up word, never a front-end setting.
inline constexpr uint16_t kSetupWord = 0x8020;
inline constexpr uint16_t kSetupWordFlag = 0x8000;

// The front-end word: the range bits of the AI range code (kAIRanges of
// card_model.h), and bit 0 for a differential terminal configuration
// (clear: single-ended). The range field is every bit a range sets.
constexpr uint16_t RangeBitsMask() {
    uint16_t mask = 0;
    for (const AIRange& r : kAIRanges) mask = uint16_t(mask | r.rangeBits);
    return mask;
}
inline constexpr uint16_t kRangeBitsMask = RangeBitsMask();
inline constexpr uint16_t kDifferentialBit = 0x0001;
static_assert((kRangeBitsMask & (kDifferentialBit | kSetupWordFlag)) == 0,
              "the range field has bits of its own");
// Each range has bits of its own, so that the card (and the simulator) can
// tell the range from the word.
constexpr bool RangeBitsAreDistinct() {
    for (unsigned i = 0; i < kAIRangeCount; ++i)
        for (unsigned j = i + 1; j < kAIRangeCount; ++j)
            if (kAIRanges[i].rangeBits == kAIRanges[j].rangeBits) return false;
    return true;
}
static_assert(RangeBitsAreDistinct(), "two AI ranges with the same front-end bits");
inline constexpr unsigned kTerminalSingleEnded = 0, kTerminalDifferential = 1;

// range a code of kAIRanges, terminal 0 or 1 (checked by the caller).
constexpr uint16_t FrontEndWord(unsigned range, unsigned terminal) {
    return uint16_t(kAIRanges[range % kAIRangeCount].rangeBits |
                    (terminal == kTerminalDifferential ? kDifferentialBit : 0));
}
constexpr unsigned RangeOfFrontEndWord(uint16_t word) {
    unsigned range = 0;
    for (const AIRange& r : kAIRanges)
        if ((word & kRangeBitsMask) == r.rangeBits) range = r.code;
    return range;
}
constexpr unsigned TerminalOfFrontEndWord(uint16_t word) {
    return (word & kDifferentialBit) ? kTerminalDifferential : kTerminalSingleEnded;
}

// ---- run control ----------------------------------------------------------------

inline constexpr uint8_t kRunStop = 0, kRunStart = 1;

using RunControlPacket = std::array<uint8_t, kRunControlLength>;

constexpr RunControlPacket BuildRunControl(uint8_t run) { return {kCmdRunControl, run}; }
// The run byte of a run-control packet (kRunStart, kRunStop, or whatever
// else was sent); -1 for any other packet.
constexpr int ParseRunControl(const uint8_t* p, size_t length) {
    if (length != kRunControlLength || p[0] != kCmdRunControl) return -1;
    return p[1];
}

// ---- channels and the sample stream -------------------------------------------------
// PIPE_SAMPLES carries 16-bit sample words, little-endian, the code in the
// low 13 bits, channel by channel in scans of first..last. After every start
// the card first sends kSettlingSamples words while its front end settles
// (the host drops them); the host then reads whole blocks of kBlockScans scans.

inline constexpr unsigned kAIChannelCount = kCard.aiChannels;  // record channels 0..15
inline constexpr unsigned kAOChannelCount = kCard.aoChannels;  // DAC word channels 0..3
inline constexpr uint32_t kSampleCodeMask = 0x1FFF;
inline constexpr uint32_t kSettlingSamples = 512;
inline constexpr uint32_t kBlockScans = 256;

// ---- the acquisition record ----------------------------------------------------
// 18 bytes, sent whole as one command packet whenever the library changes a
// field. Offsets:
namespace acq {
inline constexpr unsigned kOpcode = 0;     // u8  kCmdAcqRecord
inline constexpr unsigned kFirstChan = 1;  // u8
inline constexpr unsigned kLastChan = 2;   // u8
inline constexpr unsigned kMode = 3;       // u8  mode bits, below
inline constexpr unsigned kAlwaysOne = 4;  // u8  1
inline constexpr unsigned kDivider = 5;    // u32 40 MHz / aggregate rate
                                           // bytes 9..15: 0
inline constexpr unsigned kLowRate = 16;   // u8  1 at most 30 000 samples/s in all
                                           // byte 17: 0

// Mode bits of byte 3 (bits 0, 6 and 7 stay 0).
inline constexpr uint8_t kModeExtClockOrTrig = 0x02;  // external clock, or a trigger armed
inline constexpr uint8_t kModeBit2 = 0x04;            // cleared with bit 1, never set
inline constexpr uint8_t kModeLevel = 0x08;           // level trigger (clear: edge)
inline constexpr uint8_t kModePolarity = 0x10;        // rising edge / high level
inline constexpr uint8_t kModeBit5 = 0x20;            // cleared by the trigger calls, never set
inline constexpr uint8_t kModeAfterInit = kModePolarity;
}  // namespace acq

using AcqRecord = std::array<uint8_t, kAcqRecordLength>;

// The sample clock: the card divides 40 MHz by the record's divider, which
// gives the aggregate rate of all channels together.
inline constexpr double kBaseClock = kCard.baseClock;
inline constexpr double kMaxAggregateRate = kCard.maxAggregateRate;  // samples/s, all channels
inline constexpr double kLowRateLimit = 30000.0;     // the low-rate flag's bound (inclusive)
inline constexpr double kMaxDivider = 4294967295.0;  // the divider is 32 bits

// 40 MHz / aggregate rate, truncated toward zero; the low 32 bits of the
// integer quotient (0 for a rate that gives no finite quotient).
inline uint32_t ClockDivider(double aggregateRate) {
    const double q = std::trunc(kBaseClock / aggregateRate);
    if (!std::isfinite(q) || q < 0) return 0;
    return static_cast<uint32_t>(std::fmod(q, 4294967296.0));
}
constexpr uint8_t LowRateFlag(double aggregateRate) { return aggregateRate <= kLowRateLimit ? 1 : 0; }
// The aggregate rate a divider gives; 0 for divider 0 (no clock).
constexpr double RateOfDivider(uint32_t divider) { return divider == 0 ? 0.0 : kBaseClock / divider; }

constexpr uint32_t GetDivider(const AcqRecord& r) { return get32(&r[acq::kDivider]); }
constexpr void PutDivider(AcqRecord& r, uint32_t divider) { put32(&r[acq::kDivider], divider); }
// The clock fields for an aggregate rate: the divider and the low-rate flag.
inline void SetRecordClock(AcqRecord& r, double aggregateRate) {
    PutDivider(r, ClockDivider(aggregateRate));
    r[acq::kLowRate] = LowRateFlag(aggregateRate);
}

// The clock a channel set-up starts with: 20 000 samples/s per channel, at
// most the card's 250 000 in all.
inline constexpr double kDefaultChannelRate = 20000.0;
constexpr double DefaultAggregateRate(unsigned channels) {
    const double x = channels * kDefaultChannelRate;
    return x > kMaxAggregateRate ? kMaxAggregateRate : x;
}

// Every field the record carries; the bytes not named here are 0.
struct AcqFields {
    uint8_t firstChan = 0;
    uint8_t lastChan = 0;
    uint8_t mode = 0;
    uint8_t alwaysOne = 1;
    uint32_t divider = 0;
    uint8_t lowRate = 0;
    friend constexpr bool operator==(const AcqFields&, const AcqFields&) = default;
};

constexpr AcqRecord BuildAcqRecord(const AcqFields& f) {
    AcqRecord r{};
    r[acq::kOpcode] = kCmdAcqRecord;
    r[acq::kFirstChan] = f.firstChan;
    r[acq::kLastChan] = f.lastChan;
    r[acq::kMode] = f.mode;
    r[acq::kAlwaysOne] = f.alwaysOne;
    PutDivider(r, f.divider);
    r[acq::kLowRate] = f.lowRate;
    return r;
}
constexpr AcqFields AcqFieldsOf(const AcqRecord& r) {
    AcqFields f;
    f.firstChan = r[acq::kFirstChan];
    f.lastChan = r[acq::kLastChan];
    f.mode = r[acq::kMode];
    f.alwaysOne = r[acq::kAlwaysOne];
    f.divider = GetDivider(r);
    f.lowRate = r[acq::kLowRate];
    return f;
}
// The record a channel set-up writes: channels first..last (low 8 bits
// each), the mode byte after set-up, the default clock for `channels`.
inline AcqRecord SetupAcqRecord(unsigned first, unsigned last, unsigned channels) {
    AcqFields f;
    f.firstChan = uint8_t(first);
    f.lastChan = uint8_t(last);
    f.mode = acq::kModeAfterInit;
    AcqRecord r = BuildAcqRecord(f);
    SetRecordClock(r, DefaultAggregateRate(channels));
    return r;
}

// The record of an acquisition record packet; false for any other packet.
constexpr bool ParseAcqRecord(const uint8_t* p, size_t length, AcqRecord* record) {
    if (length != kAcqRecordLength || p[0] != kCmdAcqRecord) return false;
    for (size_t i = 0; i < kAcqRecordLength; ++i) (*record)[i] = p[i];
    return true;
}

// ---- DAC words ---------------------------------------------------------------------
// Bytes 1..4 of a DAC word packet: data in bits 0..15, the AO channel in
// bits 16..18, the register select (DQ4410_DAC_SELECT_*) from bit 19 on.

inline constexpr uint32_t kDacSelectData = DQ4410_DAC_SELECT_DATA;         // code in data bits 4..15
inline constexpr uint32_t kDacSelectRange = DQ4410_DAC_SELECT_RANGE;       // range code in bits 0..2
inline constexpr uint32_t kDacSelectPowerUp = DQ4410_DAC_SELECT_POWER_UP;  // once at open
inline constexpr unsigned kDacSelectShift = 19, kDacChannelShift = 16, kDacCodeShift = 4;
inline constexpr uint32_t kDacChannelMask = 0x7, kDacDataMask = 0xFFFF, kDacCodeMask = 0xFFF;
inline constexpr uint32_t kDacRangeMask = 0x7;
inline constexpr uint32_t kDacPowerUpData = 0x001F;

constexpr uint32_t DacWord(uint32_t select, uint32_t channel, uint32_t data) {
    return (select << kDacSelectShift) | ((channel & kDacChannelMask) << kDacChannelShift) |
           (data & kDacDataMask);
}
constexpr uint32_t DacRangeWord(uint32_t channel, uint32_t rangeCode) {
    return DacWord(kDacSelectRange, channel, rangeCode);
}
constexpr uint32_t DacDataWord(uint32_t channel, uint32_t code) {
    return DacWord(kDacSelectData, channel, (code & kDacCodeMask) << kDacCodeShift);
}
constexpr uint32_t DacPowerUpWord() { return DacWord(kDacSelectPowerUp, 0, kDacPowerUpData); }
static_assert(DacPowerUpWord() == DQ4410_DAC_POWER_UP_WORD, "the power-up word of the public header");

struct DacFields {
    uint32_t select, channel, data;
};
constexpr DacFields SplitDacWord(uint32_t word) {
    return {word >> kDacSelectShift, (word >> kDacChannelShift) & kDacChannelMask, word & kDacDataMask};
}
// The 12-bit code of a data word's data, the range code of a range word's.
constexpr uint32_t DacCodeOf(uint32_t data) { return (data >> kDacCodeShift) & kDacCodeMask; }
constexpr uint32_t DacRangeOf(uint32_t data) { return data & kDacRangeMask; }

// The word of a DAC word packet (kind and at least the 5 bytes that hold
// it); false for any other packet.
constexpr bool ParseDacPacket(const uint8_t* p, size_t length, uint32_t* word) {
    if (length < 5 || p[0] != kOutDacWord) return false;
    *word = get32(&p[1]);
    return true;
}

// ---- digital lines ------------------------------------------------------------------
// The digital-output packet carries the 16 output lines in bytes 1..2 (bit i
// = line i); a status packet the 16 input lines in bytes 0..1.

inline constexpr unsigned kDigitalLines = kCard.digitalOutputs;
static_assert(kCard.digitalInputs == kDigitalLines,
              "a status packet's mask is as wide as an output packet's");

constexpr Packet512 BuildDigitalPacket(uint16_t mask) { return BuildPacket512(kOutDigital, mask); }
constexpr bool ParseDigitalPacket(const uint8_t* p, size_t length, uint16_t* mask) {
    if (length < 3 || p[0] != kOutDigital) return false;
    *mask = get16(&p[1]);
    return true;
}
constexpr uint16_t StatusInputMask(const uint8_t* packet) { return get16(packet); }

}  // namespace dq4410::wire
