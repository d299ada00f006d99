// A driver request's input, taken apart the same way for every backend:
// bulk read / write carry a 4-byte little-endian pipe index, set interface a
// 2-byte setting, reset nothing.
#pragma once

#include <cerrno>
#include <cstdint>

#include "dq4410.h"
#include "wire/protocol.h"

namespace dq4410::platform {

inline constexpr unsigned kPipeCount = wire::kPipes;

struct DriverRequest {
    uint32_t code = 0;
    unsigned pipe = 0;     // bulk read / write
    uint16_t setting = 0;  // set interface
};

// False with errno EINVAL for an unknown code, input too short for the code,
// or a pipe index outside 0..3. Buffer sizes are the backend's to check.
inline bool decodeRequest(uint32_t code, const void* in, uint32_t inLength, DriverRequest* req) {
    auto bytes = static_cast<const uint8_t*>(in);
    req->code = code;
    switch (code) {
    case DQ4410_IOCTL_BULK_READ:
    case DQ4410_IOCTL_BULK_WRITE: {
        if (!in || inLength < wire::kPipeInputLength) break;
        const uint32_t pipe = wire::get32(bytes);
        if (pipe >= kPipeCount) break;
        req->pipe = pipe;
        return true;
    }
    case DQ4410_IOCTL_SET_INTERFACE:
        if (!in || inLength < wire::kSettingInputLength) break;
        req->setting = wire::get16(bytes);
        return true;
    case DQ4410_IOCTL_RESET:
        return true;
    default:
        break;
    }
    errno = EINVAL;
    return false;
}

}  // namespace dq4410::platform
