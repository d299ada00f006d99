// Shared bits of the platform tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devctrl/devlist.h"
#include "dq4410.h"
#include "sim_fixture.h"

namespace dq4410::test {

// "1 " + hex of a 512-byte packet whose first bytes are `head`.
inline std::string packetLine(unsigned pipe, const std::vector<uint8_t>& head, size_t length) {
    static const char hex[] = "0123456789abcdef";
    std::string s = std::to_string(pipe) + " ";
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = i < head.size() ? head[i] : 0;
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

// A simulator per test; every card still open at the end is closed, so no
// test leaves records in the process's device list.
class CardTest : public SimFixture {
protected:
    void TearDown() override {
        std::vector<HANDLE> open;
        for (const auto& n : g_DevList) open.push_back(n->m_hDevice);
        for (HANDLE h : open) DQ4410_DeviceClose(h);
        SimFixture::TearDown();
    }
    HANDLE open(unsigned index) {
        HANDLE h = DQ4410_INVALID_HANDLE;
        EXPECT_EQ(DQ4410_DeviceOpen(index, &h), 0) << "index " << index;
        return h;
    }
    int sessions(unsigned card) { return std::stoi("0" + sim->stateValue(card, "sessions")); }
};

}  // namespace dq4410::test
