// Packet building, the raw transfer exports and their failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "platform/platform.h"
#include "transport/transport.h"

using namespace dq4410;
using namespace dq4410::test;

namespace {

// Checks the card's packets at two levels: first the words and 512-byte packets as plain values,
// then what the simulated card logs or reports once they are sent through a handle. The card tests
// open a handle, in places clear the log of what opening sent, make their transfers and compare
// the log text. Faults are set per card and pipe through simctl, so a test that goes on to use the
// pipe lifts them first. A failure shows as 0 with a zero count from raw transfers, as false from
// SendPacket512 and as a device error from the DIO call.
struct DacCase {
    const char* what;
    uint32_t word;
    uint32_t expected;
    std::vector<uint8_t> head;
};

TEST(DacWords, ExamplesAreByteExact) {
    // The expected words show the layout: DacWord's first argument starts at bit 19, the channel
    // at bit 16, the data below. Range on channel 2 with code 4 is 0x80000 + 0x20000 + 4 =
    // 0x000A0004. A data code moves up four bits, so 4095 becomes 0xFFF0. Channel 9 keeps its low
    // two bits and becomes 1.
    const DacCase cases[] = {
        {"range ch2 code 4", DacRangeWord(2, 4), 0x000A0004, {0x01, 0x04, 0x00, 0x0A, 0x00}},
        {"data ch2 code 4095", DacDataWord(2, 4095), 0x0002FFF0, {0x01, 0xF0, 0xFF, 0x02, 0x00}},
        {"power-up", DacPowerUpWord(), 0x0010001F, {0x01, 0x1F, 0x00, 0x10, 0x00}},
        {"data ch0 code 1", DacDataWord(0, 1), 0x00000010, {0x01, 0x10, 0x00, 0x00, 0x00}},
        {"range ch3 code 5", DacRangeWord(3, 5), 0x000B0005, {0x01, 0x05, 0x00, 0x0B, 0x00}},
        // Code limited to 12 bits, channel to 3, data to 16.
        {"data code 0x1FFF", DacDataWord(1, 0x1FFF), 0x0001FFF0, {0x01, 0xF0, 0xFF, 0x01, 0x00}},
        {"channel 9", DacWord(0, 9, 0), 0x00010000, {0x01, 0x00, 0x00, 0x01, 0x00}},
        {"data 0x12345", DacWord(2, 0, 0x12345), 0x00102345, {0x01, 0x45, 0x23, 0x10, 0x00}},
    };
    for (const DacCase& c : cases) {
        EXPECT_EQ(c.word, c.expected) << c.what;
        // Byte 0 carries the kind of packet and bytes 1 to 4 the word, low byte first: 0x000A0004
        // goes out as 04 00 0A 00.
        Packet512 p = BuildPacket512(DQ4410_OUT_DAC_WORD, c.word);
        ASSERT_EQ(p.size(), 512u);
        EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 5), c.head) << c.what;
        // The ASSERT ends the test at the first stray byte instead of reporting up to 507 of them.
        for (size_t i = 5; i < p.size(); ++i) ASSERT_EQ(p[i], 0) << c.what << " byte " << i;
    }
}

TEST(DacWords, DigitalPacketPutsTheMaskAtByteOne) {
    Packet512 p = BuildPacket512(DQ4410_OUT_DIGITAL, 0xA55A);
    EXPECT_EQ(p[0], 0x03);
    EXPECT_EQ(p[1], 0x5A);
    EXPECT_EQ(p[2], 0xA5);
    EXPECT_EQ(p[3], 0x00);
}

using Transport = CardTest;

