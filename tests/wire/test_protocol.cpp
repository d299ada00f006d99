// The card's protocol module (wire/protocol.h): every builder pinned to the
// exact bytes the card takes, and every parser taking back what its builder
// made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/protocol.h"

namespace dq4410::wire {
namespace {

// Copies the first n bytes into a vector, so that packets of different array types can be compared
// with a plain byte list and a mismatch prints both sides. Nothing checks n, so it must not exceed
// the packet's size.
template <typename Bytes>
std::vector<uint8_t> head(const Bytes& bytes, size_t n) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
}

// Complements head(): a test pins the leading bytes with one and the padding with the other. A
// start at or past the end gives true, because no byte is left to look at.
template <typename Bytes>
bool zerosFrom(const Bytes& bytes, size_t from) {
    for (size_t i = from; i < bytes.size(); ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// The numbers are written out because they are positions in a list: inserting a pipe would shift
// the later ones. kPipes is the count, hence one more than the last index.
TEST(ProtocolPipes, AreTheCardsPipeListInOrder) {
    EXPECT_EQ(kPipeCmd, 0u);
    EXPECT_EQ(kPipeOut, 1u);
    EXPECT_EQ(kPipeSamples, 2u);
    EXPECT_EQ(kPipeStatus, 3u);
    EXPECT_EQ(kPipes, 4u);
}

TEST(ProtocolRequests, CodesAndInputRecordsAreByteExact) {
    EXPECT_EQ(uint32_t(DQ4410_IOCTL_BULK_READ), 0x22204Eu);
    EXPECT_EQ(uint32_t(DQ4410_IOCTL_BULK_WRITE), 0x222051u);
    EXPECT_EQ(uint32_t(DQ4410_IOCTL_SET_INTERFACE), 0x222040u);
    EXPECT_EQ(uint32_t(DQ4410_IOCTL_RESET), 0x222031u);
    // Four different byte values make the byte order visible: the lowest byte goes first.
    // Comparing the whole array also pins the record's length at four bytes.
    const auto pipe = PipeInput(0x04030201u);
    EXPECT_EQ(head(pipe, pipe.size()), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(head(PipeInput(kPipeStatus), 4), (std::vector<uint8_t>{0x03, 0x00, 0x00, 0x00}));
    // The low 16 bits of the setting, low byte first.
    const auto setting = SettingInput(0x00012345u);
    // The 1 in bit 16 of 0x00012345 is dropped, which leaves 0x2345 as 45 23. The record is two
    // bytes long, not four.
    EXPECT_EQ(head(setting, setting.size()), (std::vector<uint8_t>{0x45, 0x23}));
}

struct CommandCase {
    const char* what;
    std::vector<uint8_t> built;
    std::vector<uint8_t> expected;
};

TEST(ProtocolCommands, RegisterWordsAndRunControlAreByteExact) {
    // Register words and run controls are packets of different lengths, so both become vectors to
    // fit one table.
    auto bytes = [](const auto& p) { return std::vector<uint8_t>(p.begin(), p.end()); };
    const CommandCase cases[] = {
        {"set-up word", bytes(BuildRegisterWord(kSetupWord)), {0x01, 0x20, 0x80}},
        {"range 2 differential", bytes(BuildRegisterWord(FrontEndWord(2, 1))), {0x01, 0x01, 0x10}},
        {"range 0 single-ended", bytes(BuildRegisterWord(FrontEndWord(0, 0))), {0x01, 0x00, 0x08}},
        {"start", bytes(BuildRunControl(kRunStart)), {0x03, 0x01}},
        {"stop", bytes(BuildRunControl(kRunStop)), {0x03, 0x00}},
    };
    for (const CommandCase& c : cases) {
        EXPECT_EQ(c.built, c.expected) << c.what;
        // The length is derived from the first byte alone: 3 for kind 0x01 and 2 for kind 0x03. It
        // has to agree with what the builder really made.
        EXPECT_EQ(CommandLength(c.built[0]), c.built.size()) << c.what;
    }
    EXPECT_EQ(CommandLength(0x02), 18u);
    // Length 0 is the answer for a kind that is no command, so a caller must test for it before
    // using the length.
    for (uint8_t kind : {0x00, 0x04, 0x80, 0xFF}) EXPECT_EQ(CommandLength(kind), 0u) << int(kind);
}

// The range sits in bits 11 and 12 and the terminal in bit 0. The bits do not count up with the
// range code: code 0 is 0x0800 and code 1 is 0x0000, so a word of zero is a valid front-end word
// (range 1, single-ended).
TEST(ProtocolCommands, FrontEndWordsCarryTheRangeBitsAndTheTerminalBit) {
    struct Row {
        unsigned range, terminal;
        uint16_t word;
    };
    const Row rows[] = {
        {0, 0, 0x0800}, {0, 1, 0x0801}, {1, 0, 0x0000}, {1, 1, 0x0001},
        {2, 0, 0x1000}, {2, 1, 0x1001}, {3, 0, 0x1800}, {3, 1, 0x1801},
    };
    for (const Row& r : rows) {
        const uint16_t w = FrontEndWord(r.range, r.terminal);
        EXPECT_EQ(w, r.word) << "range " << r.range << " terminal " << r.terminal;
        EXPECT_EQ(RangeOfFrontEndWord(w), r.range) << std::hex << w;
        EXPECT_EQ(TerminalOfFrontEndWord(w), r.terminal) << std::hex << w;
        // Both words travel in the same register packet, so this flag is what tells them apart. It
        // must be clear for each range and terminal here and set in kSetupWord.
        EXPECT_EQ(w & kSetupWordFlag, 0) << "a front-end word is never taken for the set-up word";
        uint16_t parsed = 0;
        const RegisterWordPacket p = BuildRegisterWord(w);
        ASSERT_TRUE(ParseRegisterWord(p.data(), p.size(), &parsed));
        EXPECT_EQ(parsed, w);
    }
    EXPECT_NE(kSetupWord & kSetupWordFlag, 0);
}

TEST(ProtocolCommands, ParsersRefuseOtherPackets) {
    const uint8_t runStart[] = {0x03, 0x01}, runOdd[] = {0x03, 0x07}, threeBytes[] = {0x03, 0x01, 0x00};
    EXPECT_EQ(ParseRunControl(runStart, sizeof runStart), 1);
    // The parser hands back the second byte as it stands, even 7, and keeps -1 for a wrong length
    // or kind. Whether the value means start or stop is left to the caller.
    EXPECT_EQ(ParseRunControl(runOdd, sizeof runOdd), 7);
    EXPECT_EQ(ParseRunControl(threeBytes, sizeof threeBytes), -1);
    const uint8_t notRun[] = {0x01, 0x01};
    EXPECT_EQ(ParseRunControl(notRun, sizeof notRun), -1);
    uint16_t word = 0xBEEF;
    const uint8_t shortWord[] = {0x01, 0x20}, wrongKind[] = {0x02, 0x20, 0x80};
    EXPECT_FALSE(ParseRegisterWord(shortWord, sizeof shortWord, &word));
    EXPECT_FALSE(ParseRegisterWord(wrongKind, sizeof wrongKind, &word));
    EXPECT_EQ(word, 0xBEEF) << "a refused packet leaves the output alone";
    AcqRecord record{};
    const AcqRecord built = BuildAcqRecord(AcqFields{});
    // One byte short of the 18 of a full record.
    EXPECT_FALSE(ParseAcqRecord(built.data(), 17, &record));
    AcqRecord wrong = built;
    wrong[0] = 0x01;
    EXPECT_FALSE(ParseAcqRecord(wrong.data(), wrong.size(), &record));
    // The same record is accepted whole, which shows that the two refusals came from the length
    // and the opcode alone.
    EXPECT_TRUE(ParseAcqRecord(built.data(), built.size(), &record));
}

// The record a set-up writes, for every channel count: the default clock.
TEST(ProtocolRecord, SetupRecordCarriesTheDefaultClockByteExact) {
    // The default aggregate rate is 20000 per channel, held at 250000, and the divider is 40000000
    // over it, cut to an integer. Three channels: 60000 gives 666. Twelve: 240000 gives 166.
    // Thirteen would be 260000, so 250000 applies and the divider stays 160 from there on.
    struct Row {
        unsigned channels;
        uint32_t divider;
        uint8_t lowRate;
    };
    const Row rows[] = {
        {1, 2000, 1}, {2, 1000, 0}, {3, 666, 0},  {4, 500, 0},  {5, 400, 0},  {6, 333, 0},
        {7, 285, 0},  {8, 250, 0},  {9, 222, 0},  {10, 200, 0}, {11, 181, 0}, {12, 166, 0},
        {13, 160, 0}, {14, 160, 0}, {15, 160, 0}, {16, 160, 0},
    };
    for (const Row& r : rows) {
        // The channels end at 15, so the first one moves with the count: 15 for one channel, 0 for
        // sixteen. This keeps bytes 1 and 2 distinguishable in all rows but the first.
        const unsigned first = 16 - r.channels, last = 15;
        const AcqRecord rec = SetupAcqRecord(first, last, r.channels);
        std::vector<uint8_t> expected(18, 0);
        expected[0] = 0x02;
        expected[1] = uint8_t(first);
        expected[2] = uint8_t(last);
        expected[3] = 0x10;
        expected[4] = 0x01;
        expected[5] = uint8_t(r.divider);
        expected[6] = uint8_t(r.divider >> 8);
        expected[7] = uint8_t(r.divider >> 16);
        expected[8] = uint8_t(r.divider >> 24);
        expected[16] = r.lowRate;
        EXPECT_EQ(head(rec, rec.size()), expected) << r.channels << " channels";
    }
    // One channel, channel 15: 02 0f 0f 10 01, divider 2000 (d0 07), flag 1.
    const AcqRecord one = SetupAcqRecord(15, 15, 1);
    EXPECT_EQ(head(one, 9), (std::vector<uint8_t>{0x02, 0x0F, 0x0F, 0x10, 0x01, 0xD0, 0x07, 0x00, 0x00}));
    EXPECT_EQ(one[16], 1);
}

TEST(ProtocolRecord, ClockFieldsFollowTheAggregateRate) {
    struct Row {
        double aggregate;
        uint32_t divider;
        uint8_t lowRate;
    };
    // The low-rate flag is set up to and including 30000. The rows 30000 and 30001 share divider
    // 1333 but differ in the flag, so it must come from the rate and cannot be worked out from the
    // divider.
    const Row rows[] = {
        {10000, 4000, 1},
        {40000, 1000, 0},
        {30000, 1333, 1},
        {30001, 1333, 0},
        {250000, 160, 0},
        {21, 1904761, 1},
        {1, 40000000, 1},
        {16 * 15000.0, 166, 0},  // 166.67 is cut toward zero
        // Slower than 32 bits can count: the low 32 bits of 8 000 000 000.
        {0.005, uint32_t(8000000000ull - 4294967296ull), 1},
    };
    for (const Row& r : rows) {
        AcqRecord rec = BuildAcqRecord(AcqFields{});
        SetRecordClock(rec, r.aggregate);
        EXPECT_EQ(GetDivider(rec), r.divider) << r.aggregate;
        EXPECT_EQ(rec[acq::kLowRate], r.lowRate) << r.aggregate;
        EXPECT_EQ(ClockDivider(r.aggregate), r.divider) << r.aggregate;
    }
    // Zero, negative and NaN rates give divider 0 instead of being divided or converted.
    // RateOfDivider reads 0 back as no clock.
    EXPECT_EQ(ClockDivider(0.0), 0u);
    EXPECT_EQ(ClockDivider(-5.0), 0u);
    EXPECT_EQ(ClockDivider(std::nan("")), 0u);
    EXPECT_EQ(RateOfDivider(160), 250000.0);
    EXPECT_EQ(RateOfDivider(0), 0.0) << "divider 0: no clock";
    EXPECT_EQ(DefaultAggregateRate(1), 20000.0);
    EXPECT_EQ(DefaultAggregateRate(16), 250000.0);
}

// The mode byte's bits, as the trigger and timing calls combine them.
TEST(ProtocolRecord, ModeBitsAreTheDocumentedOnes) {
    using namespace acq;
    EXPECT_EQ(kModeExtClockOrTrig, 0x02);
    EXPECT_EQ(kModeBit2, 0x04);
    EXPECT_EQ(kModeLevel, 0x08);
    EXPECT_EQ(kModePolarity, 0x10);
    EXPECT_EQ(kModeBit5, 0x20);
    // The same bit as kModePolarity, so a set-up record already has the polarity bit on and a
    // trigger call must clear it before choosing its own.
    EXPECT_EQ(kModeAfterInit, 0x10);
    // After set-up: a high-level trigger gives 0x1A, a disarm then 0x18.
    uint8_t m = uint8_t(((kModeAfterInit | kModeLevel | kModeExtClockOrTrig) &
                         ~(kModePolarity | kModeBit5)) |
                        kModePolarity);
    // Step by step: 0x10, 0x08 and 0x02 combine to 0x1A, clearing 0x30 leaves 0x0A, and the
    // polarity bit brings back 0x1A. The disarm then clears 0x06, which leaves level and polarity,
    // 0x18.
    EXPECT_EQ(m, 0x1A);
    m = uint8_t(m & ~(kModeExtClockOrTrig | kModeBit2));
    EXPECT_EQ(m, 0x18);
}

// Building and parsing carry the fields without judging them: the last case has its first channel
// above its last and still comes back unchanged. Range checks have to happen elsewhere.
TEST(ProtocolRecord, ParsingGivesBackEveryFieldBuilt) {
    const AcqFields cases[] = {
        {},
        {0, 15, 0x10, 1, 160, 0},
        {3, 7, 0x1A, 1, 1904761, 1},
        {15, 15, 0x02, 1, 0xFFFFFFFFu, 1},
        {255, 0, 0xFF, 0, 0x01020304u, 0xFF},
    };
    for (const AcqFields& f : cases) {
        const AcqRecord built = BuildAcqRecord(f);
        EXPECT_EQ(built[acq::kOpcode], kCmdAcqRecord);
        // Bytes 9..15 and 17 are always 0.
        for (unsigned i : {9u, 10u, 11u, 12u, 13u, 14u, 15u, 17u}) EXPECT_EQ(built[i], 0) << "byte " << i;
        AcqRecord parsed{};
        ASSERT_TRUE(ParseAcqRecord(built.data(), built.size(), &parsed));
        EXPECT_EQ(parsed, built);
        EXPECT_TRUE(AcqFieldsOf(parsed) == f) << "divider " << f.divider;
    }
    const AcqFields f{2, 9, 0x12, 1, 0xA1B2C3D4u, 1};
    const AcqRecord r = BuildAcqRecord(f);
    EXPECT_EQ(head(r, 9), (std::vector<uint8_t>{0x02, 0x02, 0x09, 0x12, 0x01, 0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(r[16], 1);
}

struct DacCase {
    const char* what;
    uint32_t word, expected;
    std::vector<uint8_t> packetHead;
};

// A DAC word holds data in bits 0 to 15, the channel in bits 16 to 18 and the select from bit 19
// up. Range code 4 on channel 2 is 0x80000 + 0x20000 + 4 = 0x000A0004. Oversized fields are cut so
// they cannot spill into their neighbours: channel 9 becomes 1. In the packet the word follows the
// kind byte, low byte first.
TEST(ProtocolDac, WordsAndPacketsAreByteExact) {
    const DacCase cases[] = {
        {"power-up", DacPowerUpWord(), 0x0010001F, {0x01, 0x1F, 0x00, 0x10, 0x00}},
        {"range ch2 code 4", DacRangeWord(2, 4), 0x000A0004, {0x01, 0x04, 0x00, 0x0A, 0x00}},
        {"data ch2 code 4095", DacDataWord(2, 4095), 0x0002FFF0, {0x01, 0xF0, 0xFF, 0x02, 0x00}},
        {"data code limited to 12 bits",
         DacDataWord(1, 0x1FFF),
         0x0001FFF0,
         {0x01, 0xF0, 0xFF, 0x01, 0x00}},
        {"channel limited to 3 bits", DacWord(0, 9, 0), 0x00010000, {0x01, 0x00, 0x00, 0x01, 0x00}},
        {"data limited to 16 bits", DacWord(2, 0, 0x12345), 0x00102345, {0x01, 0x45, 0x23, 0x10, 0x00}},
    };
    for (const DacCase& c : cases) {
        EXPECT_EQ(c.word, c.expected) << c.what;
        const Packet512 p = BuildPacket512(kOutDacWord, c.word);
        EXPECT_EQ(p.size(), 512u);
        EXPECT_EQ(head(p, 5), c.packetHead) << c.what;
        EXPECT_TRUE(zerosFrom(p, 5)) << c.what;
        uint32_t parsed = 0;
        ASSERT_TRUE(ParseDacPacket(p.data(), p.size(), &parsed)) << c.what;
        EXPECT_EQ(parsed, c.word) << c.what;
    }
    uint32_t word = 7;
    const Packet512 digital = BuildDigitalPacket(0x0102);
    EXPECT_FALSE(ParseDacPacket(digital.data(), digital.size(), &word));
    // Four bytes end before the word's top byte, which is at index 4.
    EXPECT_FALSE(ParseDacPacket(BuildPacket512(kOutDacWord, 1).data(), 4, &word));
    EXPECT_EQ(word, 7u);
}

// A data word carries its 12-bit code shifted up by four, so 2702 (0xA8E) travels as 0xA8E0, while
// a range code sits unshifted in the low bits. The select therefore decides which of DacCodeOf and
// DacRangeOf applies.
TEST(ProtocolDac, SplittingGivesBackSelectChannelAndCode) {
    for (uint32_t channel = 0; channel < kAOChannelCount; ++channel) {
        for (uint32_t code : {0u, 1u, 2047u, 2702u, 4095u}) {
            const DacFields d = SplitDacWord(DacDataWord(channel, code));
            EXPECT_EQ(d.select, kDacSelectData);
            EXPECT_EQ(d.channel, channel);
            EXPECT_EQ(DacCodeOf(d.data), code);
            EXPECT_EQ(d.data & 0xF, 0u) << "bits 0..3 of a data word stay 0";
        }
        for (uint32_t range = 0; range < kAORangeCount; ++range) {
            const DacFields d = SplitDacWord(DacRangeWord(channel, range));
            EXPECT_EQ(d.select, kDacSelectRange);
            EXPECT_EQ(d.channel, channel);
            EXPECT_EQ(DacRangeOf(d.data), range);
        }
    }
    const DacFields up = SplitDacWord(DQ4410_DAC_POWER_UP_WORD);
    EXPECT_EQ(up.select, kDacSelectPowerUp);
    EXPECT_EQ(up.channel, 0u);
    EXPECT_EQ(up.data, 0x001Fu);
}

TEST(ProtocolDigital, OutputAndStatusMasksAreByteExact) {
    const Packet512 p = BuildDigitalPacket(0x000F);
    EXPECT_EQ(head(p, 3), (std::vector<uint8_t>{0x03, 0x0F, 0x00}));
    EXPECT_TRUE(zerosFrom(p, 3));
    for (uint16_t mask : {0x0000, 0x000F, 0xA55A, 0xFFFF}) {
        uint16_t parsed = 0;
        const Packet512 q = BuildDigitalPacket(mask);
        ASSERT_TRUE(ParseDigitalPacket(q.data(), q.size(), &parsed));
        EXPECT_EQ(parsed, mask);
    }
    uint16_t mask = 5;
    // A full-size packet with a mask-like value, refused only because its kind byte is that of a
    // DAC word.
    const Packet512 dac = BuildPacket512(kOutDacWord, 0xFFFF);
    EXPECT_FALSE(ParseDigitalPacket(dac.data(), dac.size(), &mask));
    EXPECT_EQ(mask, 5);
    // Unlike the output packet, a status block has no kind byte: the mask starts at byte 0, low
    // byte first. The 0xFF behind it must not reach the result.
    Packet512 status{};
    status[0] = 0x34;
    status[1] = 0x12;
    status[2] = 0xFF;
    EXPECT_EQ(StatusInputMask(status.data()), 0x1234);
}

// The range code is the index into the table, so the order of the rows is part of the protocol.
TEST(ProtocolAoRanges, SpanTheCodesOfEachRangeCode) {
    const AORangeLimits expected[] = {{0, 5}, {0, 10}, {0, 10.8}, {-5, 5}, {-10, 10}, {-10.8, 10.8}};
    ASSERT_EQ(kAORanges.size(), 6u);
    for (unsigned r = 0; r < kAORangeCount; ++r) {
        EXPECT_EQ(kAORanges[r].lower, expected[r].lower) << "range " << r;
        EXPECT_EQ(kAORanges[r].upper, expected[r].upper) << "range " << r;
    }
    EXPECT_EQ(kAOCodeMax, 4095u);
}

TEST(ProtocolStream, SettlingAndBlocks) {
    EXPECT_EQ(kSettlingSamples, 512u);
    EXPECT_EQ(kBlockScans, 256u);
    // Thirteen bits, 0 to 8191, for an input sample, against the 12-bit codes of the analog
    // outputs.
    EXPECT_EQ(kSampleCodeMask, 0x1FFFu);
    EXPECT_EQ(kAIChannelCount, 16u);
}

}  // namespace
}  // namespace dq4410::wire
