// Digital I/O: port 0 = the 16 inputs, port 1 = the 16 outputs. The library
// keeps no digital state; every write sets all 16 outputs.
#pragma once

#include "dq4410.h"

namespace dq4410 {

inline constexpr unsigned kDigitalInputPort = 0;
inline constexpr unsigned kDigitalOutputPort = 1;

// Sets all 16 outputs in one output packet: line i (i < 16) high when
// pLines[i] is non-zero, and low beyond nCount. True when the packet went out.
bool WriteDigitalOutputs(HANDLE h, const unsigned char* pLines, unsigned nCount);

// Zeroes pLines[0..nCount-1], then reads the inputs from the status pipe
// (the last of three packets; the first two are stale) into pLines[i] (0 or
// 1) for i < 16. False when a read failed (the lines stay zero).
bool ReadDigitalInputs(HANDLE h, unsigned char* pLines, unsigned nCount);

}  // namespace dq4410
