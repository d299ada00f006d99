// The per-card record and the list of open cards.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dq4410.h"

namespace dq4410 {

inline HANDLE invalidHandle() { return DQ4410_INVALID_HANDLE; }
// A handle field counts as valid when it is neither -1 nor null.
inline bool isValidHandle(HANDLE h) { return h != nullptr && h != DQ4410_INVALID_HANDLE; }

// All library state of one open card.
struct _DEV_NODE {
    uint32_t m_nIndex = 0;
    HANDLE m_hDevice = DQ4410_INVALID_HANDLE;
};

// Open cards in order of opening. No lock: callers do not open or close cards
// while other calls into the library run.
extern std::vector<std::shared_ptr<_DEV_NODE>> g_DevList;

// The first record whose handle equals h, or null.
std::shared_ptr<_DEV_NODE> FindDevice(HANDLE h);

}  // namespace dq4410
