/*
 * Models the output side of the card: AO converter words and the DO latch come in through
 * onOutput(), and the digital inputs go out through read(). Range, code and power-up are stored
 * separately, and volts are worked out from them at each query. One mutex guards all of this,
 * because other parts, such as the AI wiring, ask for volts and lines through the public getters.
 * These lock for themselves, so they must not be called with the mutex held.
 */
#include "parts/aodio_part.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wire/protocol.h"

namespace dq4410::sim {

AoDioPart::AoDioPart(Card& card) : CardPart(card) {
    card.addKey("di", "digital inputs: a 16-bit mask (0x.. or decimal), or 'loopback' (DI follows DO)",
                [this](const std::string& v) { return setDi(v); });
}

double AoDioPart::codeToVolts(int range, uint32_t code) {
    if (range < 0 || range >= int(wire::kAORangeCount)) return 0.0;
    // The codes 0..4095 span the range's limits.
    const wire::AORangeLimits& r = wire::kAORanges[range];
    // Code 0 gives the lower limit and 4095 the upper. With limits of -10 and 10 V, code 2048
    // gives about 0.0024 V, not exactly 0.
    return r.lower + (r.upper - r.lower) * double(code & wire::kDacCodeMask) / double(wire::kAOCodeMax);
}

void AoDioPart::onOutput(std::span<const uint8_t> packet) {
    if (packet.size() < 5) return;
    std::lock_guard<std::mutex> hold(m_mutex);
    uint32_t word = 0;
    uint16_t mask = 0;
    if (wire::ParseDacPacket(packet.data(), packet.size(), &word)) {
        const wire::DacFields f = wire::SplitDacWord(word);
        // Power-up is matched before the channel is looked at, so it applies whatever channel the
        // word names. The other selects check the channel first because it indexes the arrays.
        if (f.select == wire::kDacSelectPowerUp) {
            m_powered = true;
        } else if (f.channel < kAOChannels && f.select == wire::kDacSelectData) {
            m_code[f.channel] = wire::DacCodeOf(f.data);
        } else if (f.channel < kAOChannels && f.select == wire::kDacSelectRange &&
                   wire::DacRangeOf(f.data) < wire::kAORangeCount) {
            // The stored code stays, so a new range alone moves the output voltage.
            m_range[f.channel] = int(wire::DacRangeOf(f.data));
        }
    } else if (wire::ParseDigitalPacket(packet.data(), packet.size(), &mask)) {
        m_do = mask;
    }
}

bool AoDioPart::read(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* got, const CancelToken&) {
    // Every read is answered with whole status packets: the input mask in
    // bytes 0..1 of each 512-byte packet, zeros elsewhere.
    std::memset(buffer, 0, length);
    // Sampled once, so all packets of one read show the same inputs.
    const uint16_t mask = diMask();
    for (uint32_t at = 0; at < length; at += wire::kPacketSize) {
        buffer[at] = uint8_t(mask & 0xFF);
        // A length of 513 leaves one byte for the second packet, which then holds just the low
        // half of the mask.
        if (at + 1 < length) buffer[at + 1] = uint8_t(mask >> 8);
    }
    *got = length;
    return true;
}

void AoDioPart::onPlug(bool plugged) {
    if (plugged) return;
    // Without power the converter and the latch forget their contents.
    std::lock_guard<std::mutex> hold(m_mutex);
    // The DI mask and the loopback choice survive an unplug; with loopback on, the inputs then
    // read 0.
    m_range.fill(0);
    m_code.fill(0);
    m_powered = false;
    m_do = 0;
}

std::string AoDioPart::setDi(const std::string& value) {
    if (value == "loopback") {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_diLoopback = true;
        return {};
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long mask = std::strtoul(value.c_str(), &end, 0);
    // strtoul accepts a minus sign and wraps the value around, which could land inside the mask
    // range, hence the separate test for it.
    if (value.empty() || end == value.c_str() || *end != '\0' || errno != 0 || mask > 0xFFFF ||
        value[0] == '-') {
        return "di: expected a mask 0..0xFFFF or 'loopback', got '" + value + "'";
    }
    std::lock_guard<std::mutex> hold(m_mutex);
    m_diMask = uint16_t(mask);
    m_diLoopback = false;
    return {};
}

uint16_t AoDioPart::doMask() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_do;
}

uint16_t AoDioPart::diMask() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_diLoopback ? m_do : m_diMask;
}

bool AoDioPart::doLine(int k) const {
    if (k < 0 || k >= kLines) return false;
    return (doMask() >> k) & 1u;
}

AoDioPart::DacState AoDioPart::dac(int k) const {
    if (k < 0 || k >= kAOChannels) return {0, 0, 0.0};
    // One lock covers power, range and code, so the volts belong to the two values returned with
    // them.
    std::lock_guard<std::mutex> hold(m_mutex);
    // Until the converter is powered up its outputs stay at 0 V.
    const double v = m_powered ? codeToVolts(m_range[k], m_code[k]) : 0.0;
    return {m_range[k], m_code[k], v};
}

double AoDioPart::aoVolts(int k) const { return dac(k).volts; }

void AoDioPart::addState(Json& state) const {
    Json ao = Json::array();
    for (int k = 0; k < kAOChannels; ++k) {
        const DacState d = dac(k);
        Json one;
        one["range"] = d.range;
        one["code"] = d.code;
        one["volts"] = jsonNumber(d.volts);
        ao.push_back(std::move(one));
    }
    state["ao"] = std::move(ao);
    state["do"] = unsigned(doMask());
    state["di"] = unsigned(diMask());
    // The lock is held for this flag alone, as the getters above take the same non-recursive
    // mutex.
    state["di_loopback"] = [this] {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_diLoopback;
    }();
}

DQ4410_SIM_PART(AoDioPart);

}  // namespace dq4410::sim
