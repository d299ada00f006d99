/*
 * Puts the AI model behind the simulated card's part interface. Text keys set its signals and
 * trigger source, start() gives it callbacks into the output part, and command packets go straight
 * to it. A read blocks in the model until the whole transfer is there or the host cancels. The
 * shared trigger line is a single instance that is handed the model's address, so a card must
 * leave it before its model goes away.
 */
#include "parts/ai_part.h"

#include <cstdio>
#include <string>
#include <vector>

#include "parts/aodio_part.h"
#include "parts/shared_trigger.h"

namespace dq4410::sim {

AIPart::AIPart(Card& card) : CardPart(card), m_model(card.options().fast, card.options().fifoSamples) {
    for (unsigned c = 0; c < AIModel::kChannels; ++c) {
        m_card.addKey("ai" + std::to_string(c),
                      "input signal of AI channel " + std::to_string(c) +
                          ": dc:<volts> | sine|square|triangle:<hz>:<amplitude>[:<offset>] | "
                          "noise:<amplitude> | counter | ao<k>",
                      [this, c](const std::string& v) {
                          AISignal s;
                          std::string error = AISignal::parse(v, &s);
                          if (error.empty()) m_model.setSignal(c, s);
                          return error;
                      });
    }
    m_card.addKey("trigger",
                  "the external trigger line: 0 | 1 | do<k> (follows DO line k) | shared (the line "
                  "shared_trigger sets, one for all cards of the simulator)",
                  [this](const std::string& v) { return setTriggerKey(v); });
    m_card.addKey(
        "shared_trigger",
        "the trigger line shared by the cards set to trigger=shared: 0 | 1 (every card on it sees "
        "the change at the same instant)",
        [](const std::string& v) {
            // Nothing of this card is captured: the key moves the one line, whichever card it is
            // set through.
            if (v != "0" && v != "1") return std::string("shared_trigger must be 0 or 1");
            SharedTriggerLine::instance().set(v == "1");
            return std::string();
        });
}

void AIPart::start() {
    // Inputs wired to the output side read it through the output part.
    if (const AoDioPart* out = m_card.findPart<AoDioPart>()) {
        // The callbacks hold a plain pointer, so the output part must outlive their use. Each
        // takes that part's mutex when it is called. Without an output part the wiring stays
        // empty.
        AIWiring w;
        w.aoVolts = [out](int k) { return out->aoVolts(k); };
        w.doLine = [out](int k) { return out->doLine(k); };
        m_model.setWiring(std::move(w));
    }
}

// The destructor body runs before m_model is destroyed, so the shared line lets go of the pointer
// while it is still valid.
AIPart::~AIPart() { SharedTriggerLine::instance().leave(&m_model); }

std::string AIPart::setTriggerKey(const std::string& v) {
    if (v == "shared") {
        SharedTriggerLine::instance().join(&m_model);
        return {};
    }
    // Any other source first gives up the shared line, whose next change would otherwise still
    // reach this model.
    SharedTriggerLine::instance().leave(&m_model);
    if (v == "0" || v == "1") {
        m_model.setTrigger(v == "1");
        return {};
    }
    if (v.size() >= 3 && v.compare(0, 2, "do") == 0) {
        const std::string n = v.substr(2);
        // With digits only and at most two of them, stoi can neither throw nor overflow. do15
        // gives k = 15, do16 fails the test on k, and do123 never gets that far.
        if (n.find_first_not_of("0123456789") == std::string::npos && n.size() <= 2) {
            const int k = std::stoi(n);
            if (k < 16) {
                m_model.setTriggerFromDo(k);
                return {};
            }
        }
    }
    return "trigger must be 0, 1, do<k> (k 0..15) or shared";
}

void AIPart::onCommand(std::span<const uint8_t> packet) { m_model.onCommand(packet.data(), packet.size()); }

bool AIPart::read(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* got,
                  const CancelToken& cancel) {
    const size_t words = length / 2;
    std::vector<uint16_t> samples(words);
    if (!m_model.read(samples.data(), words, [&cancel] { return cancel.cancelled(); })) return false;
    for (size_t i = 0; i < words; ++i) {
        // Low byte first on any host: 0x1234 goes out as 34 12. A length of 5 carries two words
        // and a zero as its last byte.
        buffer[2 * i] = uint8_t(samples[i]);
        buffer[2 * i + 1] = uint8_t(samples[i] >> 8);
    }
    if (length & 1) buffer[length - 1] = 0;
    *got = length;
    return true;
}

void AIPart::addState(Json& state) const {
    // Taken once, so the model's fields below belong to one moment; the shared line is asked
    // separately and may have moved since.
    const AIModel::State s = m_model.state();
    std::string record;
    for (uint8_t b : s.record) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        record += hex;
    }
    char frontEnd[8];
    std::snprintf(frontEnd, sizeof frontEnd, "0x%04x", s.frontEnd);
    state["running"] = s.running;
    state["ai_record"] = s.recordSeen ? record : std::string();
    state["frontend"] = frontEnd;
    state["range"] = s.range;
    state["terminal"] = s.terminal;
    state["rate"] = jsonNumber(s.rate);
    state["low_rate"] = s.lowRate;
    state["samples_sent"] = s.samplesSent;
    state["samples_dropped"] = s.samplesDropped;
    state["fifo"] = s.fifoWords;
    state["trigger"] = s.trigger ? 1 : 0;
    state["trigger_mode"] = s.triggerMode;
    state["trigger_waiting"] = s.triggerWaiting;
    const bool shared = SharedTriggerLine::instance().joined(&m_model);
    state["trigger_source"] = shared             ? "shared"
                              : s.triggerDo >= 0 ? "do" + std::to_string(s.triggerDo)
                                                 : "set";
    state["shared_trigger"] = SharedTriggerLine::instance().level() ? 1 : 0;
    if (s.clockStartedUs >= 0) state["clock_started_us"] = s.clockStartedUs;
    else state["clock_started_us"] = nullptr;
    state["signals"] = s.signals;
}

void AIPart::onReset() { m_model.stopRun(); }

void AIPart::onPlug(bool plugged) {
    if (!plugged) m_model.stopRun();
}

DQ4410_SIM_PART(AIPart);

}  // namespace dq4410::sim
