// Digital I/O on every card backend: the output masks the card receives,
// the input lines it reports, the check orders and failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "ao_test_util.h"

using namespace dq4410::test;

namespace {

// These tests drive the digital output and input calls through an open card handle and check each
// result from the far side. Writes are compared with the packets logged for the card and with the
// simulator's "do" value; reads are compared with a "di" value set beforehand through simctl. The
// packet log keeps growing until it is cleared, so a test that counts packets must call clearLog()
// just before the calls it measures. Tests that make pipes fail or stall sit in a suite of their
// own, so that they can be given a different choice of backends.
class DIO : public CardFixture {
protected:
    // The DO packets received since the log was last cleared.
    std::vector<Packet> doPackets() {
        std::vector<Packet> out;
        // Other packet kinds are skipped by their first byte, so a count of one means one DO
        // packet, whatever else was sent.
        for (Packet& p : outPackets())
            if (!p.bytes.empty() && p.bytes[0] == 0x03) out.push_back(std::move(p));
        return out;
    }
};

// Transfers that the card fails or holds.
class DIOFaults : public DIO {};

// The size of lines is passed as the count; bit i of mask is the level expected on line i.
struct WriteCase {
    const char* what;
    std::vector<uint8_t> lines;
    uint16_t mask;
};

TEST_P(DIO, WritesSendTheMaskOfTheGivenLines) {
    std::vector<uint8_t> first4(16, 0);
    first4[0] = first4[1] = first4[2] = first4[3] = 1;
    std::vector<uint8_t> twenty(20, 1);
    for (int i = 1; i < 16; ++i) twenty[i] = 0;  // line 0 high, 16..19 high but ignored
    std::vector<uint8_t> odd(16, 0);
    odd[1] = 0xFF;
    odd[3] = 2;
    odd[15] = 0x80;
    const WriteCase cases[] = {
        {"16 zeros", std::vector<uint8_t>(16, 0), 0x0000},
        {"lines 0..3 of 16", first4, 0x000F},
        {"count 4, all high: 4..15 go low", std::vector<uint8_t>(4, 1), 0x000F},
        {"count 20: 16..19 ignored", twenty, 0x0001},
        {"any non-zero is high", odd, 0x800A},
        {"all 16 high", std::vector<uint8_t>(16, 1), 0xFFFF},
        {"count 1", std::vector<uint8_t>(1, 1), 0x0001},
    };
    // Start from all high so that lines left out visibly go low.
    const std::vector<uint8_t> high(16, 1);
    for (const WriteCase& c : cases) {
        ASSERT_EQ(DQ4410_DIO_Write(h, 1, high.data(), 16), 0);
        // Drops the packet of the all-high write; otherwise two DO packets would be found below.
        clearLog();
        ASSERT_EQ(DQ4410_DIO_Write(h, 1, c.lines.data(), unsigned(c.lines.size())), 0) << c.what;
        const auto p = doPackets();
        ASSERT_EQ(p.size(), 1u) << c.what;
        ASSERT_EQ(p[0].bytes.size(), 512u);
        // The mask travels low byte first: 0x800A is 0x0A in byte 1 and 0x80 in byte 2.
        EXPECT_EQ(p[0].bytes[1] | p[0].bytes[2] << 8, c.mask) << c.what;
        EXPECT_TRUE(p[0].zeroFrom(3)) << c.what;
        EXPECT_EQ(std::stoul(sim->stateValue(0, "do")), c.mask) << c.what;
    }
}

TEST_P(DIO, ReadsReportTheInputLines) {
    sim->simctl("set", "0", "di=0xFFFF");
    // 0x55 is neither level, so an entry the call leaves alone shows up.
    std::vector<uint8_t> lines(20, 0x55);
    ASSERT_EQ(DQ4410_DIO_Read(h, 0, lines.data(), 20), 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[i], i < 16 ? 1 : 0) << i;

    sim->simctl("set", "0", "di=0xA5C3");
    std::vector<uint8_t> one(4, 0x55);
    ASSERT_EQ(DQ4410_DIO_Read(h, 0, one.data(), 1), 0);
    EXPECT_EQ(one[0], 1);
    EXPECT_EQ(one[1], 0x55);  // only line 0 was asked for
    std::vector<uint8_t> all(16, 0x55);
    ASSERT_EQ(DQ4410_DIO_Read(h, 0, all.data(), 16), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(all[i], (0xA5C3 >> i) & 1) << i;

    sim->simctl("set", "0", "di=0");
    ASSERT_EQ(DQ4410_DIO_Read(h, 0, all.data(), 16), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(all[i], 0) << i;

    for (unsigned mask : {0x0000u, 0xA5C3u, 0xFFFFu, 0x0001u}) {
        // The mask goes over in decimal, 0xA5C3 as 42435. Checking the exit code keeps a refused
        // setting from passing for a wrong read.
        ASSERT_EQ(sim->simctlResult("set", "0", "di=" + std::to_string(mask)).exitCode, 0);
        std::vector<unsigned char> lines(16, 9);
        ASSERT_EQ(DQ4410_DIO_Read(h, 0, lines.data(), 16), 0);
        for (unsigned i = 0; i < 16; ++i)
            EXPECT_EQ(lines[i], (mask >> i) & 1u) << "mask " << mask << " line " << i;
    }
}

TEST_P(DIO, InputsFollowOutputsInLoopback) {
    ASSERT_EQ(sim->simctlResult("set", "0", "di=loopback").exitCode, 0);
    const uint16_t patterns[] = {0x0000, 0x8001, 0x1234, 0xFFFF};
    for (uint16_t m : patterns) {
        std::vector<uint8_t> out(16), in(16, 0x55);
        for (int i = 0; i < 16; ++i) out[i] = (m >> i) & 1;
        ASSERT_EQ(DQ4410_DIO_Write(h, 1, out.data(), 16), 0);
        ASSERT_EQ(DQ4410_DIO_Read(h, 0, in.data(), 16), 0);
        EXPECT_EQ(in, out) << std::hex << m;
        // While looped back, "di" reports the current mask as a number, not the word that was set.
        EXPECT_EQ(std::stoul(sim->stateValue(0, "di")), m);
    }
    // A set mask ends the loopback.
    sim->simctl("set", "0", "di=0x0002");
    std::vector<uint8_t> in(2, 0);
    ASSERT_EQ(DQ4410_DIO_Read(h, 0, in.data(), 2), 0);
    EXPECT_EQ(in, (std::vector<uint8_t>{0, 1}));
}

// The simulator's own checks of its keys: no card backend involved.
using DIOSimulator = SimFixture;

// 0x10000 is the first value too large for 16 lines.
TEST_F(DIOSimulator, TheSimulatorRefusesBadInputMasks) {
    for (const char* bad : {"di=0x10000", "di=-1", "di=abc", "di="}) {
        EXPECT_EQ(sim->simctlResult("set", "0", bad).exitCode, 2) << bad;
    }
    // Decimal is accepted as well as hex, and the value is reported back in decimal.
    EXPECT_EQ(sim->simctlResult("set", "0", "di=4660").exitCode, 0);
    EXPECT_EQ(sim->stateValue(0, "di"), "4660");
}

// got holds the result of a call already made when the table was built.
struct CallCase {
    const char* what;
    int expected;
    int got;
};

// The order is handle, port, count, then pointer. Cases with several faults prove it: port 2 with
// count 0 and a null array answers the channel error, and count 0 with a null array answers the
// buffer error. Writing accepts port 1 and reading port 0.
TEST_P(DIO, ChecksRunInTheirOrder) {
    const HANDLE bad = reinterpret_cast<HANDLE>(intptr_t(12345));
    std::vector<uint8_t> lines(16, 0x55);
    clearLog();
    // The calls run here, top to bottom, after the log was cleared, so the empty-log check below
    // covers all of them.
    const CallCase cases[] = {
        {"write bad handle, bad port", DQ4410_ERR_BAD_HANDLE, DQ4410_DIO_Write(bad, 0, nullptr, 0)},
        {"write port 0", DQ4410_ERR_CHANNEL, DQ4410_DIO_Write(h, 0, lines.data(), 16)},
        {"write port 2", DQ4410_ERR_CHANNEL, DQ4410_DIO_Write(h, 2, nullptr, 0)},
        {"write count 0", DQ4410_ERR_BUFFER_TOO_SMALL, DQ4410_DIO_Write(h, 1, nullptr, 0)},
        {"write null", DQ4410_ERR_NULL_POINTER, DQ4410_DIO_Write(h, 1, nullptr, 16)},
        {"read bad handle, bad port", DQ4410_ERR_BAD_HANDLE, DQ4410_DIO_Read(bad, 1, nullptr, 0)},
        {"read port 1", DQ4410_ERR_CHANNEL, DQ4410_DIO_Read(h, 1, lines.data(), 16)},
        {"read port 2", DQ4410_ERR_CHANNEL, DQ4410_DIO_Read(h, 2, nullptr, 0)},
        {"read count 0", DQ4410_ERR_BUFFER_TOO_SMALL, DQ4410_DIO_Read(h, 0, nullptr, 0)},
        {"read null", DQ4410_ERR_NULL_POINTER, DQ4410_DIO_Read(h, 0, nullptr, 16)},
    };
    for (const CallCase& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_TRUE(outPackets().empty());
    // The refused read did not touch the caller's array.
    for (uint8_t b : lines) EXPECT_EQ(b, 0x55);
}

TEST_P(DIOFaults, FailedTransfersReportTheDeviceError) {
    sim->simctl("set", "0", "di=0xFFFF");
    sim->simctl("fault", "0", "3", "fail");
    std::vector<uint8_t> lines(16, 0x55);
    EXPECT_EQ(DQ4410_DIO_Read(h, 0, lines.data(), 16), DQ4410_ERR_DEVICE);
    // A read that fails in the transfer overwrites the array, unlike one refused by the argument
    // checks, which leaves it as it was.
    for (uint8_t b : lines) EXPECT_EQ(b, 0);  // left all zero
    sim->simctl("fault", "0", "3", "none");
    EXPECT_EQ(DQ4410_DIO_Read(h, 0, lines.data(), 16), 0);
    EXPECT_EQ(lines[15], 1);

    sim->simctl("fault", "0", "1", "fail");
    // lines still holds the sixteen ones from the successful read, which is why "do" ends at
    // 65535.
    EXPECT_EQ(DQ4410_DIO_Write(h, 1, lines.data(), 16), DQ4410_ERR_DEVICE);
    sim->simctl("fault", "0", "1", "none");
    EXPECT_EQ(DQ4410_DIO_Write(h, 1, lines.data(), 16), 0);
    EXPECT_EQ(sim->stateValue(0, "do"), "65535");
}

// A stalled pipe: the call gives up with the device error in a bounded
// time, and works again once the card answers.
TEST_P(DIOFaults, StalledOutputAndStatusPipesGiveUpAndRecover) {
    std::vector<unsigned char> lines(16, 0);
    struct Case {
        const char* pipe;
        bool write;
    };
    // Writes depend on pipe 1 and reads on pipe 3, so each call is paired with the pipe that
    // blocks it.
    for (const Case& c : {Case{"1", true}, Case{"3", false}}) {
        sim->simctl("fault", "0", c.pipe, "stall");
        const auto t0 = std::chrono::steady_clock::now();
        // EXPECT rather than ASSERT lets the loop go on to lift the stall even if this check
        // fails.
        EXPECT_EQ(c.write ? DQ4410_DIO_Write(h, 1, lines.data(), 16)
                          : DQ4410_DIO_Read(h, 0, lines.data(), 16),
                  DQ4410_ERR_DEVICE)
            << "pipe " << c.pipe;
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 8.0)
            << "pipe " << c.pipe;
        sim->simctl("fault", "0", c.pipe, "none");
        EXPECT_EQ(c.write ? DQ4410_DIO_Write(h, 1, lines.data(), 16)
                          : DQ4410_DIO_Read(h, 0, lines.data(), 16),
                  0)
            << "pipe " << c.pipe;
    }
}

DQ4410_CARD_TESTS(DIO, kAnyBackend);
DQ4410_CARD_TESTS(DIOFaults, kFailingPipes | kStallablePipes);

}  // namespace
