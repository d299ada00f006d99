/*
 * Packs line bytes into a bit mask for one output packet, and unpacks a status packet's mask into
 * bytes.
 */
#include "dio/dio.h"

#include <cstring>

#include "transport/transport.h"

namespace dq4410 {

namespace {
constexpr unsigned kLines = wire::kDigitalLines;
constexpr unsigned kStatusReads = 3;  // the first two packets are stale
}  // namespace

bool WriteDigitalOutputs(HANDLE h, const unsigned char* pLines, unsigned nCount) {
    uint32_t mask = 0;
    for (unsigned i = 0; i < kLines && i < nCount; ++i) {
        // Bytes {1, 0, 5} give mask 0x5.
        if (pLines[i] != 0) mask |= 1u << i;
    }
    return SendPacket512(h, wire::kOutDigital, mask);
}

bool ReadDigitalInputs(HANDLE h, unsigned char* pLines, unsigned nCount) {
    std::memset(pLines, 0, nCount);
    // Each read reuses this buffer, so the mask comes from the last.
    wire::Packet512 packet{};
    for (unsigned r = 0; r < kStatusReads; ++r) {
        unsigned got = 0;
        if (BulkReadPipe(h, wire::kPipeStatus, packet.data(), unsigned(packet.size()), &got) != 1)
            return false;
    }
    const uint32_t mask = wire::StatusInputMask(packet.data());
    // Mask 0x5 with nCount 4 gives 1, 0, 1, 0; entries from 16 up keep the memset's zero.
    for (unsigned i = 0; i < kLines && i < nCount; ++i) pLines[i] = (mask >> i) & 1u;
    return true;
}

}  // namespace dq4410
