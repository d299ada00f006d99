// The card's analog-input side as a part of the simulated card: command
// packets of pipe 0 go to the AI model, reads of pipe 2 are its sample
// stream, and `set`/`state` reach its signals, trigger line and counters.
#pragma once

#include "parts/ai_model.h"
#include "simd/card.h"

namespace dq4410::sim {

class AIPart : public CardPart {
public:
    explicit AIPart(Card& card);
    ~AIPart() override;

    const char* name() const override { return "ai"; }
    void start() override;
    void onCommand(std::span<const uint8_t> packet) override;
    bool servesPipe(unsigned pipe) const override { return pipe == kPipeSamples; }
    bool read(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* got,
              const CancelToken& cancel) override;
    void addState(Json& state) const override;
    void onReset() override;
    void onPlug(bool plugged) override;

    AIModel& model() { return m_model; }

private:
    std::string setTriggerKey(const std::string& value);

    mutable AIModel m_model;  // reporting state advances its clock
};

}  // namespace dq4410::sim
