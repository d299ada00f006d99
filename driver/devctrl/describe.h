// A card described without opening it: how it is reached, what the library
// assumes of its FIFO, how fast host-paced output can go on its path, and
// who holds its analog input and each AO channel.
#pragma once

#include <cstdint>
#include <string>

namespace dq4410 {

// "key=value" lines (keys below, values without line breaks), or
// DQ4410_ERR_NO_DEVICE for an index no card has.
//   backend=usb|sim     usb=usb:1-2.3 (USB cards)   served=yes|no
//   node=PATH (a socket node)   identity=...   fifo_samples=N
//   host_buffer_samples=N   paced_ao_limit=SAMPLES/S
//   ai=HOLDER  ao0=HOLDER .. ao3=HOLDER  ("PID NAME", empty: nobody)
int32_t DescribeCard(unsigned nIndex, std::string* text);

}  // namespace dq4410
