// Status codes and their texts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dq4410 {

struct ErrorRecord {
    int32_t code;
    const char* text;  // GBK bytes, zero-terminated
    uint32_t length;   // byte length of text without the terminator
};

// Records 0..81 are searched in order; record 82 (DQ4410_ERR_NO_TEXT) is the
// fallback a failed search lands on and is never matched itself.
inline constexpr std::size_t kErrorTableSize = 83;
inline constexpr std::size_t kSearchedRecords = 82;
extern const ErrorRecord g_ErrorTable[kErrorTableSize];

// The record for a code: its match among the searched records, else the fallback.
const ErrorRecord& errorinfomsg(int32_t code);

}  // namespace dq4410
