// The device family: counting, opening and closing cards.
#include "devctrl/export_frame.h"

using namespace dq4410;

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
