// A GoogleTest fixture for the library's exports: one private simulator per
// test, with card 0 of it opened as `h` and closed again at the end.
#pragma once

#include "dq4410.h"
#include "sim_fixture.h"

namespace dq4410::test {

class OpenCardFixture : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        ASSERT_EQ(DQ4410_DeviceOpen(0, &h), 0);
        ASSERT_NE(h, DQ4410_INVALID_HANDLE);
    }
    void TearDown() override {
        if (h != DQ4410_INVALID_HANDLE) DQ4410_DeviceClose(h);
        h = DQ4410_INVALID_HANDLE;
        SimFixture::TearDown();
    }

    HANDLE h = DQ4410_INVALID_HANDLE;
};

}  // namespace dq4410::test
