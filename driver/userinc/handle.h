// Handles as the whole system counts them: a device, event or claim handle is
// valid when it is neither -1 (DQ4410_INVALID_HANDLE) nor null. Header-only,
// so the library and Morvik keep the one rule.
#pragma once

#include "dq4410.h"

namespace dq4410 {

inline HANDLE invalidHandle() { return DQ4410_INVALID_HANDLE; }
inline bool isValidHandle(HANDLE h) { return h != nullptr && h != DQ4410_INVALID_HANDLE; }

}  // namespace dq4410
