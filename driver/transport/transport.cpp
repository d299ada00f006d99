// Driver requests and packet building.
#include "transport/transport.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/platform.h"

namespace dq4410 {

namespace {

// One bulk request: the 4-byte pipe index as input, the data as the output
// buffer (for reads and writes alike).
// nTimeoutMs: the request's own limit, or none given (the platform's default).
constexpr int32_t kDefaultLimit = INT32_MIN;

// Both bulk directions and the timed sample read come through here, differing only in code and
// limit. An exception from the platform layer ends as 0, and *pnTransferred then keeps whatever
// the caller had in it, so callers start their counter at 0.
int32_t bulkRequest(uint32_t code, HANDLE hDevice, unsigned nPipe, void* pBuffer, unsigned nLength,
                    unsigned* pnTransferred, int32_t nTimeoutMs = kDefaultLimit) {
    try {
        const auto pipe = wire::PipeInput(nPipe);
        uint32_t moved = 0;
        const uint32_t inLength = uint32_t(pipe.size());
        // Only the exact value INT32_MIN selects the call without a limit; every other value, 0
        // and other negatives included, is passed on as the request's limit.
        bool ok = nTimeoutMs == kDefaultLimit
                      ? platform::deviceIoControl(hDevice, code, pipe.data(), inLength, pBuffer, nLength,
                                                  &moved)
                      : platform::deviceIoControl(hDevice, code, pipe.data(), inLength, pBuffer, nLength,
                                                  &moved, nTimeoutMs);
        // Stored before ok is looked at, so a failed request still reports the count the platform
        // left in moved.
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
        const auto setting = wire::SettingInput(nSetting);
        uint32_t moved = 0;
        // The setting travels as input only; there is no data buffer, and the moved count is
        // required by the call but dropped.
        return platform::deviceIoControl(h, DQ4410_IOCTL_SET_INTERFACE, setting.data(),
                                         uint32_t(setting.size()), nullptr, 0, &moved);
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

bool SendPacket512(HANDLE h, uint8_t kind, uint32_t word) {
    Packet512 p = BuildPacket512(kind, word);
    unsigned moved = 0;
    return BulkWritePipe(h, wire::kPipeOut, p.data(), unsigned(p.size()), &moved) == 1;
}

bool SendCommand(HANDLE h, const void* bytes, unsigned length) {
    unsigned moved = 0;
    // The cast is needed because BulkWritePipe shares the non-const buffer parameter of the read
    // side.
    return BulkWritePipe(h, wire::kPipeCmd, const_cast<void*>(bytes), length, &moved) == 1;
}

bool SendRunControl(HANDLE h, uint8_t run) {
    const wire::RunControlPacket packet = wire::BuildRunControl(run);
    return SendCommand(h, packet.data(), unsigned(packet.size()));
}

bool SendRegisterWord(HANDLE h, uint16_t word) {
    const wire::RegisterWordPacket packet = wire::BuildRegisterWord(word);
    return SendCommand(h, packet.data(), unsigned(packet.size()));
}

int BulkReadSamples(HANDLE h, uint16_t* pSamples, unsigned nCount, unsigned* pnGot) {
    // Doubled in 64 bits so that the range check sees the true size: 0x80000000 samples give
    // 0x100000000 bytes and are refused, where 32-bit arithmetic would wrap to 0. The largest
    // count accepted is 0x7FFFFFFF.
    const uint64_t bytes = uint64_t(nCount) * 2;
    // This refusal leaves *pnGot unwritten.
    if (bytes > 0xFFFFFFFFu) return 0;
    unsigned moved = 0;
    int32_t ok = BulkReadPipe(h, wire::kPipeSamples, pSamples, unsigned(bytes), &moved);
    // An odd trailing byte is not counted: 7 bytes moved give 3 samples. After an exception in
    // bulkRequest, moved is still 0 and so is the count.
    if (pnGot) *pnGot = moved / 2;
    return ok;
}

int BulkReadSamplesWithin(HANDLE h, uint16_t* pSamples, unsigned nCount, unsigned* pnGot,
                          int32_t nTimeoutMs) {
    const uint64_t bytes = uint64_t(nCount) * 2;
    if (bytes > 0xFFFFFFFFu) return 0;
    unsigned moved = 0;
    // Negative limits become 0, so a caller's INT32_MIN can't be taken for kDefaultLimit and turn
    // a bounded read into one with the default limit.
    const int32_t ok = bulkRequest(DQ4410_IOCTL_BULK_READ, h, wire::kPipeSamples, pSamples, unsigned(bytes),
                                   &moved, std::max<int32_t>(0, nTimeoutMs));
    if (pnGot) *pnGot = moved / 2;
    return ok;
}

int StreamReadSamples(HANDLE h, uint16_t* pSamples, unsigned nCount, unsigned* pnGot, bool ahead,
                      unsigned nAheadCount) {
    const uint64_t bytes = uint64_t(nCount) * 2;
    const uint64_t aheadBytes = uint64_t(nAheadCount) * 2;
    // Both sizes are checked before the platform is called, so an oversized read-ahead refuses the
    // current read too.
    if (bytes > 0xFFFFFFFFu || aheadBytes > 0xFFFFFFFFu) return 0;
    uint32_t moved = 0;
    bool ok = false;
    try {
        // This bypasses bulkRequest, hence the try block of its own.
        ok = platform::streamRead(h, wire::kPipeSamples, pSamples, uint32_t(bytes), &moved, ahead,
                                  uint32_t(aheadBytes));
    } catch (...) {
        ok = false;
    }
    if (pnGot) *pnGot = moved / 2;
    return ok ? 1 : 0;
}

void EndSampleStream(HANDLE h) {
    try {
        // Must name the same pipe as StreamReadSamples. An exception is swallowed, and the caller
        // gets no sign of it.
        platform::endStream(h, wire::kPipeSamples);
    } catch (...) {
    }
}

}  // namespace dq4410
