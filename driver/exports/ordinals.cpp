// The export table: every export's fixed ordinal. Ordinals 23..31 and 34..39
// are reserved and stay empty. Add an entry here when an export is built.
#include <cstddef>

#include "dq4410.h"

namespace {

struct OrdinalEntry {
    unsigned ordinal;
    void* address;
};

#define DQ4410_ORDINAL(n, fn) {n, reinterpret_cast<void*>(&fn)}

const OrdinalEntry kOrdinals[] = {
    DQ4410_ORDINAL(2, DQ4410_DeviceClose),
    DQ4410_ORDINAL(6, DQ4410_GetErrorString),
};

}  // namespace

extern "C" DQ4410_API void* DQ4410_GetProcByOrdinal(unsigned ordinal) {
    for (const OrdinalEntry& e : kOrdinals) {
        if (e.ordinal == ordinal) return e.address;
    }
    return nullptr;
}
