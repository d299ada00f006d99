// Driver requests and packet building.
#include "transport/transport.h"

#include <cstring>

#include "platform/platform.h"

namespace dq4410 {

namespace {

// One bulk request: the 4-byte pipe index as input, the data as the output
// buffer (for reads and writes alike).
int32_t bulkRequest(uint32_t code, HANDLE hDevice, unsigned nPipe, void* pBuffer, unsigned nLength,
                    unsigned* pnTransferred) {
    try {
        uint8_t pipe[4] = {uint8_t(nPipe), uint8_t(nPipe >> 8), uint8_t(nPipe >> 16), uint8_t(nPipe >> 24)};
        uint32_t moved = 0;
        bool ok = platform::deviceIoControl(hDevice, code, pipe, sizeof pipe, pBuffer, nLength, &moved);
        if (pnTransferred) *pnTransferred = moved;
        return ok ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace

int32_t BulkReadPipe(HANDLE h, unsigned nPipe, void* pBuffer, unsigned nLength, unsigned* pnTransferred) {
    return bulkRequest(DQ4410_IOCTL_BULK_READ, h, nPipe, pBuffer, nLength, pnTransferred);
}

int32_t BulkWritePipe(HANDLE h, unsigned nPipe, void* pBuffer, unsigned nLength, unsigned* pnTransferred) {
    return bulkRequest(DQ4410_IOCTL_BULK_WRITE, h, nPipe, pBuffer, nLength, pnTransferred);
}

bool SetInterfaceSetting(HANDLE h, unsigned nSetting) {
    try {
        // Low byte first: the low 16 bits of the setting.
        uint8_t setting[2] = {uint8_t(nSetting), uint8_t(nSetting >> 8)};
        uint32_t moved = 0;
        return platform::deviceIoControl(h, DQ4410_IOCTL_SET_INTERFACE, setting, sizeof setting, nullptr, 0,
                                         &moved);
    } catch (...) {
        return false;
    }
}

bool ResetPort(HANDLE h) {
    try {
        uint32_t moved = 0;
        return platform::deviceIoControl(h, DQ4410_IOCTL_RESET, nullptr, 0, nullptr, 0, &moved);
    } catch (...) {
        return false;
    }
}

Packet512 BuildPacket512(uint8_t kind, uint32_t word) {
    Packet512 p{};
    p[0] = kind;
    p[1] = uint8_t(word);
    p[2] = uint8_t(word >> 8);
    p[3] = uint8_t(word >> 16);
    p[4] = uint8_t(word >> 24);
    return p;
}

uint32_t DacWord(uint32_t select, uint32_t channel, uint32_t data) {
    return (select << 19) | ((channel & 0x7u) << 16) | (data & 0xFFFFu);
}

uint32_t DacRangeWord(uint32_t channel, uint32_t rangeCode) {
    return DacWord(DQ4410_DAC_SELECT_RANGE, channel, rangeCode);
}

uint32_t DacDataWord(uint32_t channel, uint32_t code) {
    return DacWord(DQ4410_DAC_SELECT_DATA, channel, (code & 0xFFFu) << 4);
}

bool SendPacket512(HANDLE h, uint8_t kind, uint32_t word) {
    Packet512 p = BuildPacket512(kind, word);
    unsigned moved = 0;
    return BulkWritePipe(h, DQ4410_PIPE_OUT, p.data(), unsigned(p.size()), &moved) == 1;
}

bool SendCommand(HANDLE h, const void* bytes, unsigned length) {
    unsigned moved = 0;
    return BulkWritePipe(h, DQ4410_PIPE_CMD, const_cast<void*>(bytes), length, &moved) == 1;
}

bool SendRunControl(HANDLE h, uint8_t run) {
    const uint8_t packet[2] = {DQ4410_CMD_RUN_CONTROL, run};
    return SendCommand(h, packet, sizeof packet);
}

int BulkReadSamples(HANDLE h, uint16_t* pSamples, unsigned nCount, unsigned* pnGot) {
    const uint64_t bytes = uint64_t(nCount) * 2;
    if (bytes > 0xFFFFFFFFu) return 0;
    unsigned moved = 0;
    int32_t ok = BulkReadPipe(h, DQ4410_PIPE_SAMPLES, pSamples, unsigned(bytes), &moved);
    if (pnGot) *pnGot = moved / 2;
    return ok;
}

int StreamReadSamples(HANDLE h, uint16_t* pSamples, unsigned nCount, unsigned* pnGot, bool ahead) {
    const uint64_t bytes = uint64_t(nCount) * 2;
    if (bytes > 0xFFFFFFFFu) return 0;
    uint32_t moved = 0;
    bool ok = false;
    try {
        ok = platform::streamRead(h, DQ4410_PIPE_SAMPLES, pSamples, uint32_t(bytes), &moved, ahead);
    } catch (...) {
        ok = false;
    }
    if (pnGot) *pnGot = moved / 2;
    return ok ? 1 : 0;
}

void EndSampleStream(HANDLE h) {
    try {
        platform::endStream(h, DQ4410_PIPE_SAMPLES);
    } catch (...) {
    }
}

}  // namespace dq4410
