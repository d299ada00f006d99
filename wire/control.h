// The control node of a device directory (wire::kControlNode), served by
// dq4410-simd and the card service dq4410d, asked by dq4410-simctl and
// `dq4410 list`:
//   request: u32 magic, u32 argc, then per argument u32 length + bytes
//   reply:   u32 exit code, u32 length + text
// All integers little-endian. One request per connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include "wire/device_dir.h"
#include "wire/framing.h"
#include "wire/socket_io.h"

namespace dq4410::wire::control {

inline constexpr uint32_t kMagic = 0x4c544351;  // "QCTL"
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
inline bool recvRequest(int fd, std::vector<std::string>* args) {
    uint32_t magic = 0, argc = 0;
    if (!recvU32(fd, &magic) || magic != kMagic || !recvU32(fd, &argc) || argc > kMaxArgs) return false;
    for (uint32_t i = 0; i < argc; ++i) {
        uint32_t n = 0;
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
// The reply, waited for until deadlineNs (wire::deadlineAfterMs) at most.
inline bool recvReply(int fd, uint32_t* code, std::string* text, uint32_t maxLength = kMaxReply,
                      int64_t deadlineNs = wire::kNoDeadline) {
    uint8_t head[8];
    if (!wire::recvAll(fd, head, sizeof head, deadlineNs)) return false;
    *code = wire::get32(head);
    const uint32_t n = wire::get32(head + 4);
    if (n > maxLength) return false;
    text->assign(n, '\0');
    return n == 0 || wire::recvAll(fd, text->data(), n, deadlineNs);
}

enum class AskResult { Answered, NoServer, NoAnswer };

// Asks the control node of device directory `dir` one command: its exit
// code and text. NoServer when nothing listens there (errno tells why),
// NoAnswer when the server did not answer (in time, with timeoutMs >= 0).
inline AskResult ask(const std::string& dir, const std::vector<std::string>& args, uint32_t* code,
                     std::string* text, int64_t timeoutMs = -1, uint32_t maxLength = kMaxReply) {
    const int fd = wire::connectNode(dir + "/" + wire::kControlNode);
    if (fd < 0) return AskResult::NoServer;
    const int64_t deadline = wire::deadlineAfterMs(timeoutMs);
    const bool ok = sendRequest(fd, args) && recvReply(fd, code, text, maxLength, deadline);
    ::close(fd);
    return ok ? AskResult::Answered : AskResult::NoAnswer;
}

}  // namespace dq4410::wire::control
