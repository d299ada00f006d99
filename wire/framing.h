// The framing between the library's socket backend and the simulated card.
// Shared by both sides (see socket_io.h for moving it, device_dir.h for where
// the card nodes live). Every field is a fixed-width little-endian integer, so
// a 32-bit library and a 64-bit simulator read the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/protocol.h"  // kPipes, put32 / get32

namespace dq4410::wire {

inline constexpr uint32_t kMagic = 0x34345144;  // "DQ44"
inline constexpr uint32_t kVersion = 1;
// The card service's host buffer for one card's samples: 2.6 s of the
// card's full rate (250 000 samples/s of 2 bytes).
inline constexpr uint32_t kServiceBufferBytes = 1310720;
// Largest data part of one request; bigger requests are refused.
inline constexpr uint32_t kMaxTransfer = 16u * 1024 * 1024;

// First message on every connection to a card node.
//   kind kOpenDevice: opens a session (the driver handle); the reply carries
//                     the session id. Closing this connection ends the session.
//   kind kOpenPipe:   a connection that carries the transfers of one pipe of
//                     an existing session.
enum HelloKind : uint32_t { kOpenDevice = 1, kOpenPipe = 2 };
struct Hello {  // 20 bytes
    uint32_t magic, version, kind, session, pipe;
    static constexpr size_t kSize = 20;
};
struct HelloReply {  // 8 bytes
    uint32_t status, session;
    static constexpr size_t kSize = 8;
};

// A driver request. code is the request code (DQ4410_IOCTL_*: bulk read /
// write, set interface, reset); length is the read size or the size of the data that
// follows a write; arg is the interface setting.
struct Request {  // 16 bytes, followed by `length` data bytes for a write
    uint32_t code, pipe, length, arg;
    static constexpr size_t kSize = 16;
};
struct Reply {  // 12 bytes, followed by `dataLength` bytes for a read
    uint32_t status, transferred, dataLength;
    static constexpr size_t kSize = 12;
};

enum Status : uint32_t {
    kOk = 0,
    kFailed = 1,      // the card refused or failed the transfer
    kBadRequest = 2,  // malformed request, unknown pipe or code
    kGone = 3,        // card unplugged or session ended
    kBusy = 4,        // the pipe belongs to another program (card service)
    kOverrun = 5,     // samples were lost on the host side before this read
};

inline void encode(const Hello& h, uint8_t* p) {
    put32(p, h.magic), put32(p + 4, h.version), put32(p + 8, h.kind);
    put32(p + 12, h.session), put32(p + 16, h.pipe);
}
inline Hello decodeHello(const uint8_t* p) {
    return {get32(p), get32(p + 4), get32(p + 8), get32(p + 12), get32(p + 16)};
}
inline void encode(const HelloReply& h, uint8_t* p) { put32(p, h.status), put32(p + 4, h.session); }
inline HelloReply decodeHelloReply(const uint8_t* p) { return {get32(p), get32(p + 4)}; }
inline void encode(const Request& r, uint8_t* p) {
    put32(p, r.code), put32(p + 4, r.pipe), put32(p + 8, r.length), put32(p + 12, r.arg);
}
inline Request decodeRequest(const uint8_t* p) {
    return {get32(p), get32(p + 4), get32(p + 8), get32(p + 12)};
}
inline void encode(const Reply& r, uint8_t* p) {
    put32(p, r.status), put32(p + 4, r.transferred), put32(p + 8, r.dataLength);
}
inline Reply decodeReply(const uint8_t* p) { return {get32(p), get32(p + 4), get32(p + 8)}; }

}  // namespace dq4410::wire
