// Shared pieces of the AO and DIO tests: card 0 opened on one of the card
// backends, and the packets the card received, decoded.
#pragma once

#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "card_backend.h"
#include "dq4410.h"
#include "sim_fixture.h"
#include "wire/protocol.h"

namespace dq4410::test {

struct Packet {
    unsigned pipe = 0;
    std::vector<uint8_t> bytes;

    uint32_t word() const {  // the 32-bit word from byte 1 on
        if (bytes.size() < 5) return 0xFFFFFFFFu;
        return wire::get32(&bytes[1]);
    }
    bool zeroFrom(size_t at) const {
        for (size_t i = at; i < bytes.size(); ++i)
            if (bytes[i] != 0) return false;
        return true;
    }
};

inline std::vector<Packet> decodePackets(const std::vector<std::string>& lines, unsigned pipe) {
    std::vector<Packet> out;
    for (const std::string& line : lines) {
        const size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        Packet p;
        p.pipe = unsigned(std::stoul(line.substr(0, sp)));
        if (p.pipe != pipe) continue;
        for (size_t i = sp + 1; i + 1 < line.size(); i += 2)
            p.bytes.push_back(uint8_t(std::stoul(line.substr(i, 2), nullptr, 16)));
        out.push_back(std::move(p));
    }
    return out;
}

inline uint32_t rangeWord(uint32_t ch, uint32_t range) { return wire::DacRangeWord(ch, range); }
inline uint32_t dataWord(uint32_t ch, uint32_t code) { return wire::DacDataWord(ch, code); }

// Card 0 open for the test, on the backend of the test's parameter.
class CardFixture : public CardTest {
protected:
    std::vector<Packet> outPackets() { return decodePackets(sim->packets(0), DQ4410_PIPE_OUT); }
    void clearLog() { sim->simctl("clear", "0"); }
    // Packets the card has received in all, including those its log dropped.
    unsigned long long packetsSeen() {
        const std::string s = sim->state(0);
        return std::stoull(jsonValue(s, "packets")) + std::stoull(jsonValue(s, "packets_dropped"));
    }
};

// A caller-owned event: an eventfd, as the library expects.
class EventFd {
public:
    EventFd() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    HANDLE handle() const { return reinterpret_cast<HANDLE>(intptr_t(m_fd)); }
    // The count signalled so far (and resets it), after waiting up to ms.
    uint64_t take(int ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return 0;
        uint64_t v = 0;
        return ::read(m_fd, &v, sizeof v) == sizeof v ? v : 0;
    }

private:
    int m_fd;
};

}  // namespace dq4410::test
