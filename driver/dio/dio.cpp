// Digital I/O: port 0 = the 16 inputs, port 1 = the 16 outputs. The library
// keeps no digital state; every write sets all 16 outputs.
#include <cstring>

#include "devctrl/export_frame.h"
#include "transport/transport.h"

using namespace dq4410;

namespace {
// Moves digital line states between the caller's one-byte-per-line arrays and 16-bit masks on the
// card. Both exports look the card up first, so a bad handle is answered before a wrong port, a
// zero count or a null pointer, in that order.
constexpr unsigned kLines = 16;
constexpr unsigned kStatusReads = 3;  // the first two packets are stale
}  // namespace

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_DIO_Write(HANDLE hDevice, unsigned nPort,
                                                           const unsigned char* pLines, unsigned nCount) {
    return onCard(hDevice, [&](_DEV_NODE&) -> int32_t {
        if (nPort != 1) return DQ4410_ERR_CHANNEL;
        if (nCount == 0) return DQ4410_ERR_BUFFER_TOO_SMALL;
        if (pLines == nullptr) return DQ4410_ERR_NULL_POINTER;
        uint32_t mask = 0;
        for (unsigned i = 0; i < kLines && i < nCount; ++i) {
            if (pLines[i] != 0) mask |= 1u << i;
        }
        return SendPacket512(hDevice, DQ4410_OUT_DIGITAL, mask) ? DQ4410_OK : DQ4410_ERR_DEVICE;
    });
}

extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_DIO_Read(HANDLE hDevice, unsigned nPort,
                                                          unsigned char* pLines, unsigned nCount) {
    return onCard(hDevice, [&](_DEV_NODE&) -> int32_t {
        if (nPort != 0) return DQ4410_ERR_CHANNEL;
        if (nCount == 0) return DQ4410_ERR_BUFFER_TOO_SMALL;
        if (pLines == nullptr) return DQ4410_ERR_NULL_POINTER;
        // Clearing before the transfers leaves zeros after a failed read and in entries past the
        // 16th.
        std::memset(pLines, 0, nCount);
        unsigned char packet[DQ4410_PACKET_SIZE] = {};
        // Each pass overwrites the packet, so only the third one is decoded.
        for (unsigned r = 0; r < kStatusReads; ++r) {
            unsigned got = 0;
            if (BulkRead(hDevice, DQ4410_PIPE_STATUS, packet, DQ4410_PACKET_SIZE, &got) != 1) {
                return DQ4410_ERR_DEVICE;
            }
        }
        const uint32_t mask = packet[0] | (uint32_t(packet[1]) << 8);
        for (unsigned i = 0; i < kLines && i < nCount; ++i) pLines[i] = (mask >> i) & 1u;
        return DQ4410_OK;
    });
}
