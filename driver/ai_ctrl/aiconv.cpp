// DQ4410_AI_ConvLsbToVolt. The mapping has only 8192 inputs per range, so it
// is done through a table of the exact values: as fast as a copy, and
// bit-identical to the formula by construction.
#include "ai_ctrl/aiconv.h"

#include <array>

#include "devctrl/export_frame.h"
#include "dq4410.h"

namespace dq4410 {

double AICodeToVolts(uint32_t range, uint32_t code) {
    const double c = static_cast<double>(code & kAICodeMask);
    switch (range) {
        case 0: return c * 10.0 / 8191.0 - 5.0;
        case 1: return c * 20.0 / 8191.0 - 10.0;
        case 2: return c * 5.0 / 8191.0 - 2.5;
        case 3: return c * 0.0012208521548040532;
        default: return 0.0;
    }
}

namespace {

using VoltTable = std::array<double, kAICodeCount>;

struct VoltTables {
    std::array<VoltTable, 4> ranges;
    VoltTables() {
        for (uint32_t r = 0; r < 4; ++r)
            for (uint32_t c = 0; c < kAICodeCount; ++c) ranges[r][c] = AICodeToVolts(r, c);
    }
};

const VoltTables& Tables() {
    static const VoltTables tables;
    return tables;
}

}  // namespace

const double* AIVoltTable(uint32_t range) { return Tables().ranges[range & 3].data(); }

}  // namespace dq4410

using namespace dq4410;

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_ConvLsbToVolt(unsigned nRange,
                                                                  const unsigned* pCodes,
                                                                  unsigned nCodes, double* pVolts,
                                                                  unsigned nVolts,
                                                                  unsigned* pnConverted) {
    return guarded([&]() -> int32_t {
        if (nRange > 3) return -20027;
        const unsigned count = nCodes < nVolts ? nCodes : nVolts;
        *pnConverted = count;
        const double* table = AIVoltTable(nRange);
        for (unsigned i = 0; i < count; ++i) pVolts[i] = table[pCodes[i] & kAICodeMask];
        return 0;
    });
}
