// The control node's framing between dq4410-simctl and dq4410-simd:
//   request: u32 magic, u32 argc, then per argument u32 length + bytes
//   reply:   u32 exit code, u32 length + text
// All integers little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/framing.h"
#include "wire/socket_io.h"

namespace dq4410::sim::control {

// Goes out low byte first, so the four bytes on the socket read Q, C, T, L.
inline constexpr uint32_t kMagic = 0x4c544351;  // "QCTL"
// The limits here are checked by the receiving functions only: a sender given 65 arguments still
// writes them, and the other end refuses the request.
inline constexpr uint32_t kMaxArgs = 64;
inline constexpr uint32_t kMaxArgLength = 4096;
inline constexpr uint32_t kMaxReply = 64u * 1024 * 1024;

inline bool sendU32(int fd, uint32_t v) {
    uint8_t b[4];
    wire::put32(b, v);
    return wire::sendAll(fd, b, 4);
}
inline bool recvU32(int fd, uint32_t* v) {
    uint8_t b[4];
    if (!wire::recvAll(fd, b, 4)) return false;
    *v = wire::get32(b);
    return true;
}

inline bool sendRequest(int fd, const std::vector<std::string>& args) {
    if (!sendU32(fd, kMagic) || !sendU32(fd, uint32_t(args.size()))) return false;
    for (const std::string& a : args) {
        if (!sendU32(fd, uint32_t(a.size())) || !wire::sendAll(fd, a.data(), a.size())) return false;
    }
    return true;
}
// Appends to args without clearing it, and on false may leave behind the arguments read before the
// failure.
inline bool recvRequest(int fd, std::vector<std::string>* args) {
    uint32_t magic = 0, argc = 0;
    if (!recvU32(fd, &magic) || magic != kMagic || !recvU32(fd, &argc) || argc > kMaxArgs) return false;
    for (uint32_t i = 0; i < argc; ++i) {
        uint32_t n = 0;
        // Checked before the string is allocated, so a length field can claim at most 4096 bytes
        // per argument.
        if (!recvU32(fd, &n) || n > kMaxArgLength) return false;
        std::string a(n, '\0');
        if (n && !wire::recvAll(fd, a.data(), n)) return false;
        args->push_back(std::move(a));
    }
    return true;
}
inline bool sendReply(int fd, uint32_t code, const std::string& text) {
    return sendU32(fd, code) && sendU32(fd, uint32_t(text.size())) &&
           wire::sendAll(fd, text.data(), text.size());
}
// On false, code may already hold the received value and text may be sized but only partly filled,
// so use neither without a true return.
inline bool recvReply(int fd, uint32_t* code, std::string* text) {
    uint32_t n = 0;
    if (!recvU32(fd, code) || !recvU32(fd, &n) || n > kMaxReply) return false;
    text->assign(n, '\0');
    return n == 0 || wire::recvAll(fd, text->data(), n);
}

}  // namespace dq4410::sim::control
