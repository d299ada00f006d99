// The ordinal table: each ordinal answers the export of its name; reserved
// and unknown ordinals answer null.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "dq4410.h"

namespace {

struct Export {
    unsigned ordinal;
    const char* name;
};

// Numbers 23 to 31 and 34 to 39 are left out because ReservedAndUnknownOrdinalsAreNull expects
// null there. Adding a row also means changing the count of 30 below and, for one of those
// numbers, that test's ranges.
const Export kExports[] = {
    {1, "DQ4410_DeviceOpen"},
    {2, "DQ4410_DeviceClose"},
    {3, "BulkRead"},
    {4, "DQ4410_GetDeviceCount"},
    {5, "DQ4410_GetDevicePhyID"},
    {6, "DQ4410_GetErrorString"},
    {7, "DQ4410_AI_InitChan"},
    {8, "DQ4410_AI_CfgTiming"},
    {9, "DQ4410_AI_Start"},
    {10, "DQ4410_AI_Stop"},
    {11, "DQ4410_AI_Read"},
    {12, "DQ4410_AI_RegisterNSamplesEvent"},
    {13, "DQ4410_AI_WaitSamplesEvent"},
    {14, "DQ4410_AI_RegisterEventDone"},
    {15, "DQ4410_AI_WaitDoneEvent"},
    {16, "DQ4410_AI_CfgDigEdgeTrig"},
    {17, "DQ4410_AI_DisableTrig"},
    {18, "BulkWrite"},
    {19, "DQ4410_AI_ConvLsbToVolt"},
    {20, "DQ4410_AI_CfgDigAreaTrig"},
    {21, "SetInterface"},
    {22, "USB_Reset"},
    {32, "DQ4410_DIO_Write"},
    {33, "DQ4410_DIO_Read"},
    {40, "DQ4410_AO_InitChan"},
    {41, "DQ4410_AO_Write"},
    {42, "DQ4410_AO_Start"},
    {43, "DQ4410_AO_Stop"},
    {44, "DQ4410_AO_RegisterEventDone"},
    {45, "DQ4410_AO_WaitDoneEvent"},
};

class Ordinals : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW makes an unresolved function fail here with a dlerror text instead of at a
        // later call. RTLD_LOCAL keeps the library's symbols out of the global scope, so lookups
        // go through lib_.
        lib_ = dlopen(DQ4410_LIB64, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        byOrdinal_ = reinterpret_cast<void* (*)(unsigned)>(dlsym(lib_, "DQ4410_GetProcByOrdinal"));
        ASSERT_NE(byOrdinal_, nullptr);
    }
    void TearDown() override {
        // TearDown runs even when an assertion in SetUp failed, so lib_ can still be null.
        if (lib_) dlclose(lib_);
    }
    void* lib_ = nullptr;
    void* (*byOrdinal_)(unsigned) = nullptr;
};

TEST_F(Ordinals, EachPresentOrdinalIsTheExportOfItsName) {
    ASSERT_EQ(std::size(kExports), 30u);
    int present = 0;
    for (const Export& e : kExports) {
        void* byName = dlsym(lib_, e.name);
        void* byNumber = byOrdinal_(e.ordinal);
        // An export and its ordinal arrive together: both or neither.
        EXPECT_EQ(byNumber, byName) << e.ordinal << " " << e.name;
        if (byName) ++present;
    }
    // Two nulls compare equal in the loop, so a library exporting none of these names would pass
    // without this check.
    EXPECT_GE(present, 1);
    EXPECT_EQ(byOrdinal_(6), dlsym(lib_, "DQ4410_GetErrorString"));
}

TEST_F(Ordinals, ReservedAndUnknownOrdinalsAreNull) {
    for (unsigned n = 23; n <= 31; ++n) EXPECT_EQ(byOrdinal_(n), nullptr) << n;
    for (unsigned n = 34; n <= 39; ++n) EXPECT_EQ(byOrdinal_(n), nullptr) << n;
    // 0 lies just below the first ordinal and 46 just above the last, 45; 0xFFFFFFFF is the
    // largest 32-bit value.
    for (unsigned n : {0u, 46u, 100u, 0xFFFFFFFFu}) EXPECT_EQ(byOrdinal_(n), nullptr) << n;
}

TEST_F(Ordinals, OnlyTheExportsAreVisible) {
    // Internal helpers must not leak out of the library.
    EXPECT_EQ(dlsym(lib_, "_ZN6dq441010g_DevListE"), nullptr);
    // dlsym needs the mangled C++ name, here dq4410::errorinfomsg(int); a change of namespace,
    // name or parameters changes this string.
    EXPECT_EQ(dlsym(lib_, "_ZN6dq441012errorinfomsgEi"), nullptr);
}

}  // namespace
