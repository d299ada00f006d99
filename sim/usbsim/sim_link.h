// The emulated USB card's line to dq4410-simd: one session on a simulated
// card (opened at claim) and one connection per pipe, in the framing of
// wire/framing.h. The card model behind it is the simulator's, so
// packets, the AI clock and FIFO, AO, DI/DO, faults and the packet log are
// the very ones `dq4410-simctl` shows and steers.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "wire/framing.h"

namespace dq4410::usbsim {

enum class LinkResult { Ok, Failed, Gone, Broken };

class SimLink {
public:
    explicit SimLink(std::string node) : m_node(std::move(node)) {}
    ~SimLink();
    SimLink(const SimLink&) = delete;
    SimLink& operator=(const SimLink&) = delete;

    // Opens the session; false when the card does not answer.
    bool open();
    // Ends the session and every pipe connection; transfers in flight fail.
    void close();

    // One bulk transfer on a pipe (blocking; one caller per pipe at a time).
    // Reads fill `data` (resized to what came); writes send it.
    LinkResult transfer(unsigned pipe, bool write, std::vector<uint8_t>& data, uint32_t length);
    // Breaks the pipe's transfer in flight (it returns Broken), whatever it
    // is doing: not begun yet, connecting, or waiting for the card. The next
    // one connects afresh. The break holds until forgetBreak: the caller
    // calls that once it has taken the broken transfer's outcome, so a break
    // that comes just after a transfer ended never falls on the next one.
    void breakPipe(unsigned pipe);
    void forgetBreak(unsigned pipe);

    // Session requests: interface setting, port reset.
    LinkResult setInterface(uint16_t setting);
    LinkResult reset();

private:
    int connect(uint32_t kind, uint32_t pipe, uint32_t* session, wire::SessionToken* token);
    LinkResult sessionRequest(uint32_t code, uint32_t arg);

    const std::string m_node;
    std::mutex m_lock;  // the descriptors below
    int m_main = -1;
    uint32_t m_session = 0;
    wire::SessionToken m_token{};  // the session's, for its pipe connections
    int m_pipes[4] = {-1, -1, -1, -1};
    bool m_busy[4] = {};        // a transfer uses the pipe
    bool m_breakAsked[4] = {};  // its transfer is to fail, until forgetBreak
    std::mutex m_mainUse;       // one session request at a time
};

}  // namespace dq4410::usbsim
