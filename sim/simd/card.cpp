/*
 * Carries host transfers to the parts of one simulated card. write() and read() first pass the
 * pipe's fault gate in passFault(); a packet is then logged and shown to every part, while a read
 * goes to the first part that serves its pipe. Parts come from a registry that PartRegistration
 * objects fill, so a part type must be registered before a Card is constructed. Control commands
 * work on the same state, which locks and atomics guard.
 */
#include "card.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "wire/framing.h"
#include "wire/protocol.h"
#include "wire/socket_io.h"

namespace dq4410::sim {

namespace {

// Packets kept for `dq4410-simctl packets`; older ones are dropped (counted).
constexpr size_t kLogLimit = 32768;

// A function-local static is built on first use, so registrations from other source files work
// whatever order their static objects are initialised in. The map's key order becomes the order in
// which parts are created.
std::map<std::string, PartFactory>& registry() {
    static std::map<std::string, PartFactory> parts;
    return parts;
}

const char* faultName(int f) {
    switch (Fault(f)) {
    case Fault::Fail:
        return "fail";
    case Fault::Stall:
        return "stall";
    case Fault::StallAfter:
        return "stall-after";
    case Fault::FailOnceAfter:
        return "fail-once-after";
    default:
        return "none";
    }
}

}  // namespace

PartRegistration::PartRegistration(const char* name, PartFactory factory) {
    registry()[name] = std::move(factory);
}

Card::Card(unsigned index, const SimOptions& options) : m_index(index), m_options(options) {
    // A factory runs while m_parts is still filling, so a part can't count on finding the others
    // before start().
    for (auto& [name, factory] : registry()) m_parts.push_back(factory(*this));
}

Card::~Card() = default;

void Card::start() {
    for (auto& p : m_parts) p->start();
}

void Card::stop() {
    // Reverse of the start order, so a part stops before those that were started ahead of it.
    for (auto it = m_parts.rbegin(); it != m_parts.rend(); ++it) (*it)->stop();
}

void Card::addKey(const std::string& key, const std::string& help, KeySetter setter) {
    std::lock_guard<std::mutex> lock(m_keyLock);
    m_keys[key] = Key{help, std::move(setter)};
}

std::string Card::setKey(const std::string& key, const std::string& value) {
    KeySetter setter;
    {
        // The lock covers the lookup only. The setter is copied and called after the lock is
        // released, so a handler may itself use addKey() or keyHelp() without deadlocking.
        std::lock_guard<std::mutex> lock(m_keyLock);
        auto it = m_keys.find(key);
        if (it == m_keys.end())
            return "unknown key '" + key + "' (see: keys " + std::to_string(m_index) + ")";
        setter = it->second.setter;
    }
    return setter(value);
}

std::string Card::keyHelp() const {
    std::lock_guard<std::mutex> lock(m_keyLock);
    std::string out;
    for (const auto& [key, k] : m_keys) out += key + "  " + k.help + "\n";
    return out;
}

void Card::plugChanged(bool plugged) {
    // Plugging in again doesn't restore the flag: it stays false until handleWrite() meets another
    // power-up word.
    if (!plugged) m_dacPowered.store(false);  // the converter loses power with the card
    for (auto& p : m_parts) p->onPlug(plugged);
}

uint32_t Card::setInterface(uint32_t, uint16_t setting) {
    m_interface.store(setting);
    return wire::kOk;
}

uint32_t Card::reset(uint32_t) {
    m_resets.fetch_add(1);
    for (auto& p : m_parts) p->onReset();
    return wire::kOk;
}

// Faults apply as the transfer reaches the card. A stalled transfer whose
// host gave up meanwhile is abandoned, also when the stall is lifted before
// this thread looked again.
bool Card::passFault(unsigned pipe, const CancelToken& cancel, bool* fail) {
    // A stall that waits its turn: once its passes are spent, the transfer
    // that finds none left is the pipe's first stalled one.
    if (Fault(m_faults[pipe].load()) == Fault::StallAfter && m_stallPasses[pipe].fetch_sub(1) <= 0) {
        // With passes = 2 the counter reads 2, 1 and 0 for three transfers, so the third one gets
        // here. The exchange takes effect only while the fault is still StallAfter, so a fault set
        // meanwhile through setFault() is not overwritten.
        int armed = int(Fault::StallAfter);
        m_faults[pipe].compare_exchange_strong(armed, int(Fault::Stall));
    }
    // One refusal that waits its turn: the transfer that finds no pass left
    // fails, and the pipe works again from the next one on.
    if (Fault(m_faults[pipe].load()) == Fault::FailOnceAfter && m_stallPasses[pipe].fetch_sub(1) <= 0) {
        int armed = int(Fault::FailOnceAfter);
        // Several transfers may find no pass left at the same time; only the one whose exchange
        // succeeds is failed, and the others carry on below.
        if (m_faults[pipe].compare_exchange_strong(armed, int(Fault::None))) {
            *fail = true;
            return true;
        }
    }
    bool stalled = false;
    // The fault is read again every 5 ms, so setting another one frees the transfer. If the new
    // fault is Fail, the held transfer then fails.
    while (Fault(m_faults[pipe].load()) == Fault::Stall) {
        stalled = true;
        if (cancel.cancelled()) break;
        ::usleep(5000);
    }
    if (stalled && cancel.cancelled()) return false;
    *fail = Fault(m_faults[pipe].load()) == Fault::Fail;
    return true;
}

uint32_t Card::write(uint32_t, unsigned pipe, const std::vector<uint8_t>& data, const CancelToken& cancel) {
    bool fail = false;
    // A refused packet ends here: it is neither logged nor seen by a part.
    if (!passFault(pipe, cancel, &fail) || fail) return wire::kFailed;
    return handleWrite(pipe, data) ? wire::kOk : wire::kFailed;
}

uint32_t Card::read(uint32_t, unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* got,
                    const CancelToken& cancel) {
    bool fail = false;
    if (!passFault(pipe, cancel, &fail) || fail) return wire::kFailed;
    for (auto& p : m_parts) {
        if (p->servesPipe(pipe)) {
            *got = 0;
            return p->read(pipe, buffer, length, got, cancel) ? wire::kOk : wire::kFailed;
        }
    }
    std::fill(buffer, buffer + length, uint8_t(0));  // no part serving the pipe: zeros
    *got = length;
    return wire::kOk;
}

bool Card::handleWrite(unsigned pipe, const std::vector<uint8_t>& data) {
    // Held until the parts are done, so the log and every part see a pipe's packets in the same
    // order. Pipes 0 and 1 have separate locks, and their packets may be handled at the same time.
    std::lock_guard<std::mutex> order(m_dispatch[pipe]);
    logPacket(pipe, data);
    std::span<const uint8_t> packet(data.data(), data.size());
    if (pipe == kPipeOut) {
        // The DAC power-up word: its register select in a DAC word packet.
        uint32_t word = 0;
        if (wire::ParseDacPacket(data.data(), data.size(), &word) &&
            wire::SplitDacWord(word).select == wire::kDacSelectPowerUp) {
            m_dacPowered.store(true);
        }
        for (auto& p : m_parts) p->onOutput(packet);
    } else {
        // The empty test comes first because data[0] needs at least one byte. Unknown commands are
        // counted but still go to the parts.
        if (data.empty() || wire::CommandLength(data[0]) == 0) m_unknownCommands.fetch_add(1);
        for (auto& p : m_parts) p->onCommand(packet);
    }
    return true;
}

void Card::logPacket(unsigned pipe, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(m_logLock);
    if (m_log.size() >= kLogLimit) {
        m_log.pop_front();
        ++m_logDropped;
    }
    // Taken after passFault(), so a packet held back by a stall carries the time it was let
    // through.
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    m_log.push_back({pipe, us, data});
}

std::string Card::packetLog(bool times) const {
    static const char hex[] = "0123456789abcdef";
    std::lock_guard<std::mutex> lock(m_logLock);
    std::string out;
    for (const auto& [pipe, arrivedUs, bytes] : m_log) {
        out += std::to_string(pipe);
        out += ' ';
        if (times) {
            out += std::to_string(arrivedUs);
            out += ' ';
        }
        for (uint8_t b : bytes) {
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        out += '\n';
    }
    return out;
}

void Card::clearPacketLog() {
    std::lock_guard<std::mutex> lock(m_logLock);
    m_log.clear();
    m_logDropped = 0;
}

std::string Card::stateJson() const {
    Json j;
    j["card"] = m_index;
    j["plugged"] = plugged();
    j["sessions"] = sessionCount();
    j["interface"] = m_interface.load();
    j["resets"] = m_resets.load();
    j["dac_powered"] = m_dacPowered.load();
    Json faults = Json::array();
    for (const auto& f : m_faults) faults.push_back(faultName(f.load()));
    j["faults"] = std::move(faults);
    {
        // The scope releases the log lock before the parts add their state. Values are read one
        // after another, so under traffic the object is not a snapshot of a single instant.
        std::lock_guard<std::mutex> lock(m_logLock);
        j["packets"] = m_log.size();
        j["packets_dropped"] = m_logDropped;
    }
    j["unknown_commands"] = m_unknownCommands.load();
    for (const auto& p : m_parts) p->addState(j);
    return jsonLine(j);
}

}  // namespace dq4410::sim
