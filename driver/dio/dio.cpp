#include "dio/dio.h"

#include <cstring>

#include "transport/transport.h"

namespace dq4410 {

namespace {
constexpr unsigned kLines = 16;
constexpr unsigned kStatusReads = 3;  // the first two packets are stale
}  // namespace

bool WriteDigitalOutputs(HANDLE h, const unsigned char* pLines, unsigned nCount) {
    uint32_t mask = 0;
    for (unsigned i = 0; i < kLines && i < nCount; ++i) {
        if (pLines[i] != 0) mask |= 1u << i;
    }
    return SendPacket512(h, DQ4410_OUT_DIGITAL, mask);
}

bool ReadDigitalInputs(HANDLE h, unsigned char* pLines, unsigned nCount) {
    std::memset(pLines, 0, nCount);
    unsigned char packet[DQ4410_PACKET_SIZE] = {};
    for (unsigned r = 0; r < kStatusReads; ++r) {
        unsigned got = 0;
        if (BulkReadPipe(h, DQ4410_PIPE_STATUS, packet, DQ4410_PACKET_SIZE, &got) != 1) return false;
    }
    const uint32_t mask = packet[0] | (uint32_t(packet[1]) << 8);
    for (unsigned i = 0; i < kLines && i < nCount; ++i) pLines[i] = (mask >> i) & 1u;
    return true;
}

}  // namespace dq4410
