// Code-to-volt conversion of sample words: the low 13 bits are the code.
#pragma once

#include <cstdint>

namespace dq4410 {

constexpr uint32_t kAICodeMask = 0x1FFF;
constexpr uint32_t kAICodeCount = 8192;

// The volts of code 0..8191 in range 0..3, computed in the order that makes
// them bit-exact: code x span / 8191 - bottom (range 3: code x 10/8191).
double AICodeToVolts(uint32_t range, uint32_t code);

// A table of all 8192 values of one range (built once, on first use).
const double* AIVoltTable(uint32_t range);

// volts[i] = the volts of the low 13 bits of codes[i] in range 0..3, for i <
// count, bit-identical to AICodeToVolts.
void ConvertCodesToVolts(unsigned nRange, const unsigned* pCodes, double* pVolts, unsigned nCount);

}  // namespace dq4410
