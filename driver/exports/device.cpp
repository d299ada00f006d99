// The device family: counting, opening and closing cards.
#include <cstring>
#include <string>

#include "devctrl/describe.h"
#include "devctrl/export_frame.h"

using namespace dq4410;

// Calls that take a card index run their body through guarded, while calls that take a handle go
// through onCard, whose callback receives a _DEV_NODE. The index calls and the count reject a null
// output pointer first, then give the output a neutral value before the real work, so an early
// error return leaves it defined. The handle stored by a successful open is what the other calls
// expect.
extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_GetDeviceCount(unsigned* pnCount) {
    return guarded([&]() -> int32_t {
        if (!pnCount) return DQ4410_ERR_NULL_POINTER;
        *pnCount = 0;
        *pnCount = CountCards();
        return DQ4410_OK;
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_DeviceOpen(unsigned nIndex, HANDLE* phDevice) {
    return guarded([&]() -> int32_t {
        if (!phDevice) return DQ4410_ERR_NULL_POINTER;
        *phDevice = invalidHandle();
        return OpenCard(nIndex, *phDevice);
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_DeviceClose(HANDLE hDevice) {
    return onCard(hDevice, CloseCard);
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_GetDevicePhyID(HANDLE hDevice, unsigned* pnPhyID) {
    // No source for a physical identifier: the caller's value stays.
    return onCard(hDevice, [](_DEV_NODE&) { return DQ4410_OK; });
}

// Outside the ordinal table: what a caller needs to describe the card.
extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_GetDeviceDescription(unsigned nIndex, char* pBuffer,
                                                                      unsigned nLength,
                                                                      unsigned* pnLength) {
    return guarded([&]() -> int32_t {
        // A null pBuffer is accepted with nLength 0, which lets a caller ask for the size first.
        if (!pnLength || (nLength > 0 && !pBuffer)) return DQ4410_ERR_NULL_POINTER;
        *pnLength = 0;
        std::string text;
        if (const int32_t rc = DescribeCard(nIndex, &text); rc != DQ4410_OK) return rc;
        *pnLength = unsigned(text.size() + 1);
        // The size is already stored here: a two-byte text with nLength 2 returns this error with
        // *pnLength at 3.
        if (nLength < text.size() + 1) return DQ4410_ERR_BUFFER_TOO_SMALL;
        std::memcpy(pBuffer, text.c_str(), text.size() + 1);
        return DQ4410_OK;
    });
}
