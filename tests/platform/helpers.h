// Shared bits of the platform tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devctrl/devlist.h"
#include "dq4410.h"
#include "sim_fixture.h"

namespace dq4410::test {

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
