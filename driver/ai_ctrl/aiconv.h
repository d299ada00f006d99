// Code-to-volt conversion of sample words: the low 13 bits are the code.
#pragma once

#include <cstdint>

namespace dq4410 {

constexpr uint32_t kAICodeMask = 0x1FFF;
constexpr uint32_t kAICodeCount = 8192;

// The volts of code 0..8191 in a range of wire::kAIRanges, computed in the
// order that makes them bit-exact: code x span / 8191 + lower (a range from
// 0 V: code x (upper / 8191)); 0 for a range the card does not have.
double AICodeToVolts(uint32_t range, uint32_t code);

// A table of all 8192 values of one range (built once, on first use); null
// for a range the card does not have.
const double* AIVoltTable(uint32_t range);

// volts[i] = the volts of the low 13 bits of codes[i] in a range of
// wire::kAIRanges, for i < count, bit-identical to AICodeToVolts; nothing for
// any other range (the export checks it first).
void ConvertCodesToVolts(unsigned nRange, const unsigned* pCodes, double* pVolts, unsigned nCount);

}  // namespace dq4410
