// The framing between the library's socket backend and the simulated card.
// Shared by both sides (see socket_io.h for moving it, device_dir.h for where
// the card nodes live). Every field is a fixed-width little-endian integer, so
// a 32-bit library and a 64-bit simulator read the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/protocol.h"  // kPipes, put32 / get32

namespace dq4410::wire {

inline constexpr uint32_t kMagic = 0x34345144;  // "DQ44"
// 2: the session token in the hello and its answer.
inline constexpr uint32_t kVersion = 2;
// The card service's host buffer for one card's samples: 2.6 s of the
// card's full rate (250 000 samples/s of 2 bytes).
inline constexpr uint32_t kServiceBufferBytes = 1310720;
// Largest data part of one request; bigger requests are refused.
inline constexpr uint32_t kMaxTransfer = 16u * 1024 * 1024;

// First message on every connection to a card node.
//   kind kOpenDevice: opens a session (the driver handle); the reply carries
//                     the session id and its token. Closing this connection
//                     ends the session.
//   kind kOpenPipe:   a connection that carries the transfers of one pipe of
//                     an existing session: it names the session and carries
//                     its token, and comes from the program that opened it.
// The token is random (kTokenSize bytes from the system's generator), known
// only to the server and the program that opened the session: a session id
// alone, which is a small counter, opens nothing.
inline constexpr size_t kTokenSize = 16;
using SessionToken = std::array<uint8_t, kTokenSize>;
enum HelloKind : uint32_t { kOpenDevice = 1, kOpenPipe = 2 };
struct Hello {  // 36 bytes
    uint32_t magic, version, kind, session, pipe;
    SessionToken token{};
    static constexpr size_t kSize = 20 + kTokenSize;
    // What every version of the hello begins with: magic and version.
    static constexpr size_t kPrefixSize = 8;
};
struct HelloReply {  // 24 bytes
    uint32_t status, session;
    SessionToken token{};
    static constexpr size_t kSize = 8 + kTokenSize;
    // A hello of another version is refused with status and session only,
    // the answer every version begins with.
    static constexpr size_t kRefusalSize = 8;
};

// Requests on a session's own connection besides set interface and reset:
// the claims of the card, which the card service keeps for every program
// (arg: kClaimAnalogInput, or kClaimAnalogOutput + channel). Answered kOk
// (held by this session now or already), kBusy (another session holds it)
// or kBadRequest (a server that keeps no claims).
inline constexpr uint32_t kClaimRequest = 0x4C434451;  // "QDCL"
inline constexpr uint32_t kClaimAnalogInput = 0;
inline constexpr uint32_t kClaimAnalogOutput = 1;  // + channel 0..3
inline constexpr uint32_t kClaims = 5;
// Another: the bytes of samples the card's server holds between the card
// and its programs (a card service's host buffer), answered kOk with the
// count as the reply's `transferred`; 0 where the server holds none (the
// simulated card). A program that reaches the card's node through a
// forwarded link sees no file beside it, so it asks the card.
inline constexpr uint32_t kHostBufferRequest = 0x42484451;  // "QDHB"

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
    kBusy = 4,        // another program holds the pipe, the claim, or what the
                      // request would change (card service)
    kOverrun = 5,     // samples were lost on the host side before this read
};

inline void encode(const Hello& h, uint8_t* p) {
    put32(p, h.magic), put32(p + 4, h.version), put32(p + 8, h.kind);
    put32(p + 12, h.session), put32(p + 16, h.pipe);
    for (size_t i = 0; i < kTokenSize; ++i) p[20 + i] = h.token[i];
}
inline Hello decodeHello(const uint8_t* p) {
    Hello h{get32(p), get32(p + 4), get32(p + 8), get32(p + 12), get32(p + 16)};
    for (size_t i = 0; i < kTokenSize; ++i) h.token[i] = p[20 + i];
    return h;
}
inline void encode(const HelloReply& h, uint8_t* p) {
    put32(p, h.status), put32(p + 4, h.session);
    for (size_t i = 0; i < kTokenSize; ++i) p[8 + i] = h.token[i];
}
inline HelloReply decodeHelloReply(const uint8_t* p) {
    HelloReply h{get32(p), get32(p + 4)};
    for (size_t i = 0; i < kTokenSize; ++i) h.token[i] = p[8 + i];
    return h;
}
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
