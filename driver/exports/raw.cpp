// The raw family: the driver's four requests, unchecked. They take the handle
// straight to the driver (no device-list lookup) and answer 1 or 0.
#include <cstdio>

#include "dq4410.h"
#include "transport/transport.h"

using namespace dq4410;

extern "C" DQ4410_API int32_t DQ4410_CALL BulkRead(HANDLE hDevice, unsigned nPipe, void* pBuffer,
                                                   unsigned nLength, unsigned* pnTransferred) {
    return BulkReadPipe(hDevice, nPipe, pBuffer, nLength, pnTransferred);
}

extern "C" DQ4410_API int32_t DQ4410_CALL BulkWrite(HANDLE hDevice, unsigned nPipe, void* pBuffer,
                                                    unsigned nLength, unsigned* pnTransferred) {
    return BulkWritePipe(hDevice, nPipe, pBuffer, nLength, pnTransferred);
}

extern "C" DQ4410_API int32_t DQ4410_CALL SetInterface(HANDLE hDevice, unsigned nSetting) {
    return SetInterfaceSetting(hDevice, nSetting) ? 1 : 0;
}

extern "C" DQ4410_API int32_t DQ4410_CALL USB_Reset(HANDLE hDevice) {
    if (ResetPort(hDevice)) return 1;
    // The library's message box: no window system here, so standard error.
    std::fputs("Reset USB Port failed\n", stderr);
    std::fflush(stderr);
    return 0;
}
