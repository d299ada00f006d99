// The DIO family: checks in their order (card, port, count, buffer), then the
// lines.
#include "devctrl/export_frame.h"
#include "dio/dio.h"

using namespace dq4410;

// Both calls pass onCard a body that checks the arguments, then turns the transfer's true or false
// into DQ4410_OK or DQ4410_ERR_DEVICE. Writes accept only kDigitalOutputPort and reads only
// kDigitalInputPort. The bodies ignore the node and hand hDevice itself to the transfer.
extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_DIO_Write(HANDLE hDevice, unsigned nPort,
                                                           const unsigned char* pLines, unsigned nCount) {
    return onCard(hDevice, [&](_DEV_NODE&) -> int32_t {
        if (nPort != kDigitalOutputPort) return DQ4410_ERR_CHANNEL;
        if (nCount == 0) return DQ4410_ERR_BUFFER_TOO_SMALL;
        if (pLines == nullptr) return DQ4410_ERR_NULL_POINTER;
        return WriteDigitalOutputs(hDevice, pLines, nCount) ? DQ4410_OK : DQ4410_ERR_DEVICE;
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_DIO_Read(HANDLE hDevice, unsigned nPort,
                                                          unsigned char* pLines, unsigned nCount) {
    return onCard(hDevice, [&](_DEV_NODE&) -> int32_t {
        if (nPort != kDigitalInputPort) return DQ4410_ERR_CHANNEL;
        // Count comes before pointer, so nCount 0 with a null pLines gives
        // DQ4410_ERR_BUFFER_TOO_SMALL.
        if (nCount == 0) return DQ4410_ERR_BUFFER_TOO_SMALL;
        if (pLines == nullptr) return DQ4410_ERR_NULL_POINTER;
        return ReadDigitalInputs(hDevice, pLines, nCount) ? DQ4410_OK : DQ4410_ERR_DEVICE;
    });
}
