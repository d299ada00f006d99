// The export table: every export's fixed ordinal. Ordinals 23..31 and 34..39
// are reserved and stay empty. Add an entry here when an export is built.
#include <cstddef>

#include "dq4410.h"

namespace {

// Resolves an export's address from its number, for callers that bind without names. Each entry
// pairs an ordinal with a function address stripped of its type, and the lookup scans the constant
// table for the number.
struct OrdinalEntry {
    unsigned ordinal;
    void* address;
};

// The cast lets functions of different signatures share one table; callers must cast back to the
// exact type, including stdcall on i386.
#define DQ4410_ORDINAL(n, fn) \
    { n, reinterpret_cast<void*>(&fn) }

// The number is stored with each entry, so gaps need no placeholders and reordering changes
// nothing for callers, while renumbering would break them.
const OrdinalEntry kOrdinals[] = {
    DQ4410_ORDINAL(1, DQ4410_DeviceOpen),
    DQ4410_ORDINAL(2, DQ4410_DeviceClose),
    DQ4410_ORDINAL(3, BulkRead),
    DQ4410_ORDINAL(4, DQ4410_GetDeviceCount),
    DQ4410_ORDINAL(5, DQ4410_GetDevicePhyID),
    DQ4410_ORDINAL(6, DQ4410_GetErrorString),
    DQ4410_ORDINAL(7, DQ4410_AI_InitChan),
    DQ4410_ORDINAL(8, DQ4410_AI_CfgTiming),
    DQ4410_ORDINAL(9, DQ4410_AI_Start),
    DQ4410_ORDINAL(10, DQ4410_AI_Stop),
    DQ4410_ORDINAL(11, DQ4410_AI_Read),
    DQ4410_ORDINAL(12, DQ4410_AI_RegisterNSamplesEvent),
    DQ4410_ORDINAL(13, DQ4410_AI_WaitSamplesEvent),
    DQ4410_ORDINAL(14, DQ4410_AI_RegisterEventDone),
    DQ4410_ORDINAL(15, DQ4410_AI_WaitDoneEvent),
    DQ4410_ORDINAL(16, DQ4410_AI_CfgDigEdgeTrig),
    DQ4410_ORDINAL(17, DQ4410_AI_DisableTrig),
    DQ4410_ORDINAL(18, BulkWrite),
    DQ4410_ORDINAL(19, DQ4410_AI_ConvLsbToVolt),
    DQ4410_ORDINAL(20, DQ4410_AI_CfgDigAreaTrig),
    DQ4410_ORDINAL(21, SetInterface),
    DQ4410_ORDINAL(22, USB_Reset),
    DQ4410_ORDINAL(32, DQ4410_DIO_Write),
    DQ4410_ORDINAL(33, DQ4410_DIO_Read),
    DQ4410_ORDINAL(40, DQ4410_AO_InitChan),
    DQ4410_ORDINAL(41, DQ4410_AO_Write),
    DQ4410_ORDINAL(42, DQ4410_AO_Start),
    DQ4410_ORDINAL(43, DQ4410_AO_Stop),
    DQ4410_ORDINAL(44, DQ4410_AO_RegisterEventDone),
    DQ4410_ORDINAL(45, DQ4410_AO_WaitDoneEvent),
};

}  // namespace

extern "C" DQ4410_API void* DQ4410_GetProcByOrdinal(unsigned ordinal) {
    for (const OrdinalEntry& e : kOrdinals) {
        // Compares the stored number, not the position: 32 finds DQ4410_DIO_Write in the 23rd
        // entry.
        if (e.ordinal == ordinal) return e.address;
    }
    // Reached for 0, for reserved ordinals such as 23, and for anything above 45.
    return nullptr;
}