TEST_F(Transport, PacketsReachTheCardByteExact) {
    HANDLE h = open(0);
    // Opening the card has already logged a power-up packet; without this clear it would head the
    // list and the comparison below would fail.
    sim->simctl("clear", "0");
    ASSERT_TRUE(SendPacket512(h, DQ4410_OUT_DAC_WORD, DacRangeWord(2, 4)));
    ASSERT_TRUE(SendPacket512(h, DQ4410_OUT_DAC_WORD, DacDataWord(2, 4095)));
    const uint8_t cmd[3] = {0x01, 0x20, 0x80};
    ASSERT_TRUE(SendCommand(h, cmd, sizeof cmd));
    const std::vector<std::string> expected = {
        packetLine(1, {0x01, 0x04, 0x00, 0x0A, 0x00}, 512),
        packetLine(1, {0x01, 0xF0, 0xFF, 0x02, 0x00}, 512),
        "0 012080",  // command packets go with exactly their length
    };
    EXPECT_EQ(sim->packets(0), expected);
}

// Runs of writes (platform::writePackets): test_transport_runs.cpp, on every
// backend that reaches the card directly.

TEST_F(Transport, RawRoundTripThroughTheExports) {
    // Calls go through the pointers looked up by ordinal, so a wrong ordinal table shows up here
    // even when the functions themselves work.
    auto write = reinterpret_cast<decltype(&BulkWrite)>(DQ4410_GetProcByOrdinal(18));
    auto read = reinterpret_cast<decltype(&BulkRead)>(DQ4410_GetProcByOrdinal(3));
    ASSERT_NE(write, nullptr);
    ASSERT_NE(read, nullptr);
    HANDLE h = open(1);
    sim->simctl("clear", "1");

    uint8_t cmd[5] = {0x7E, 0x00, 0xFF, 0x10, 0x01};
    // Preset to a value no transfer here can give, so a call that leaves the count untouched is
    // noticed.
    unsigned moved = 12345;
    EXPECT_EQ(write(h, DQ4410_PIPE_CMD, cmd, sizeof cmd, &moved), 1);
    EXPECT_EQ(moved, sizeof cmd);

    std::vector<uint8_t> out(512, 0);
    out[0] = 0x7F;
    // A mark in the very last byte shows that the packet arrives whole: zero padding alone would
    // look the same at the end.
    out[511] = 0xAB;
    moved = 0;
    EXPECT_EQ(write(h, DQ4410_PIPE_OUT, out.data(), 512, &moved), 1);
    EXPECT_EQ(moved, 512u);

    std::vector<uint8_t> status(512, 0xCC);
    moved = 0;
    EXPECT_EQ(read(h, DQ4410_PIPE_STATUS, status.data(), 512, &moved), 1);
    EXPECT_EQ(moved, 512u);

    // packetLine pads 0x7F with zeros to 511 bytes; the mark 0xAB follows as the last two hex
    // digits.
    std::string last = packetLine(1, {0x7F}, 511) + "ab";
    EXPECT_EQ(sim->packets(1), (std::vector<std::string>{"0 7e00ff1001", last}));
    // Nothing else reached card 0.
    EXPECT_EQ(sim->packets(0), std::vector<std::string>{});
}

TEST_F(Transport, SetInterfaceSendsTheLow16BitsAndResetReachesTheCard) {
    HANDLE h = open(0);
    // 0x12345678 cut to 16 bits is 0x5678, which the card state gives in decimal, 22136.
    EXPECT_EQ(SetInterface(h, 0x12345678), 1);
    EXPECT_EQ(sim->stateValue(0, "interface"), std::to_string(0x5678));
    EXPECT_EQ(USB_Reset(h), 1);
    EXPECT_EQ(USB_Reset(h), 1);
    EXPECT_EQ(sim->stateValue(0, "resets"), "2");
}

// One transfer that must fail, either through a fault set on faultPipe or because the pipe has the
// wrong direction or does not exist.
struct FailCase {
    const char* what;
    const char* faultPipe;  // null: no fault
    bool write;
    unsigned pipe;
};

