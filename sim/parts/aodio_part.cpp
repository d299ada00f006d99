/*
 * Keeps the registers behind the analog outputs and digital lines, and works out volts and masks
 * from them on demand. Output packets change the range, code, power and latch fields, while status
 * reads, the getters and the state object only read them. One mutex guards all these fields and it
 * is not recursive, so methods that build on doMask(), diMask() or dac() call them without holding
 * it.
 */
#include "parts/aodio_part.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dq4410::sim {

namespace {

constexpr uint8_t kDacWordPacket = 0x01;
constexpr uint8_t kDigitalPacket = 0x03;

struct Range {
    double lower, upper;
};
// The six output ranges; codes 0..4095 span lower..upper.
constexpr Range kRanges[6] = {{0, 5}, {0, 10}, {0, 10.8}, {-5, 5}, {-10, 10}, {-10.8, 10.8}};

// Combines the bytes by shifts, least significant first, so the result depends neither on the
// host's byte order nor on the alignment of p, which must have four readable bytes.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

AoDioPart::AoDioPart(Card& card) : CardPart(card) {
    card.addKey("di", "digital inputs: a 16-bit mask (0x.. or decimal), or 'loopback' (DI follows DO)",
                [this](const std::string& v) { return setDi(v); });
}

double AoDioPart::codeToVolts(int range, uint32_t code) {
    if (range < 0 || range > 5) return 0.0;
    const Range& r = kRanges[range];
    // The divisor is 4095, so the highest code lands exactly on upper: in range 3, code 0 gives -5
    // V and code 4095 gives 5 V.
    return r.lower + (r.upper - r.lower) * double(code & 0xFFF) / 4095.0;
}

void AoDioPart::onOutput(std::span<const uint8_t> packet) {
    // Holds for both packet types: one type byte and four more, though the digital packet uses
    // only two of those.
    if (packet.size() < 5) return;
    std::lock_guard<std::mutex> hold(m_mutex);
    if (packet[0] == kDacWordPacket) {
        const uint32_t word = le32(packet.data() + 1);
        // Bits 19 and up select the register, bits 16..18 the channel, the rest is data. Word
        // 0x00028000 is select 0, channel 2, data 0x8000, which stores code 0x800 = 2048.
        const uint32_t select = word >> 19;
        const uint32_t channel = (word >> 16) & 7;
        const uint32_t data = word & 0xFFFF;
        if (select == 2) {
            m_powered = true;
        } else if (channel < kAOChannels && select == 0) {
            m_code[channel] = data >> 4;  // the code sits in bits 4..15
        } else if (channel < kAOChannels && select == 1 && (data & 7) <= 5) {
            // Range codes 6 and 7 leave the previous range in place, so m_range always holds a
            // valid index into kRanges.
            m_range[channel] = int(data & 7);
        }
    } else if (packet[0] == kDigitalPacket) {
        m_do = uint16_t(packet[1] | packet[2] << 8);
    }
}

bool AoDioPart::read(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* got, const CancelToken&) {
    // Every read is answered with whole status packets: the input mask in
    // bytes 0..1 of each 512-byte packet, zeros elsewhere.
    std::memset(buffer, 0, length);
    // Taken once, so all packets of one read carry the same mask even if an output packet arrives
    // meanwhile.
    const uint16_t mask = diMask();
    for (uint32_t at = 0; at < length; at += 512) {
        buffer[at] = uint8_t(mask & 0xFF);
        // The length need not be even: a 513-byte read ends with the low byte alone.
        if (at + 1 < length) buffer[at + 1] = uint8_t(mask >> 8);
    }
    *got = length;
    return true;
}

void AoDioPart::onPlug(bool plugged) {
    if (plugged) return;
    // Without power the converter and the latch forget their contents.
    std::lock_guard<std::mutex> hold(m_mutex);
    // The set input mask and the loopback flag survive an unplug because they come from the user,
    // not from the card's power.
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
    // Base 0 lets the prefix choose the base, so "0x10" is 16. errno is cleared beforehand because
    // strtoul sets it on overflow but does not reset it on success.
    const unsigned long mask = std::strtoul(value.c_str(), &end, 0);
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
    // Range, code and volts are taken under one lock, so the volts always match the other two.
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
    state["di_loopback"] = [this] {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_diLoopback;
    }();
}

DQ4410_SIM_PART(AoDioPart);

}  // namespace dq4410::sim