TEST_F(Transport, FailedTransferAnswersZero) {
    const FailCase cases[] = {
        {"fail on pipe 0", "0", true, 0},
        {"fail on pipe 1", "1", true, 1},
        {"fail on pipe 3", "3", false, 3},
        {"fail on pipe 2", "2", false, 2},
        {"write to in pipe 2", nullptr, true, 2},
        {"write to in pipe 3", nullptr, true, 3},
        {"read from out pipe 0", nullptr, false, 0},
        {"read from out pipe 1", nullptr, false, 1},
        {"no pipe 4", nullptr, true, 4},
        {"no pipe 4 read", nullptr, false, 4},
    };
    HANDLE h = open(0);
    std::vector<uint8_t> buf(512, 0);
    buf[0] = 0x7E;
    for (const FailCase& c : cases) {
        // The fault lasts for this case alone; it is lifted at the end of the loop body so that
        // the last write on pipe 0 can succeed.
        if (c.faultPipe) sim->simctl("fault", "0", c.faultPipe, "fail");
        unsigned moved = 777;
        int32_t r = c.write ? BulkWrite(h, c.pipe, buf.data(), 512, &moved)
                            : BulkRead(h, c.pipe, buf.data(), 512, &moved);
        EXPECT_EQ(r, 0) << c.what;
        EXPECT_EQ(moved, 0u) << c.what;
        if (c.faultPipe) sim->simctl("fault", "0", c.faultPipe, "none");
    }
    // Failed writes never reached the card: only the power-up packet is there.
    EXPECT_EQ(sim->packets(0).size(), 1u);
    // And the handle still works.
    unsigned moved = 0;
    EXPECT_EQ(BulkWrite(h, 0, buf.data(), 3, &moved), 1);
}

TEST_F(Transport, BadHandlesAnswerZero) {
    HANDLE h = open(0);
    ASSERT_EQ(DQ4410_DeviceClose(h), 0);
    uint8_t buf[512] = {0x7E};
    // A handle already closed, the two empty values and a number that no open call here returned.
    const HANDLE bad[] = {h, DQ4410_INVALID_HANDLE, nullptr, reinterpret_cast<HANDLE>(intptr_t(4242))};
    for (HANDLE b : bad) {
        unsigned moved = 5;
        EXPECT_EQ(BulkWrite(b, 0, buf, 3, &moved), 0);
        EXPECT_EQ(moved, 0u);
        EXPECT_EQ(BulkRead(b, 3, buf, 512, &moved), 0);
        EXPECT_EQ(SetInterface(b, 1), 0);
        // GetCapturedStderr also ends the capture, so each handle needs its own; capturing just
        // around USB_Reset keeps other output out of the exact comparison.
        testing::internal::CaptureStderr();
        EXPECT_EQ(USB_Reset(b), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Reset USB Port failed\n");
    }
}

TEST_F(Transport, BulkReadSamplesFailsWithTheTransfer) {
    HANDLE h = open(0);
    sim->simctl("fault", "0", "2", "fail");
    uint16_t samples[8];
    unsigned got = 99;
    EXPECT_EQ(BulkReadSamples(h, samples, 8, &got), 0);
    EXPECT_EQ(got, 0u);
    // The count pointer may be null, also on the failure path.
    EXPECT_EQ(BulkReadSamples(h, samples, 8, nullptr), 0);
}

TEST_F(Transport, FailedTransferInsideAnOperationIsDeviceError) {
    HANDLE h = open(0);
    sim->simctl("fault", "0", "1", "fail");
    EXPECT_FALSE(SendPacket512(h, DQ4410_OUT_DIGITAL, 1));
    const unsigned char lines[16] = {1};
    EXPECT_EQ(DQ4410_DIO_Write(h, 1, lines, 16), DQ4410_ERR_DEVICE);
    sim->simctl("fault", "0", "1", "none");
    // Same handle, no reopening: a refused packet must not leave the handle unusable.
    EXPECT_EQ(DQ4410_DIO_Write(h, 1, lines, 16), 0);
}

}  // namespace
